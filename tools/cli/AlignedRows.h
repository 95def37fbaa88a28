// Rows of cells as a plain text table: the client list, the admin answers.
#pragma once

#include <string>
#include <vector>

namespace hubrik::cli {

/// Each row on a line of its own, two spaces of indent, columns padded to their widest cell
/// with two spaces between them, the last column unpadded.
std::string alignRows(const std::vector<std::vector<std::string>>& rows);

}  // namespace hubrik::cli

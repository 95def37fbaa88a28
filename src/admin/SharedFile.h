// File: admin/SharedFile.h
// A small text file that several processes change, one change at a time: read whole, and
// replaced whole and durably, under an exclusive flock() on a lock file beside it.
//
// Every call opens what it needs and keeps nothing: any thread. The lock is per open file,
// so it serialises threads of one process as well as processes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hubrik::admin {

/// The first `limit` bytes of the file (all of it when shorter); none when it does not
/// exist. Throws std::system_error naming the call and the path.
[[nodiscard]] std::optional<std::string> readWholeFile(const std::filesystem::path& path,
                                                       std::size_t limit);

/// Replaces `path` by a file holding `text`: written to PATH.tmp in the same directory (with
/// the old file's permissions, 0660 less the umask for a new one), synced, renamed over
/// `path`, and the directory synced, so a crash leaves the old version or the new one whole.
/// Only the holder of the FileWriteLock may call it. Throws std::system_error; the old file
/// is then unchanged.
void replaceFileDurably(const std::filesystem::path& path, std::string_view text);

/// Holds the exclusive lock on PATH.lock (created when missing) from construction to
/// destruction. The lock goes with the descriptor, so a writer that dies mid-change never
/// leaves it held.
class FileWriteLock {
public:
    /// Waits as long as another holder keeps it. Throws std::system_error.
    explicit FileWriteLock(const std::filesystem::path& path);
    ~FileWriteLock();
    FileWriteLock(const FileWriteLock&) = delete;
    FileWriteLock& operator=(const FileWriteLock&) = delete;

private:
    int fd_;
};

}  // namespace hubrik::admin

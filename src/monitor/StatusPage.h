// File: monitor/StatusPage.h
// The status page: one HTML document with its style sheet and script, all built into the
// binary. The script fetches the clients and history endpoints every two seconds and builds
// the lobby table, the charts and the server's panels (version, limits, refusals, bans) with
// DOM calls, setting client and operator text as text only, and showing times in the
// viewer's own time zone.
//
// The page is served with kContentSecurityPolicy, which allows scripts and styles from the
// monitor itself only: no inline script or event handler runs, whatever ends up in the page.
#pragma once

#include <string_view>

namespace hubrik::monitor {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

[[nodiscard]] std::string_view statusPageHtml() noexcept;
[[nodiscard]] std::string_view statusPageScript() noexcept;
[[nodiscard]] std::string_view statusPageStyle() noexcept;

}  // namespace hubrik::monitor

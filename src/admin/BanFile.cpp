/*
 * Turns a text file of bans into a list and back, keeping comments, blank lines and their order
 * across edits. Reading goes through readBanFile() and parseLines(), which throws at the first bad
 * line instead of skipping it, and unexpired() then picks what BanFile's callers get. add() and
 * remove() check their arguments first, then take the FileWriteLock, read the file afresh, drop
 * expired bans, edit the lines and, if something changed, pass the text from render() to
 * replaceFileDurably(). Networks are compared in the canonical form the NetworkParser gives them.
 * No bans are held between calls, so the file is the only record.
 */
#include "admin/BanFile.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <unordered_map>
#include <utility>

#include "admin/SharedFile.h"

namespace hubrik::admin {

namespace {

// Line ends are not among these: parseLines() takes off the line feed and one CR before it, and a
// CR elsewhere in a ban line is refused as a control character.
constexpr std::string_view kBlanks = " \t";

// What a new file starts with, so whoever opens it first knows how to read and edit it.
constexpr std::string_view kNewFileHeader =
    "# Banned networks, one a line: NETWORK EXPIRES SET-BY SET-AT REASON\n"
    "# EXPIRES and SET-AT are RFC 3339 times (2027-01-09T04:00:00Z) or, for EXPIRES, never;\n"
    "# SET-BY is a uid. Edit under the lock (flock FILE.lock EDITOR FILE) while a server runs.\n";

// One line of the file as read: a ban, or a comment or blank line kept as it stands.
struct Line {
    std::string text;  ///< the line without its line feed, for comments and blanks
    // When set, render() writes the line from this alone and ignores `text`, which is left empty.
    std::optional<Ban> ban;
};

// Tab passes because it separates fields. The cast matters where char is signed: the bytes of a
// UTF-8 letter would be negative, compare below 0x20 and be refused.
bool isControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

std::string hexByte(char c) {
    char text[8];
    // Going through unsigned char keeps this to two digits: 0x7f gives "0x7f", and a negative char
    // is not widened to eight digits, which would not fit `text`.
    std::snprintf(text, sizeof text, "0x%02x",
                  static_cast<unsigned>(static_cast<unsigned char>(c)));
    return text;
}

// Takes the next blank-separated field off the front of `rest`.
std::string_view nextField(std::string_view& rest) {
    const std::size_t start = rest.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    // The last field has no blank after it, so find_first_of() gives npos and min() turns that
    // into the rest of the line. With "  a b" the field is "a" and " b" stays in `rest`. The field
    // is a view into the caller's text, not a copy.
    const std::size_t end = std::min(rest.find_first_of(kBlanks), rest.size());
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    return field;
}

std::string_view trimmed(std::string_view text) {
    const std::size_t start = text.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) {
        return {};
    }
    const std::size_t end = text.find_last_not_of(kBlanks);
    return text.substr(start, end - start + 1);
}

// Why `reason` cannot be stored, or empty when it can.
std::string reasonProblem(std::string_view reason) {
    if (reason.size() > kMaxReasonBytes) {
        return "reason longer than " + std::to_string(kMaxReasonBytes) + " bytes";
    }
    // A line feed in a reason would split the ban over two lines of the file, so it must be caught
    // here before add() writes anything.
    for (const char c : reason) {
        if (isControl(c)) {
            return "control character " + hexByte(c) + " in the reason";
        }
    }
    return {};
}

// Parses one ban line; returns the ban or sets `problem`.
std::optional<Ban> parseBanLine(std::string_view line, const NetworkParser& parser,
                                std::string& problem) {
    for (const char c : line) {
        if (isControl(c)) {
            problem = "control character " + hexByte(c);
            return std::nullopt;
        }
    }
    std::string_view rest = line;
    const std::string_view network = nextField(rest);
    const std::string_view expires = nextField(rest);
    const std::string_view setBy = nextField(rest);
    const std::string_view setAt = nextField(rest);
    // Checking the fourth field covers the first three: once nextField() runs out of text, it
    // returns empty for each later field too.
    if (setAt.empty()) {
        problem = "expected NETWORK EXPIRES SET-BY SET-AT [REASON]";
        return std::nullopt;
    }
    Ban ban;
    NetworkCheck checked = parser(network);
    if (!checked.canonical) {
        problem = "invalid network '" + std::string(network) + "': " + checked.error;
        return std::nullopt;
    }
    ban.network = std::move(*checked.canonical);
    if (expires != "never") {
        ban.expires = parseTimestamp(expires);
        if (!ban.expires) {
            problem = "invalid expiry '" + std::string(expires) +
                      "': expected an RFC 3339 time such as 2027-01-09T04:00:00Z, or never";
            return std::nullopt;
        }
    }
    const auto [end, status] =
        std::from_chars(setBy.data(), setBy.data() + setBy.size(), ban.setBy);
    // Both checks are needed: "12x" converts to 12 without an error but stops before the x, while
    // a number too large for the type sets `status`.
    if (status != std::errc{} || end != setBy.data() + setBy.size()) {
        problem = "invalid uid '" + std::string(setBy) + "': expected a decimal number";
        return std::nullopt;
    }
    const auto when = parseTimestamp(setAt);
    if (!when) {
        problem = "invalid set-at time '" + std::string(setAt) +
                  "': expected an RFC 3339 time such as 2027-01-02T04:00:00Z";
        return std::nullopt;
    }
    ban.setAt = *when;
    // Whatever follows the fourth field is the reason, so it may hold blanks: "  port  scan " is
    // stored as "port  scan", with the inner blanks kept.
    ban.reason = std::string(trimmed(rest));
    problem = reasonProblem(ban.reason);
    if (!problem.empty()) {
        return std::nullopt;
    }
    return ban;
}

// Splits the text into lines and parses each. Comments and blank lines are counted in `number` as
// well, so an error names the line an editor shows. The last line may lack its line feed; render()
// adds one when the file is next written.
std::vector<Line> parseLines(std::string_view text, const NetworkParser& parser,
                             const std::string& path) {
    std::vector<Line> lines;
    std::unordered_map<std::string, std::size_t> lineOfNetwork;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);  // a file saved by an editor that writes CR LF
        }
        const std::string_view content = trimmed(line);
        // `content` only decides the kind of line; the untrimmed `line` is stored, so an indented
        // comment keeps its indentation when the file is rewritten.
        if (content.empty() || content.front() == '#') {
            lines.push_back({std::string(line), std::nullopt});
            continue;
        }
        std::string problem;
        auto ban = parseBanLine(line, parser, problem);
        if (!ban) {
            throw BanFileError(path, number, problem);
        }
        // The key is the canonical network, so two spellings that the parser maps to one form
        // count as duplicates. Expired bans count too, since they are dropped only after parsing.
        // emplace() leaves an existing entry alone, so `seen` holds the number of the first line.
        const auto [seen, fresh] = lineOfNetwork.emplace(ban->network, number);
        if (!fresh) {
            throw BanFileError(path, number,
                               "network " + ban->network + " is banned on line " +
                                   std::to_string(seen->second) + " already");
        }
        lines.push_back({{}, std::move(ban)});
    }
    return lines;
}

// Bans are written afresh by formatBan(), so a rewrite reduces the blanks between their fields to
// single spaces.
std::string render(const std::vector<Line>& lines) {
    std::string text;
    for (const Line& line : lines) {
        text += line.ban ? formatBan(*line.ban) : line.text;
        text += '\n';
    }
    return text;
}

std::vector<Ban> unexpired(const std::vector<Line>& lines, WallTime now) {
    std::vector<Ban> bans;
    for (const Line& line : lines) {
        if (line.ban && !line.ban->expiredAt(now)) {
            bans.push_back(*line.ban);
        }
    }
    return bans;
}

// Drops the expired bans; says whether any was there.
bool dropExpired(std::vector<Line>& lines, WallTime now) {
    const auto before = lines.size();
    std::erase_if(lines, [now](const Line& line) { return line.ban && line.ban->expiredAt(now); });
    return lines.size() != before;
}

// The whole file, none when it does not exist.
std::optional<std::string> readBanFile(const std::filesystem::path& path) {
    // One byte more than the limit is asked for, so that a file of exactly kMaxBanFileBytes can be
    // told from a longer one.
    auto text = readWholeFile(path, kMaxBanFileBytes + 1);
    if (text && text->size() > kMaxBanFileBytes) {
        throw BanFileError(path.string(), 0,
                           "larger than " + std::to_string(kMaxBanFileBytes) + " bytes");
    }
    return text;
}

}  // namespace

NetworkCheck networkAsWritten(std::string_view text) {
    if (text.empty()) {
        return {std::nullopt, "empty"};
    }
    for (const char c : text) {
        // A network starting with # would be read back as a comment, and a space inside it would
        // end the field early.
        if (c == '#' || c == ' ' || isControl(c)) {
            return {std::nullopt, "not a network"};
        }
    }
    return {std::string(text), {}};
}

BanFileError::BanFileError(const std::string& path, std::size_t line, const std::string& problem)
    : std::runtime_error(path + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " +
                         problem),
      line_(line) {}

// Expired bans are included, as no time is given to judge them by; BanFile::read() leaves them
// out.
std::vector<Ban> parseBans(std::string_view text, const NetworkParser& parser,
                           const std::string& pathForErrors) {
    std::vector<Ban> bans;
    for (Line& line : parseLines(text, parser, pathForErrors)) {
        if (line.ban) {
            bans.push_back(std::move(*line.ban));
        }
    }
    return bans;
}

// Writes the fields in the order parseBanLine() takes them, without a line feed. An empty reason
// adds no trailing space.
std::string formatBan(const Ban& ban) {
    std::string line = ban.network;
    line += ' ';
    line += ban.expires ? formatTimestamp(*ban.expires) : "never";
    line += ' ';
    line += std::to_string(ban.setBy);
    line += ' ';
    line += formatTimestamp(ban.setAt);
    if (!ban.reason.empty()) {
        line += ' ';
        line += ban.reason;
    }
    return line;
}

BanFile::BanFile(std::filesystem::path path, NetworkParser parser)
    : path_(std::move(path)), parser_(std::move(parser)) {}

// Takes no lock and writes nothing: expired bans are left out of the result but stay in the file
// until add() or remove() next runs. A missing file means no bans.
std::vector<Ban> BanFile::read(WallTime now) const {
    const auto text = readBanFile(path_);
    if (!text) {
        return {};
    }
    return unexpired(parseLines(*text, parser_, path_.string()), now);
}

BanFile::AddResult BanFile::add(const Ban& ban, bool replace, WallTime now) {
    Ban wanted = ban;
    NetworkCheck checked = parser_(ban.network);
    if (!checked.canonical) {
        throw std::invalid_argument("invalid network '" + ban.network + "': " + checked.error);
    }
    wanted.network = std::move(*checked.canonical);
    wanted.reason = std::string(trimmed(wanted.reason));
    if (const std::string problem = reasonProblem(wanted.reason); !problem.empty()) {
        throw std::invalid_argument(problem);
    }
    // A time the file could not read back would make the file unreadable for every server.
    for (const auto& when : {std::optional<WallTime>(wanted.setAt), wanted.expires}) {
        if (when && parseTimestamp(formatTimestamp(*when)) != when) {
            throw std::invalid_argument("time outside the years 0000-9999");
        }
    }

    // Held until the method returns, so another writer using the same lock cannot change the file
    // between this read and the replacement below, which would lose its edit.
    const FileWriteLock lock(path_);
    const auto text = readBanFile(path_);
    std::vector<Line> lines;
    if (text) {
        lines = parseLines(*text, parser_, path_.string());
    } else {
        for (std::string_view header = kNewFileHeader; !header.empty();) {
            // The header must end with a line feed. Without one, `feed` would be npos, feed + 1
            // would wrap to 0 and the loop would never end.
            const std::size_t feed = header.find('\n');
            lines.push_back({std::string(header.substr(0, feed)), std::nullopt});
            header.remove_prefix(feed + 1);
        }
    }
    // Done before the search, so an expired ban on the same network is not reported as `previous`
    // and does not block the new one.
    bool changed = dropExpired(lines, now) || !text;
    AddResult result;
    const auto same = std::find_if(lines.begin(), lines.end(), [&](const Line& line) {
        return line.ban && line.ban->network == wanted.network;
    });
    if (same != lines.end()) {
        result.previous = same->ban;
        if (replace && *same->ban != wanted) {
            same->ban = wanted;  // in its place, so the operator's order and comments hold
            changed = true;
        }
        // Without `replace` the old ban stands and `added` is false, with `previous` telling the
        // caller what is there. With it `added` is true even when both bans are equal and the line
        // is left untouched.
        result.added = replace;
    } else {
        lines.push_back({{}, wanted});
        result.added = true;
        changed = true;
    }
    if (changed) {
        replaceFileDurably(path_, render(lines));
    }
    result.bans = unexpired(lines, now);
    return result;
}

BanFile::RemoveResult BanFile::remove(std::string_view network, WallTime now) {
    NetworkCheck checked = parser_(network);
    if (!checked.canonical) {
        throw std::invalid_argument("invalid network '" + std::string(network) +
                                    "': " + checked.error);
    }
    const FileWriteLock lock(path_);
    const auto text = readBanFile(path_);
    RemoveResult result;
    // Nothing to remove, and no file is created for it.
    if (!text) {
        return result;
    }
    std::vector<Line> lines = parseLines(*text, parser_, path_.string());
    bool changed = dropExpired(lines, now);
    const auto same = std::find_if(lines.begin(), lines.end(), [&](const Line& line) {
        return line.ban && line.ban->network == *checked.canonical;
    });
    if (same != lines.end()) {
        // Copied out first, because erase() destroys the line. If the ban had expired,
        // dropExpired() has taken it already: `removed` stays empty although the file is
        // rewritten.
        result.removed = same->ban;
        lines.erase(same);
        changed = true;
    }
    if (changed) {
        replaceFileDurably(path_, render(lines));
    }
    result.bans = unexpired(lines, now);
    return result;
}

}  // namespace hubrik::admin

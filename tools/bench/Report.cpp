/*
 * Turns the results of a run into one string, in the form its options ask for. The text form is
 * written out line by line, with a layout of its own for storms. CSV and JSON both walk the list
 * that fields() builds, so their names, order and values agree, and differ only in how a value is
 * quoted and how a missing one is shown. Nothing here changes the results or does any output.
 */
#include "bench/Report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace hubrik::bench {

namespace {

// Formats through a fixed buffer, so a result is cut at 255 characters: snprintf returns the
// length it would have needed, and min brings that back to what was stored. A negative return, an
// encoding failure, gives an empty string. The values pass through C varargs, so a std::string has
// to be handed over as c_str() and each type must match its format.
std::string printed(const char* format, auto... values) {
    char text[256];
    const int length = std::snprintf(text, sizeof text, format, values...);
    return std::string(text, length < 0 ? 0 : std::min<std::size_t>(sizeof text - 1, static_cast<std::size_t>(length)));
}

double micros(std::uint64_t ns) { return static_cast<double>(ns) / 1e3; }

/// 1234 ns -> "1.23 us"; keeps three significant digits where it can.
std::string duration(std::uint64_t ns) {
    // The unit is chosen by size: 850 stays "850 ns", 45,600,000 becomes "45.6 ms". Zero, the
    // default of every latency figure, prints as "0 ns".
    const double value = static_cast<double>(ns);
    if (value < 1e3) {
        return printed("%.0f ns", value);
    }
    if (value < 1e6) {
        return printed("%.3g us", value / 1e3);
    }
    if (value < 1e9) {
        return printed("%.3g ms", value / 1e6);
    }
    return printed("%.3g s", value / 1e9);
}

// Scales by thousands with fewer decimals for smaller units: 1,234,567 gives "1.23 M/s", 45,678
// gives "45.7 k/s" and 999 gives "999 /s".
std::string perSecond(double value) {
    if (value >= 1e6) {
        return printed("%.2f M/s", value / 1e6);
    }
    if (value >= 1e3) {
        return printed("%.1f k/s", value / 1e3);
    }
    return printed("%.0f /s", value);
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            // Quote and backslash are the two printable characters that JSON does not allow bare
            // inside a string.
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += printed("\\u%04x", static_cast<unsigned>(c));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Quotes a field only when it holds a comma, a quote or a newline, and doubles the quotes inside
// it: a "b", c becomes "a ""b"", c".
std::string csvField(std::string_view text) {
    if (text.find_first_of(",\"\n") == std::string_view::npos) {
        return std::string(text);
    }
    std::string out = "\"";
    for (const char c : text) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

/// One named value of the machine-readable forms; text stays text, numbers stay bare.
struct Field {
    std::string name;
    // The alternative held decides the output: in JSON a string is quoted, monostate is null and
    // the rest stay bare; in CSV monostate is an empty cell.
    std::variant<std::string, std::uint64_t, double, bool, std::monostate> value;  // monostate: none
};

// The single source of the machine-readable columns: an entry added, renamed or moved here changes
// CSV and JSON together, and with them whatever reads the columns by name or position.
std::vector<Field> fields(const Results& r) {
    const Options& o = r.options;
    // Keeps "not measured" apart from a measured zero. The return type is spelled out because the
    // two returns have different types.
    const auto optional = [](const std::optional<std::uint64_t>& v) -> decltype(Field::value) {
        if (v) {
            return *v;
        }
        return std::monostate{};
    };
    // Empty unless both memory samples exist; negative when the server's memory shrank during the
    // run.
    const auto perClient = r.rssPerClientKiB();
    // Counts are widened to 64 bits so that each picks the integer alternative. Latencies are held
    // in nanoseconds and leave in microseconds. Idle and storm runs report 0 messages whatever the
    // option says, and the storm columns stay in place without a value in other modes, so the set
    // of columns does not depend on the mode.
    return {
        {"mode", std::string(modeName(o.mode))},
        {"clients", std::uint64_t{o.clients}},
        {"publishers", std::uint64_t{o.publisherCount()}},
        {"messages", o.mode == Mode::Idle || o.mode == Mode::Storm ? std::uint64_t{0} : o.messages},
        {"size", std::uint64_t{o.payloadBytes}},
        {"window", std::uint64_t{o.window}},
        {"rate", o.rate},
        {"expected", r.expected},
        {"delivered", r.delivered},
        {"lost", r.lost()},
        {"out_of_order", r.outOfOrder},
        {"malformed", r.malformed},
        {"sent", r.sent},
        {"connect_s", r.connectSeconds},
        {"run_s", r.runSeconds},
        {"deliveries_per_s", r.deliveriesPerSecond()},
        {"messages_per_s", r.messagesPerSecond()},
        {"p50_us", micros(r.latency.p50Ns)},
        {"p90_us", micros(r.latency.p90Ns)},
        {"p99_us", micros(r.latency.p99Ns)},
        {"p999_us", micros(r.latency.p999Ns)},
        {"max_us", micros(r.latency.maxNs)},
        {"mean_us", r.latency.meanNs / 1e3},
        {"generator_cpu_s", r.generatorCpuSeconds},
        {"in_flight", o.mode == Mode::Storm ? decltype(Field::value){std::uint64_t{o.inFlight}}
                                            : decltype(Field::value){std::monostate{}}},
        {"handshakes_per_s", r.storm ? decltype(Field::value){r.handshakesPerSecond()}
                                     : decltype(Field::value){std::monostate{}}},
        {"overlaps", r.storm ? optional(r.storm->overlaps) : std::monostate{}},
        {"lines_received", r.storm ? optional(r.storm->lines) : std::monostate{}},
        {"bytes_received", r.storm ? optional(r.storm->bytes) : std::monostate{}},
        {"server_rss_before_kib", optional(r.serverRssBeforeKiB)},
        {"server_rss_after_kib", optional(r.serverRssAfterKiB)},
        {"rss_per_client_kib", perClient ? decltype(Field::value){*perClient}
                                         : decltype(Field::value){std::monostate{}}},
        {"ok", r.ok()},
        {"error", r.error},
    };
}

std::string bare(const Field& field) {
    if (const auto* text = std::get_if<std::string>(&field.value)) {
        return *text;
    }
    if (const auto* count = std::get_if<std::uint64_t>(&field.value)) {
        return std::to_string(*count);
    }
    if (const auto* real = std::get_if<double>(&field.value)) {
        // Three decimals keep a latency exact to the nanosecond: 1234 ns is held as 1.234 us and
        // prints so.
        return printed("%.3f", *real);
    }
    if (const auto* flag = std::get_if<bool>(&field.value)) {
        return *flag ? "true" : "false";
    }
    // Only monostate gets this far; formatJson tests for it beforehand and writes null.
    return {};
}

}  // namespace

std::string formatText(const Results& r) {
    const Options& o = r.options;
    std::string out;
    out += "hubrik-bench " + std::string(modeName(o.mode)) + " against " + o.host + " port " +
           std::to_string(o.port) + "\n";
    // Chosen by the presence of the storm figures, not by the mode, since the lines below
    // dereference them.
    if (r.storm) {
        out += printed("  storm        %" PRIu32 " clients, %" PRIu32 " handshakes in flight\n",
                       o.clients, o.inFlight);
        // connectSeconds covers the whole join here, so the rate is clients over that time: 1000
        // clients in 0.5 s print as "2.0 k/s".
        out += printed("  all joined   %.3f s (%s handshakes)\n", r.connectSeconds,
                       perSecond(r.handshakesPerSecond()).c_str());
        out += printed("  learned      %" PRIu64 " of %" PRIu64 " pairs (%" PRIu64
                       " both ways); %" PRIu64 " lists, %" PRIu64 " arrivals, %" PRIu64
                       " lines, %.1f MB\n",
                       r.delivered, r.expected, r.storm->overlaps, r.storm->lists,
                       r.storm->arrivals, r.storm->lines, static_cast<double>(r.storm->bytes) / 1e6);
        out += printed("  missing      %" PRIu64 "  problems %" PRIu64 "\n", r.lost(), r.malformed);
        if (r.serverRssAfterKiB) {
            out += printed("  server RSS   %" PRIu64 " KiB -> %" PRIu64 " KiB (%.1f KiB per client)\n",
                           r.serverRssBeforeKiB.value_or(0), *r.serverRssAfterKiB,
                           r.rssPerClientKiB().value_or(0));
        }
        out += printed("  generator    %.2f s CPU\n", r.generatorCpuSeconds);
        // The error is joined on directly rather than through printed(), so a long message is not
        // cut.
        out += "  result       " + std::string(r.ok() ? "ok" : "FAILED") +
               (r.error.empty() ? "" : ": " + r.error) + "\n";
        return out;
    }
    if (o.mode == Mode::Idle) {
        // The time per client is the connecting time shared out evenly: 0.5 s over 100 clients
        // gives 5000 us each.
        out += printed("  clients      %" PRIu32 " connected and handshaken in %.3f s (%.0f us each)\n",
                       o.clients, r.connectSeconds, r.connectSeconds * 1e6 / o.clients);
    } else {
        // The string from perSecond is a temporary, but it lives until the end of the full
        // expression, so its c_str() is still valid while printed() runs. A rate of 0 means no
        // pacing and prints as "unlimited".
        out += printed("  load         %" PRIu32 " clients, %" PRIu32 " publishers x %" PRIu64
                       " messages of %" PRIu32 " B, window %" PRIu32 ", rate %s\n",
                       o.clients, o.publisherCount(), o.messages, o.payloadBytes, o.window,
                       o.rate > 0 ? perSecond(o.rate).c_str() : "unlimited");
        out += printed("  connect      %.3f s\n", r.connectSeconds);
        out += printed("  sent         %" PRIu64 " messages in %.3f s (%s)\n", r.sent,
                       r.runSeconds, perSecond(r.messagesPerSecond()).c_str());
    }
    out += printed("  delivered    %" PRIu64 " of %" PRIu64 " (%s)\n", r.delivered, r.expected,
                   perSecond(r.deliveriesPerSecond()).c_str());
    out += "  latency      p50 " + duration(r.latency.p50Ns) + "  p90 " + duration(r.latency.p90Ns) +
           "  p99 " + duration(r.latency.p99Ns) + "  p99.9 " + duration(r.latency.p999Ns) +
           "  max " + duration(r.latency.maxNs) + "\n";
    out += printed("  lost         %" PRIu64 "  out-of-order %" PRIu64 "  malformed %" PRIu64 "\n",
                   r.lost(), r.outOfOrder, r.malformed);
    // Both samples are needed for a before and after. Going from 10000 to 12000 KiB with 50
    // clients prints 40.0 KiB per client.
    if (r.serverRssBeforeKiB && r.serverRssAfterKiB) {
        out += printed("  server RSS   %" PRIu64 " KiB -> %" PRIu64 " KiB (%.1f KiB per client)\n",
                       *r.serverRssBeforeKiB, *r.serverRssAfterKiB, r.rssPerClientKiB().value_or(0));
    }
    out += printed("  generator    %.2f s CPU\n", r.generatorCpuSeconds);
    out += "  result       " + std::string(r.ok() ? "ok" : "FAILED") +
           (r.error.empty() ? "" : ": " + r.error) + "\n";
    return out;
}

std::string formatCsv(const Results& r) {
    std::string header;
    std::string row;
    for (const Field& field : fields(r)) {
        // The header can tell the first field because no name is empty; the row could not, as a
        // value may be.
        const bool first = header.empty();
        header += (first ? "" : ",") + field.name;
        row += (first ? "" : ",") + csvField(bare(field));
    }
    return header + "\n" + row + "\n";
}

std::string formatJson(const Results& r) {
    std::string out = "{";
    for (const Field& field : fields(r)) {
        // Longer than the opening brace means that a field has been written already.
        if (out.size() > 1) {
            out += ",";
        }
        out += jsonString(field.name) + ":";
        if (std::holds_alternative<std::monostate>(field.value)) {
            out += "null";
        } else if (std::holds_alternative<std::string>(field.value)) {
            out += jsonString(bare(field));
        } else {
            out += bare(field);
        }
    }
    return out + "}\n";
}

std::string formatReport(const Results& results) {
    switch (results.options.format) {
        case OutputFormat::Csv: return formatCsv(results);
        case OutputFormat::Json: return formatJson(results);
        case OutputFormat::Text: return formatText(results);
    }
    // Reached only by a value outside the enumerators; it gives every path a return.
    return formatText(results);
}

}  // namespace hubrik::bench

// File: fuzz/line_reader_fuzz.cpp
// The line reader fed arbitrary bytes in arbitrary chunks.
//
// Input layout, so that a saved input replays exactly and seeds can be written by hand:
//   byte 0      the bound: byte % 6 picks 1, 2, 3, 8, 64 or kMaxLineBytes ('0'..'5' in order)
//   bytes 1..4  seed of the chunk sizes and of how each chunk goes in (append, or
//               writable + commit of a short read, sometimes with releaseIdleMemory after),
//               and of whether the lines are taken before the next chunk
//   the rest    the byte stream a client sends
//
// Properties: every line comes back whole and without its terminator, no line is longer than
// the bound, the lines and their terminators put back together are exactly the input, the
// splitter never holds more than the bound of an unfinished line, it gives up only when the
// line in front of it really is too long, and how the stream was chunked changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/Check.h"
#include "protocol/LineSplitter.h"

namespace {

using hubrik::protocol::LineSplitter;
using hubrik::protocol::LineTooLong;

constexpr std::size_t kBounds[] = {1, 2, 3, 8, 64, hubrik::protocol::kMaxLineBytes};
constexpr std::size_t kHeaderBytes = 5;

struct Outcome {
    std::vector<std::string> lines;
    std::optional<std::string> rest;
    bool tooLong = false;

    bool operator==(const Outcome&) const = default;
};

bool isTerminator(char c) { return c == '\n' || c == '\r'; }

bool hasTerminator(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

/// Length of the terminator at `at`, judged on the whole stream: a CR followed by an LF ends
/// one line, whichever chunk the LF arrives in.
std::size_t terminatorLength(std::string_view stream, std::size_t at) {
    return stream[at] == '\r' && at + 1 < stream.size() && stream[at + 1] == '\n' ? 2 : 1;
}

/// xorshift32: cheap, and the whole chunking follows from the four seed bytes.
class Chunker {
public:
    explicit Chunker(std::uint32_t seed) : state_(seed == 0 ? 0x9e3779b9U : seed) {}

    std::uint32_t draw() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }

    /// Mostly small chunks, where terminators and the bound straddle chunk edges; sometimes
    /// big ones, which make the buffer grow and move.
    static std::size_t size(std::uint32_t draw) {
        const std::uint32_t r = draw >> 8;
        switch (draw & 7) {
        case 0: case 1: case 2: case 3: return r % 4;
        case 4: case 5: return r % 65;
        case 6: return r % 4097;
        default: return r % (1U << 17);
        }
    }

private:
    std::uint32_t state_;
};

Outcome feedInChunks(std::string_view stream, std::size_t bound, std::uint32_t seed) {
    LineSplitter splitter(bound);
    Outcome out;
    std::size_t fed = 0;       // bytes handed to the splitter
    std::size_t consumed = 0;  // bytes of the lines returned so far and of their terminators

    const auto takeLine = [&](std::string_view line) {
        FUZZ_CHECK(line.size() <= bound);
        FUZZ_CHECK(!hasTerminator(line));
        const std::size_t terminator = consumed + line.size();
        FUZZ_CHECK(terminator < fed);  // a line is complete only once its terminator is in
        FUZZ_CHECK(stream.substr(consumed, line.size()) == line);
        FUZZ_CHECK(isTerminator(stream[terminator]));
        consumed = terminator + terminatorLength(stream, terminator);
        out.lines.emplace_back(line);
    };

    const auto drain = [&] {
        while (const auto line = splitter.next()) {
            takeLine(*line);
        }
        // What is held is exactly the unfinished line, so an endless line costs at most the
        // bound. (After a CR at the end of a chunk, `consumed` already counts the LF that
        // has yet to come.)
        const std::size_t pending = fed > consumed ? fed - consumed : 0;
        FUZZ_CHECK(splitter.pendingBytes() == pending);
        FUZZ_CHECK(pending <= bound);
    };

    Chunker chunker(seed);
    try {
        while (fed < stream.size()) {
            const std::uint32_t draw = chunker.draw();
            const std::size_t size = std::min(Chunker::size(draw), stream.size() - fed);
            const std::string_view chunk = stream.substr(fed, size);
            const unsigned how = (draw >> 3) & 3;
            if (how < 2) {
                splitter.append(chunk);
            } else {
                // A read that asked for room and got fewer bytes than it asked for.
                const std::size_t asked = size + (how == 2 ? (draw >> 24) % 64 : 0);
                const auto room = splitter.writable(asked);
                FUZZ_CHECK(room.size() >= asked);
                if (size > 0) {
                    std::memcpy(room.data(), chunk.data(), size);
                }
                splitter.commit(size);
            }
            fed += size;
            // Usually the lines are taken at once; sometimes more bytes pile up first.
            if (((draw >> 5) & 3) != 0) {
                drain();
                if (how == 3) {
                    splitter.releaseIdleMemory();
                }
            }
        }
        drain();
        if (const auto rest = splitter.takeRest()) {
            FUZZ_CHECK(!rest->empty());
            FUZZ_CHECK(!hasTerminator(*rest));
            FUZZ_CHECK(stream.substr(consumed) == *rest);
            consumed = stream.size();
            out.rest.emplace(*rest);
        }
        FUZZ_CHECK(consumed == stream.size());
    } catch (const LineTooLong&) {
        // The line in front, finished or not, must really be over the bound.
        const std::size_t from = std::min(consumed, fed);
        const std::string_view front = stream.substr(from, fed - from);
        const std::size_t stop = front.find_first_of("\r\n");
        FUZZ_CHECK((stop == std::string_view::npos ? front.size() : stop) > bound);
        out.tooLong = true;
    }
    return out;
}

Outcome feedAtOnce(std::string_view stream, std::size_t bound) {
    LineSplitter splitter(bound);
    Outcome out;
    try {
        splitter.append(stream);
        while (const auto line = splitter.next()) {
            out.lines.emplace_back(*line);
        }
        if (const auto rest = splitter.takeRest()) {
            out.rest.emplace(*rest);
        }
    } catch (const LineTooLong&) {
        out.tooLong = true;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t header = std::min(size, kHeaderBytes);
    const std::size_t bound = header > 0 ? kBounds[data[0] % std::size(kBounds)] : kBounds[0];
    std::uint32_t seed = 0;
    for (std::size_t i = 1; i < header; ++i) {
        seed = (seed << 8) | data[i];
    }
    const std::string_view stream(reinterpret_cast<const char*>(data) + header, size - header);

    const Outcome chunked = feedInChunks(stream, bound, seed);
    FUZZ_CHECK(chunked == feedAtOnce(stream, bound));
    return 0;
}

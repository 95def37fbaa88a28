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
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/Check.h"
#include "protocol/LineSplitter.h"

namespace {

using hubrik::protocol::LineSplitter;
using hubrik::protocol::LineTooLong;

constexpr std::size_t kBounds[] = {1, 2, 3, 8, 64, hubrik::protocol::kMaxLineBytes};
constexpr std::size_t kHeaderBytes = 5;

/// What a run gave back, as one string: every line and the rest, each with its length, then
/// whether it ended in LineTooLong. One buffer reused across runs keeps inputs of many short
/// lines cheap.
class Outcome {
public:
    void clear() { text_.clear(); }
    void line(std::string_view line) { add('L', line); }
    void rest(std::string_view rest) { add('R', rest); }
    void tooLong() { text_ += 'X'; }
    bool operator==(const Outcome& other) const { return text_ == other.text_; }

private:
    void add(char kind, std::string_view bytes) {
        const auto size = static_cast<std::uint32_t>(bytes.size());
        text_ += kind;
        text_.append(reinterpret_cast<const char*>(&size), sizeof size);
        text_ += bytes;
    }

    std::string text_;
};

bool isTerminator(char c) { return c == '\n' || c == '\r'; }

/// Where the first CR or LF is, or the size when there is none. Two memchr calls, because a
/// byte-by-byte search is slow under coverage instrumentation and lines run to 64 KiB.
std::size_t firstTerminator(std::string_view text) {
    const void* const cr = std::memchr(text.data(), '\r', text.size());
    const void* const lf = std::memchr(text.data(), '\n', text.size());
    const auto at = [&](const void* found) {
        return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data())
                     : text.size();
    };
    return std::min(at(cr), at(lf));
}

bool hasTerminator(std::string_view text) { return firstTerminator(text) != text.size(); }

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

void feedInChunks(std::string_view stream, std::size_t bound, std::uint32_t seed,
                  Outcome& out) {
    LineSplitter splitter(bound);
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
        out.line(line);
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
                // A read into room asked for beforehand, often filling less than it asked.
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
            out.rest(*rest);
        }
        FUZZ_CHECK(consumed == stream.size());
    } catch (const LineTooLong&) {
        // The line in front, finished or not, must really be over the bound.
        const std::size_t from = std::min(consumed, fed);
        const std::string_view front = stream.substr(from, fed - from);
        FUZZ_CHECK(firstTerminator(front) > bound);
        out.tooLong();
    }
}

void feedAtOnce(std::string_view stream, std::size_t bound, Outcome& out) {
    LineSplitter splitter(bound);
    try {
        splitter.append(stream);
        while (const auto line = splitter.next()) {
            out.line(*line);
        }
        if (const auto rest = splitter.takeRest()) {
            out.rest(*rest);
        }
    } catch (const LineTooLong&) {
        out.tooLong();
    }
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

    static Outcome chunked;
    static Outcome atOnce;
    chunked.clear();
    atOnce.clear();
    feedInChunks(stream, bound, seed, chunked);
    feedAtOnce(stream, bound, atOnce);
    FUZZ_CHECK(chunked == atOnce);
    return 0;
}

/*
 * Turns the server's state into one flat byte string and back. A number takes eight bytes, a text
 * is its length and then its bytes, and a list is its count and then its items. No field names are
 * stored, so encode and decode must walk the same fields in the same order. Decoding checks each
 * length and count against the bytes left and throws StateError at the first mismatch, so a partly
 * read state is never returned. Descriptors travel as bare numbers; nothing here opens or checks
 * them.
 */
#include "upgrade/State.h"

#include <cstring>

namespace hubrik::upgrade {

namespace {

class Encoder {
public:
    void number(std::uint64_t value) {
        for (int i = 0; i < 8; ++i) {
            // The lowest byte goes first, whatever the machine's own order: 258 becomes 2, 1 and
            // six zero bytes.
            out_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
        }
    }
    // The bit pattern is kept, so -1 travels as eight 0xff bytes and signedNumber() in Decoder
    // gives -1 back.
    void signedNumber(std::int64_t value) { number(static_cast<std::uint64_t>(value)); }
    void flag(bool value) { number(value ? 1 : 0); }
    void text(std::string_view value) {
        // The length in front lets a text hold any byte, zero included. "hi" takes ten bytes, an
        // empty text eight.
        number(value.size());
        out_.append(value);
    }
    // Moves the buffer out, so the encoder is finished after this call.
    [[nodiscard]] std::string take() { return std::move(out_); }

private:
    std::string out_;
};

class Decoder {
public:
    explicit Decoder(std::string_view bytes) : in_(bytes) {}
    std::uint64_t number() {
        need(8);
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            // Without the step through unsigned char, a byte of 0x80 or more could be
            // sign-extended where char is signed and set all the higher bits.
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[at_ + i]))
                     << (8 * i);
        }
        at_ += 8;
        return value;
    }
    std::int64_t signedNumber() { return static_cast<std::int64_t>(number()); }
    bool flag() {
        const std::uint64_t value = number();
        // Flags take a whole number, so a value other than 0 or 1 shows that reader and data are
        // out of step.
        if (value > 1) {
            throw StateError("the upgrade state is damaged (a flag is " + std::to_string(value) +
                             ")");
        }
        return value == 1;
    }
    std::string text() {
        const std::uint64_t size = number();
        need(size);
        // Copies the bytes, so the result does not depend on the buffer being decoded.
        std::string value(in_.substr(at_, size));
        at_ += size;
        return value;
    }
    /// A count of items of at least `itemBytes` each: no more than what is left can hold, so
    /// a damaged count cannot make the reader reserve memory for nothing.
    std::uint64_t count(std::size_t itemBytes) {
        const std::uint64_t value = number();
        // Dividing what is left avoids the overflow that multiplying a huge count could cause.
        // With 100 bytes left and items of 48, a count of 2 passes and 3 throws. itemBytes must
        // not be 0.
        if (value > (in_.size() - at_) / itemBytes) {
            throw StateError("the upgrade state is damaged (a count runs past its end)");
        }
        return value;
    }
    void expectEnd() const {
        if (at_ != in_.size()) {
            throw StateError("the upgrade state is damaged (bytes after its end)");
        }
    }

private:
    void need(std::uint64_t bytes) const {
        // at_ never passes the end, so the subtraction cannot wrap; at_ + bytes could, with a
        // damaged length.
        if (bytes > in_.size() - at_) {
            throw StateError("the upgrade state is damaged (it ends early)");
        }
    }
    std::string_view in_;
    std::size_t at_ = 0;
};

// The order of these calls is the format of a client. A field added here needs its twin at the
// same place in decodeClient, a new minimum size in decode and a new kStateFormat, since the
// format number is what tells two layouts apart.
void encodeClient(Encoder& out, const ClientState& c) {
    out.signedNumber(c.fd);
    out.text(c.cid);
    out.text(c.info);
    out.text(c.status);
    out.signedNumber(c.versionMajor);
    out.signedNumber(c.versionMinor);
    out.flag(c.handshaken);
    out.flag(c.admitted);
    out.text(c.input);
    out.flag(c.swallowLf);
    out.text(c.msgType);
    out.text(c.toCID);
    out.signedNumber(c.acceptedAtNs);
    out.signedNumber(c.handshakeTimeoutSeconds);
    out.signedNumber(c.lineRate);
    out.signedNumber(c.lineRateFullAtNs);
    out.signedNumber(c.connectedSinceNs);
    out.number(c.linesIn);
    out.number(c.bytesIn);
    out.number(c.linesOut);
    out.number(c.bytesOut);
    out.text(c.output);
    out.number(c.outputLines);
    out.signedNumber(c.outputQueuedAtNs);
    out.number(c.unacknowledged.size());
    for (const auto& [end, queuedAt] : c.unacknowledged) {
        out.number(end);
        out.signedNumber(queuedAt);
    }
}

ClientState decodeClient(Decoder& in) {
    ClientState c;
    c.fd = in.signedNumber();
    c.cid = in.text();
    c.info = in.text();
    c.status = in.text();
    c.versionMajor = in.signedNumber();
    c.versionMinor = in.signedNumber();
    c.handshaken = in.flag();
    c.admitted = in.flag();
    c.input = in.text();
    c.swallowLf = in.flag();
    c.msgType = in.text();
    c.toCID = in.text();
    c.acceptedAtNs = in.signedNumber();
    c.handshakeTimeoutSeconds = in.signedNumber();
    c.lineRate = in.signedNumber();
    c.lineRateFullAtNs = in.signedNumber();
    c.connectedSinceNs = in.signedNumber();
    c.linesIn = in.number();
    c.bytesIn = in.number();
    c.linesOut = in.number();
    c.bytesOut = in.number();
    c.output = in.text();
    c.outputLines = in.number();
    c.outputQueuedAtNs = in.signedNumber();
    // Each entry is two numbers, hence 16 bytes.
    for (std::uint64_t n = in.count(16); n > 0; --n) {
        // Read in its own statement, because the order in which function arguments are evaluated
        // is not fixed.
        const std::uint64_t end = in.number();
        c.unacknowledged.emplace_back(end, in.signedNumber());
    }
    return c;
}

}  // namespace

std::string encode(const ServerState& state) {
    Encoder out;
    out.text(kStateMagic);
    out.number(kStateFormat);
    out.text(state.fromVersion);
    out.signedNumber(state.listenerFd);
    out.number(state.listenerPort);
    out.flag(state.dualStack);
    out.signedNumber(state.monitorFd);
    out.signedNumber(state.adminFd);
    out.number(state.nextId);
    out.number(state.counters.size());
    for (const std::uint64_t value : state.counters) {
        out.number(value);
    }
    out.number(state.peakClients);
    out.number(state.limits.size());
    for (const auto& [name, value] : state.limits) {
        out.text(name);
        out.text(value);
    }
    out.flag(state.draining);
    out.signedNumber(state.drainUntilNs);
    out.flag(state.bansFromAdmin);
    out.number(state.bans.size());
    for (const BanState& ban : state.bans) {
        out.text(ban.network);
        out.flag(ban.expiresNs.has_value());
        // Written even when the ban has no expiry, as 0, so that every ban has the same fields.
        // The flag before it tells "none" from a real 0.
        out.signedNumber(ban.expiresNs.value_or(0));
        out.number(ban.setBy);
        out.signedNumber(ban.setAtNs);
        out.text(ban.reason);
    }
    out.number(state.clients.size());
    for (const ClientState& client : state.clients) {
        encodeClient(out, client);
    }
    return out.take();
}

ServerState decode(std::string_view bytes) {
    Decoder in(bytes);
    // The magic's length is checked before its bytes are, so any file is read safely.
    if (bytes.size() < 8 + kStateMagic.size() || in.text() != kStateMagic) {
        throw StateError("not an upgrade state");
    }
    // Only the exact format is accepted, and it is checked before any field whose place could
    // depend on it.
    if (const std::uint64_t format = in.number(); format != kStateFormat) {
        throw StateError("unknown upgrade state format " + std::to_string(format) +
                         " (this server reads format " + std::to_string(kStateFormat) + ")");
    }
    ServerState state;
    state.fromVersion = in.text();
    state.listenerFd = in.signedNumber();
    state.listenerPort = in.number();
    state.dualStack = in.flag();
    state.monitorFd = in.signedNumber();
    state.adminFd = in.signedNumber();
    state.nextId = in.number();
    for (std::uint64_t n = in.count(8); n > 0; --n) {
        state.counters.push_back(in.number());
    }
    state.peakClients = in.number();
    // A limit is two texts, at least their two 8-byte lengths.
    for (std::uint64_t n = in.count(16); n > 0; --n) {
        std::string name = in.text();
        std::string value = in.text();
        state.limits.emplace_back(std::move(name), std::move(value));
    }
    state.draining = in.flag();
    state.drainUntilNs = in.signedNumber();
    state.bansFromAdmin = in.flag();
    // Six fields of at least 8 bytes each, reached when both texts are empty.
    for (std::uint64_t n = in.count(48); n > 0; --n) {
        BanState ban;
        ban.network = in.text();
        const bool expires = in.flag();
        const std::int64_t expiresNs = in.signedNumber();
        if (expires) {
            ban.expiresNs = expiresNs;
        }
        ban.setBy = in.number();
        ban.setAtNs = in.signedNumber();
        ban.reason = in.text();
        state.bans.push_back(std::move(ban));
    }
    // A client with empty texts and nothing unacknowledged is still 25 numbers, 200 bytes. Too
    // high a minimum here would refuse valid states; too low a one only loosens the check.
    for (std::uint64_t n = in.count(8 * 25); n > 0; --n) {
        state.clients.push_back(decodeClient(in));
    }
    // Bytes left over mean the writer stored more than was read here, so the state is refused
    // although every field was readable.
    in.expectEnd();
    return state;
}

}  // namespace hubrik::upgrade

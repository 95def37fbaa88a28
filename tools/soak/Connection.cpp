#include "soak/Connection.h"

#include <cstring>
#include <system_error>
#include <utility>

#include "common/Loopback.h"

namespace hubrik::soak {

std::optional<std::string> Connection::open(const std::string& host, std::uint16_t port,
                                            int receiveBuffer) {
    const auto address = tools::loopbackAddress(host, port);
    if (!address) {
        return "not a loopback address: " + host;
    }
    try {
        line_ = tools::LineConnection::start(*address, receiveBuffer);
    } catch (const std::system_error& failure) {
        return std::string(failure.what());
    }
    return std::nullopt;
}

std::optional<std::string> Connection::finishConnect() {
    if (const int failure = line_.finishConnect(); failure != 0) {
        return std::string("connect: ") + std::strerror(failure);
    }
    return std::nullopt;
}

void Connection::queue(std::string bytes, bool pieceEnds) {
    // Plain bytes join the last piece unless that one is marked as an end, because merging across
    // the mark would lose the cut.
    if (!pieceEnds && !outbox_.empty() && !outbox_.back().ends) {
        outbox_.back().bytes.append(bytes);
        return;
    }
    outbox_.push_back(Piece{std::move(bytes), 0, pieceEnds});
}

std::size_t Connection::outputBytes() const noexcept {
    std::size_t bytes = 0;
    for (const Piece& piece : outbox_) {
        bytes += piece.bytes.size() - piece.sent;
    }
    return bytes;
}

Connection::Flow Connection::flush() {
    while (!outbox_.empty()) {
        Piece& piece = outbox_.front();
        const auto sent = line_.writeSome(std::string_view(piece.bytes).substr(piece.sent));
        if (!sent) {
            return Flow::kFailed;
        }
        piece.sent += *sent;
        if (piece.sent < piece.bytes.size()) {
            return Flow::kBlocked;
        }
        const bool ends = piece.ends;
        outbox_.pop_front();
        if (ends && !outbox_.empty()) {
            return Flow::kHeldBack;
        }
    }
    return Flow::kDone;
}

Connection::Input Connection::receive(std::size_t limit) {
    const std::uint64_t before = line_.bytesRead();
    while (line_.bytesRead() - before < limit) {
        switch (line_.readSome()) {
            case tools::LineConnection::ReadStatus::Data:
                break;
            case tools::LineConnection::ReadStatus::Nothing:
                return Input::kOpen;
            case tools::LineConnection::ReadStatus::Closed:
                return line_.error() == 0 ? Input::kEnded : Input::kFailed;
        }
    }
    return Input::kOpen;
}

void Connection::reset() noexcept {
    line_.reset();
    outbox_.clear();
}

void Connection::close() noexcept {
    line_.close();
    outbox_.clear();
}

}  // namespace hubrik::soak

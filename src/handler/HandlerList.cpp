#include "handler/HandlerList.h"

#include <algorithm>
#include <utility>

namespace hubrik::handler {

namespace {
/// A chunk left this small by a departure joins a neighbour when both fit in one: departures
/// all over a long list must not leave it in thousands of tiny chunks, which would make every
/// later change copy as many chunk pointers as there are handlers.
constexpr std::size_t kSmallChunk = HandlerList::kChunkHandlers / 4;
}  // namespace

HandlerList::HandlerList(const std::vector<std::shared_ptr<CommHandler>>& all) {
    for (std::size_t at = 0; at < all.size(); at += kChunkHandlers) {
        const auto from = all.begin() + static_cast<std::ptrdiff_t>(at);
        const auto to = all.begin() + static_cast<std::ptrdiff_t>(
                                          std::min(all.size(), at + kChunkHandlers));
        chunks_.push_back(std::make_shared<const Chunk>(from, to));
    }
    size_ = all.size();
}

HandlerList HandlerList::with(std::shared_ptr<CommHandler> handler) const {
    HandlerList next;
    next.chunks_.reserve(chunks_.size() + 1);
    next.chunks_ = chunks_;
    if (!chunks_.empty() && chunks_.back()->size() < kChunkHandlers) {
        auto last = std::make_shared<Chunk>();
        last->reserve(chunks_.back()->size() + 1);
        *last = *chunks_.back();
        last->push_back(std::move(handler));
        next.chunks_.back() = std::move(last);
    } else {
        auto last = std::make_shared<Chunk>();
        last->push_back(std::move(handler));
        next.chunks_.push_back(std::move(last));
    }
    next.size_ = size_ + 1;
    return next;
}

std::optional<HandlerList> HandlerList::without(const CommHandler* handler) const {
    std::size_t chunk = 0;
    std::size_t index = 0;
    for (; chunk < chunks_.size(); ++chunk) {
        const Chunk& members = *chunks_[chunk];
        const auto at = std::find_if(members.begin(), members.end(),
                                     [handler](const auto& h) { return h.get() == handler; });
        if (at != members.end()) {
            index = static_cast<std::size_t>(at - members.begin());
            break;
        }
    }
    if (chunk == chunks_.size()) {
        return std::nullopt;
    }
    const Chunk& old = *chunks_[chunk];
    auto shrunk = std::make_shared<Chunk>();
    shrunk->reserve(old.size() - 1);
    shrunk->insert(shrunk->end(), old.begin(), old.begin() + static_cast<std::ptrdiff_t>(index));
    shrunk->insert(shrunk->end(), old.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                   old.end());

    // The chunks [first, last) are replaced by `shrunk`, merged with a small neighbour.
    std::size_t first = chunk;
    std::size_t last = chunk + 1;
    if (!shrunk->empty() && shrunk->size() < kSmallChunk) {
        // A missing neighbour counts as a full one: it is never chosen.
        const std::size_t before = chunk > 0 ? chunks_[chunk - 1]->size() : kChunkHandlers;
        const std::size_t after =
            chunk + 1 < chunks_.size() ? chunks_[chunk + 1]->size() : kChunkHandlers;
        if (std::min(before, after) + shrunk->size() <= kChunkHandlers) {
            if (before <= after) {
                const Chunk& left = *chunks_[chunk - 1];
                shrunk->insert(shrunk->begin(), left.begin(), left.end());
                first = chunk - 1;
            } else {
                const Chunk& right = *chunks_[chunk + 1];
                shrunk->insert(shrunk->end(), right.begin(), right.end());
                last = chunk + 2;
            }
        }
    }
    HandlerList next;
    next.chunks_.reserve(chunks_.size());
    next.chunks_.insert(next.chunks_.end(), chunks_.begin(),
                        chunks_.begin() + static_cast<std::ptrdiff_t>(first));
    if (!shrunk->empty()) {
        next.chunks_.push_back(std::move(shrunk));
    }
    next.chunks_.insert(next.chunks_.end(), chunks_.begin() + static_cast<std::ptrdiff_t>(last),
                        chunks_.end());
    next.size_ = size_ - 1;
    return next;
}

}  // namespace hubrik::handler

// File: handler/HandlerList.h
// An immutable sequence of handlers, kept in chunks that the versions of a list share. A
// new version with one handler more or less copies the chunk pointers and the one chunk that
// changed, not every handler: at thousands of clients an arrival costs tens of reference-count
// updates instead of one per client, and letting go of an old version as few.
//
//   HandlerList none;
//   HandlerList one = none.with(handler);        // `none` is unchanged
//   for (const CommHandlerPtr& h : one) { ... }  // in the order they were added
//
// A list is never changed once built, so any number of threads may read one at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Mutex.h"

namespace hubrik {
class CommHandler;
}

namespace hubrik::handler {

class HandlerList {
public:
    /// A chunk's client-list entries, each preceded by the list's separator, as they were
    /// when rendered, with each member's text version at that moment.
    struct ListEntries {
        std::string text;
        std::vector<std::size_t> starts;      ///< where each member's separator is
        std::vector<std::uint64_t> versions;  ///< each member's text version
    };
    struct Chunk {
        explicit Chunk(std::vector<std::shared_ptr<CommHandler>> handlers)
            : members(std::move(handlers)) {}
        const std::vector<std::shared_ptr<CommHandler>> members;
        /// Guards `entries` only; a leaf lock, never held while a handler is called.
        mutable platform::Mutex entriesMutex;
        /// The members' entries as last rendered, or none. Kept for a chunk that is not
        /// the last of its list (the last changes with every arrival) and whose entries are
        /// small enough (kKeptEntriesBytes).
        mutable std::shared_ptr<const ListEntries> entries GUARDED_BY(entriesMutex);
    };
    /// Handlers in a chunk at most. An arrival copies about size()/kChunkHandlers chunk
    /// pointers and up to kChunkHandlers handlers: near the square root of twice the largest
    /// lobby is cheapest.
    static constexpr std::size_t kChunkHandlers = 128;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::shared_ptr<CommHandler>;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() = default;
        reference operator*() const { return (*chunk_)->members[index_]; }
        pointer operator->() const { return &(*chunk_)->members[index_]; }
        const_iterator& operator++() {
            if (++index_ == (*chunk_)->members.size()) {
                ++chunk_;
                index_ = 0;
            }
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const const_iterator&, const const_iterator&) = default;

    private:
        friend class HandlerList;
        const_iterator(const std::shared_ptr<const Chunk>* chunk, std::size_t index)
            : chunk_(chunk), index_(index) {}
        const std::shared_ptr<const Chunk>* chunk_ = nullptr;
        std::size_t index_ = 0;
    };

    HandlerList() = default;
    /// The handlers of `all`, in its order. Implicit: a plain vector of handlers serves
    /// wherever a list is taken (one-off lists, tests).
    HandlerList(const std::vector<std::shared_ptr<CommHandler>>& all);  // NOLINT

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] const std::shared_ptr<CommHandler>& front() const {
        return chunks_.front()->members.front();
    }
    [[nodiscard]] const_iterator begin() const noexcept { return {chunks_.data(), 0}; }
    [[nodiscard]] const_iterator end() const noexcept {
        return {chunks_.data() + chunks_.size(), 0};
    }

    /// This list with `handler` added at the end; shares every chunk but the last.
    [[nodiscard]] HandlerList with(std::shared_ptr<CommHandler> handler) const;
    /// This list without `handler`, or none when it is not in it. Shares every chunk but the
    /// one it was in (and a small neighbour that one is merged with).
    [[nodiscard]] std::optional<HandlerList> without(const CommHandler* handler) const;

    /// Appends the client-list entry (CommHandler::appendListEntry) of every handler but
    /// `skip`, in order, `separator` between them; true when there was any. A chunk's entries
    /// are rendered once and reused by later lists until a member's texts change, so a list
    /// of thousands costs a copy and a version check per client, not two locks.
    /// `beforeAllocating`, when given, is told the entries' bytes before the line grows for
    /// them, so a caller can wait for room for them first.
    bool appendListEntries(std::string& line, const CommHandler* skip, char separator,
                           const std::function<void(std::size_t)>& beforeAllocating = {}) const;

    /// Bytes of entries kept for one chunk at most: long texts make entries that are built
    /// for each list instead, so what is kept is bounded by the number of chunks.
    static constexpr std::size_t kKeptEntriesBytes = 64 * 1024;

    /// How many chunks hold the handlers; for tests of the chunking's bounds.
    [[nodiscard]] std::size_t chunkCountForTest() const noexcept { return chunks_.size(); }

private:
    /// Never an empty chunk, so iteration needs no check for one.
    std::vector<std::shared_ptr<const Chunk>> chunks_;
    std::size_t size_ = 0;
};

}  // namespace hubrik::handler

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
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

namespace hubrik {
class CommHandler;
}

namespace hubrik::handler {

class HandlerList {
public:
    using Chunk = std::vector<std::shared_ptr<CommHandler>>;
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
        reference operator*() const { return (**chunk_)[index_]; }
        pointer operator->() const { return &(**chunk_)[index_]; }
        const_iterator& operator++() {
            if (++index_ == (*chunk_)->size()) {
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
    [[nodiscard]] const std::shared_ptr<CommHandler>& front() const { return chunks_.front()->front(); }
    [[nodiscard]] const_iterator begin() const noexcept { return {chunks_.data(), 0}; }
    [[nodiscard]] const_iterator end() const noexcept {
        return {chunks_.data() + chunks_.size(), 0};
    }

    /// This list with `handler` added at the end; shares every chunk but the last.
    [[nodiscard]] HandlerList with(std::shared_ptr<CommHandler> handler) const;
    /// This list without `handler`, or none when it is not in it. Shares every chunk but the
    /// one it was in (and a small neighbour that one is merged with).
    [[nodiscard]] std::optional<HandlerList> without(const CommHandler* handler) const;

    /// How many chunks hold the handlers; for tests of the chunking's bounds.
    [[nodiscard]] std::size_t chunkCountForTest() const noexcept { return chunks_.size(); }

private:
    /// Never an empty chunk, so iteration needs no check for one.
    std::vector<std::shared_ptr<const Chunk>> chunks_;
    std::size_t size_ = 0;
};

}  // namespace hubrik::handler

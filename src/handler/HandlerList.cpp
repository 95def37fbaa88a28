#include "handler/HandlerList.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "handler/CommHandler.h"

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
        chunks_.push_back(
            std::make_shared<const Chunk>(std::vector<std::shared_ptr<CommHandler>>(from, to)));
    }
    size_ = all.size();
}

HandlerList HandlerList::with(std::shared_ptr<CommHandler> handler) const {
    HandlerList next;
    next.chunks_.reserve(chunks_.size() + 1);
    next.chunks_ = chunks_;
    std::vector<std::shared_ptr<CommHandler>> last;
    if (!chunks_.empty() && chunks_.back()->members.size() < kChunkHandlers) {
        last.reserve(chunks_.back()->members.size() + 1);
        last = chunks_.back()->members;
        last.push_back(std::move(handler));
        next.chunks_.back() = std::make_shared<const Chunk>(std::move(last));
    } else {
        last.push_back(std::move(handler));
        next.chunks_.push_back(std::make_shared<const Chunk>(std::move(last)));
    }
    next.size_ = size_ + 1;
    return next;
}

std::optional<HandlerList> HandlerList::without(const CommHandler* handler) const {
    std::size_t chunk = 0;
    std::size_t index = 0;
    for (; chunk < chunks_.size(); ++chunk) {
        const auto& members = chunks_[chunk]->members;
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
    const auto& old = chunks_[chunk]->members;
    auto shrunk = std::make_unique<std::vector<std::shared_ptr<CommHandler>>>();
    shrunk->reserve(old.size() - 1);
    shrunk->insert(shrunk->end(), old.begin(), old.begin() + static_cast<std::ptrdiff_t>(index));
    shrunk->insert(shrunk->end(), old.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                   old.end());

    // The chunks [first, last) are replaced by `shrunk`, merged with a small neighbour.
    std::size_t first = chunk;
    std::size_t last = chunk + 1;
    if (!shrunk->empty() && shrunk->size() < kSmallChunk) {
        // A missing neighbour counts as a full one: it is never chosen.
        const std::size_t before =
            chunk > 0 ? chunks_[chunk - 1]->members.size() : kChunkHandlers;
        const std::size_t after =
            chunk + 1 < chunks_.size() ? chunks_[chunk + 1]->members.size() : kChunkHandlers;
        if (std::min(before, after) + shrunk->size() <= kChunkHandlers) {
            if (before <= after) {
                const auto& left = chunks_[chunk - 1]->members;
                shrunk->insert(shrunk->begin(), left.begin(), left.end());
                first = chunk - 1;
            } else {
                const auto& right = chunks_[chunk + 1]->members;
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
        next.chunks_.push_back(std::make_shared<const Chunk>(std::move(*shrunk)));
    }
    next.chunks_.insert(next.chunks_.end(), chunks_.begin() + static_cast<std::ptrdiff_t>(last),
                        chunks_.end());
    next.size_ = size_ - 1;
    return next;
}

namespace {

using ListEntries = HandlerList::ListEntries;

/// Whether no member's texts changed since `entries` were rendered.
bool current(const ListEntries& entries, const HandlerList::Chunk& chunk) noexcept {
    for (std::size_t i = 0; i < chunk.members.size(); ++i) {
        if (chunk.members[i]->textVersion() != entries.versions[i]) {
            return false;
        }
    }
    return true;
}

/// The bytes of a chunk's entries, each with its separator, as they are now.
std::size_t chunkEntryBytes(const HandlerList::Chunk& chunk) {
    std::size_t bytes = 0;
    for (const auto& member : chunk.members) {
        bytes += member->listEntryBytes() + 1;
    }
    return bytes;
}

std::shared_ptr<const ListEntries> render(const HandlerList::Chunk& chunk, char separator) {
    auto entries = std::make_shared<ListEntries>();
    entries->text.reserve(chunkEntryBytes(chunk));
    entries->starts.reserve(chunk.members.size());
    entries->versions.reserve(chunk.members.size());
    for (const auto& member : chunk.members) {
        entries->starts.push_back(entries->text.size());
        entries->text.push_back(separator);
        entries->versions.push_back(member->appendListEntry(entries->text));
    }
    return entries;
}

/// A chunk's part of one list: its kept entries, or none when they are built into the line.
struct Part {
    std::shared_ptr<const ListEntries> entries;
    std::size_t skipped = 0;  ///< index of the member left out; members.size() for none
    std::size_t bytes = 0;    ///< the part's bytes in the line, with a separator each
};

/// The index of `skip` among the chunk's members; members.size() when it is not one.
std::size_t indexOf(const HandlerList::Chunk& chunk, const CommHandler* skip) {
    return static_cast<std::size_t>(
        std::find_if(chunk.members.begin(), chunk.members.end(),
                     [skip](const auto& h) { return h.get() == skip; }) -
        chunk.members.begin());
}

/// The chunk's entries as they are now, rendered afresh and kept for later lists when they
/// have changed; none when they are too long to keep.
std::shared_ptr<const ListEntries> keptEntries(const HandlerList::Chunk& chunk, char separator,
                                               std::size_t& bytes) {
    std::shared_ptr<const ListEntries> entries;
    {
        const platform::MutexLock lock(chunk.entriesMutex);
        entries = chunk.entries;
    }
    if (entries != nullptr && current(*entries, chunk)) {
        return entries;
    }
    // Entries too long to keep are not rendered at all, but built into the line: rendered,
    // they were a whole extra copy of the chunk's texts for every list, made before the
    // caller could wait for room.
    bytes = chunkEntryBytes(chunk);
    if (bytes > HandlerList::kKeptEntriesBytes) {
        return nullptr;
    }
    auto fresh = render(chunk, separator);
    if (fresh->text.size() > HandlerList::kKeptEntriesBytes) {
        return nullptr;  // grew meanwhile
    }
    const platform::MutexLock lock(chunk.entriesMutex);
    chunk.entries = fresh;
    return fresh;
}

/// What `chunk` adds to a list without `skip`. The last chunk of a list changes with every
/// arrival (`keep` false): its entries are always built into the line.
Part planPart(const HandlerList::Chunk& chunk, const CommHandler* skip, char separator,
              bool keep) {
    Part part;
    part.skipped = indexOf(chunk, skip);
    if (keep) {
        part.entries = keptEntries(chunk, separator, part.bytes);
    }
    if (part.entries != nullptr) {
        part.bytes = part.entries->text.size();
    } else if (part.bytes == 0) {
        part.bytes = chunkEntryBytes(chunk);
    }
    return part;
}

/// The list as it is written into a line: entries with `separator` between them, none before
/// the first.
class ListLine {
public:
    ListLine(std::string& line, char separator) noexcept
        : line_(line), start_(line.size()), separator_(separator) {}

    /// A chunk's kept entries, without the one left out.
    void appendKept(const HandlerList::Chunk& chunk, const Part& part) {
        const std::string_view text = part.entries->text;
        if (part.skipped == chunk.members.size()) {
            appendRendered(text);
            return;
        }
        const std::size_t from = part.entries->starts[part.skipped];
        const std::size_t to = part.skipped + 1 < chunk.members.size()
                                   ? part.entries->starts[part.skipped + 1]
                                   : text.size();
        appendRendered(text.substr(0, from));
        appendRendered(text.substr(to));
    }

    /// A chunk's entries built right into the line, without the one left out.
    void appendBuilt(const HandlerList::Chunk& chunk, std::size_t skipped) {
        for (std::size_t i = 0; i < chunk.members.size(); ++i) {
            if (i != skipped) {
                if (!empty()) {
                    line_.push_back(separator_);
                }
                (void)chunk.members[i]->appendListEntry(line_);
            }
        }
    }

    [[nodiscard]] bool empty() const noexcept { return line_.size() == start_; }

private:
    /// Rendered entries come with a separator before each; the list's first is not wanted.
    void appendRendered(std::string_view entries) {
        if (!entries.empty()) {
            line_.append(empty() ? entries.substr(1) : entries);
        }
    }

    std::string& line_;
    const std::size_t start_;
    const char separator_;
};

}  // namespace

bool HandlerList::appendListEntries(
    std::string& line, const CommHandler* skip, char separator,
    const std::function<void(std::size_t)>& beforeAllocating) const {
    // First every chunk's part and the size of the whole, so the line (tens of megabytes
    // with long texts) is allocated once at its final size.
    std::vector<Part> parts;
    parts.reserve(chunks_.size());
    std::size_t bytes = 0;
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
        parts.push_back(planPart(*chunks_[c], skip, separator, c + 1 < chunks_.size()));
        bytes += parts.back().bytes;
    }
    if (beforeAllocating) {
        beforeAllocating(bytes);
    }
    line.reserve(line.size() + bytes);  // texts that grew meanwhile cost one more allocation
    ListLine list(line, separator);
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
        if (parts[c].entries != nullptr) {
            list.appendKept(*chunks_[c], parts[c]);
        } else {
            list.appendBuilt(*chunks_[c], parts[c].skipped);
        }
    }
    return !list.empty();
}

}  // namespace hubrik::handler

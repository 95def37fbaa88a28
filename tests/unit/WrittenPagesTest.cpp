// The console's log file lets go of its page cache once the log has moved past it, and never
// of a byte: the file reads back whole, whether it was appended to, started with old content
// or was truncated under the writer.
#include "console/WrittenPages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace hubrik::console {
namespace {

constexpr std::uint64_t kStep = WrittenPages::kStepBytes;

/// A file in the build tree (a real disk, where temp folders may be in memory), removed
/// after the test.
class LogFile {
public:
    explicit LogFile(const std::string& name)
        : path_(std::filesystem::current_path() / ("written-pages-" + name + ".log")) {
        std::filesystem::remove(path_);
    }
    ~LogFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        std::filesystem::remove(path_);
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    int open(int flags) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
        return fd_;
    }
    int fd() const { return fd_; }

    /// Appends `bytes` of numbered lines, `first` on, in steps of the writer's size, telling
    /// `pages` after each write with everything before it already on disk (so a drop asked
    /// for is a drop done), and waiting until its requests are made. Returns the next line
    /// number.
    std::uint64_t writeLines(WrittenPages& pages, std::uint64_t bytes, std::uint64_t first) {
        std::string chunk;
        while (bytes > 0) {
            chunk.clear();
            while (chunk.size() < std::min<std::uint64_t>(bytes, kStep)) {
                chunk += "(REFLECT) GAME~7~line " + std::to_string(first++) + "\n";
            }
            EXPECT_EQ(::write(fd_, chunk.data(), chunk.size()),
                      static_cast<ssize_t>(chunk.size()));
            bytes -= std::min<std::uint64_t>(bytes, chunk.size());
            EXPECT_EQ(::fdatasync(fd_), 0);
            pages.wrote();
            pages.settle();
        }
        return first;
    }

    /// The whole file's text.
    std::string read() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    /// Which of the file's pages are in the page cache.
    std::vector<bool> residentPages() const {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        const auto size = static_cast<std::size_t>(std::filesystem::file_size(path_));
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (map == MAP_FAILED) {
            ADD_FAILURE() << "mmap";
            return {};
        }
        std::vector<unsigned char> in((size + page - 1) / page);
        EXPECT_EQ(::mincore(map, size, in.data()), 0);
        ::munmap(map, size);
        std::vector<bool> resident;
        for (const unsigned char bits : in) {
            resident.push_back((bits & 1) != 0);
        }
        return resident;
    }

    /// How many of the pages in [from, to) bytes are cached.
    std::size_t residentIn(std::uint64_t from, std::uint64_t to) const {
        const auto resident = residentPages();
        const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        std::size_t count = 0;
        for (std::uint64_t i = from / page; i < to / page && i < resident.size(); ++i) {
            count += resident[i] ? 1 : 0;
        }
        return count;
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

std::string lines(std::uint64_t first, std::uint64_t end) {
    std::string text;
    for (std::uint64_t n = first; n < end; ++n) {
        text += "(REFLECT) GAME~7~line " + std::to_string(n) + "\n";
    }
    return text;
}

/// Some file systems (in memory) keep every page whatever is asked: nothing to check there
/// but the content.
bool dropsPages() {
    LogFile probe("probe");
    const int fd = probe.open(O_TRUNC);
    const std::string bytes(1 << 20, 'x');
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fdatasync(fd) != 0) {
        return false;
    }
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    return probe.residentIn(0, bytes.size()) == 0;
}

TEST(WrittenPagesTest, LetsGoOfWhatLiesBehindAndKeepsTheEndAndEveryByte) {
    LogFile log("append");
    WrittenPages pages(log.open(O_TRUNC | O_APPEND));
    const std::uint64_t total = WrittenPages::kKeptBytes + 4 * kStep;
    const std::uint64_t end = log.writeLines(pages, total, 0);

    // Residence first: reading the file back caches it again.
    if (dropsPages()) {
        const auto size = static_cast<std::uint64_t>(::lseek(log.fd(), 0, SEEK_END));
        EXPECT_EQ(log.residentIn(0, 2 * kStep), 0U) << "the start of the log stayed cached";
        const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        const std::uint64_t kept = size - WrittenPages::kKeptBytes + page;
        EXPECT_EQ(log.residentIn(kept, size), (size - kept) / page)
            << "the end of the log, which a reader may be following, was dropped";
    }
    EXPECT_EQ(log.read(), lines(0, end));
}

TEST(WrittenPagesTest, LeavesWhatTheFileHeldBeforeAndFollowsATruncation) {
    LogFile log("rotated");
    {
        // An earlier run's log, still cached.
        const int fd = log.open(O_TRUNC);
        const std::string old = lines(0, 1000);
        ASSERT_EQ(::write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
        ::close(fd);
    }
    const int fd = log.open(O_APPEND);
    const auto before = static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END));
    WrittenPages pages(fd);
    std::uint64_t next = log.writeLines(pages, WrittenPages::kKeptBytes + 2 * kStep, 1000);
    if (dropsPages()) {
        const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        EXPECT_EQ(log.residentIn(0, before), before / page)
            << "the file's earlier content was dropped";
    }

    // Copy-and-truncate rotation: the log starts again at 0 under the writer.
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    const std::uint64_t restart = next;
    next = log.writeLines(pages, WrittenPages::kKeptBytes + 3 * kStep, restart);
    if (dropsPages()) {
        EXPECT_EQ(log.residentIn(0, kStep), 0U) << "the log after the truncation stayed cached";
    }
    EXPECT_EQ(log.read(), lines(restart, next));
}

// The requests are made on a thread of their own, never waited for by the writer: one still
// queued when the owner goes is made all the same. Told once, right before it goes, of a log
// already on disk, so the request is surely queued (or being made) at that moment.
TEST(WrittenPagesTest, ARequestStillQueuedIsMadeWhenItGoes) {
    LogFile log("queued");
    const int fd = log.open(O_TRUNC | O_APPEND);
    const std::string text = lines(0, 2'200'000);
    ASSERT_GE(text.size(), WrittenPages::kKeptBytes + 3 * kStep);
    {
        WrittenPages pages(fd);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_EQ(::fdatasync(fd), 0);
        pages.wrote();
    }
    if (dropsPages()) {
        EXPECT_EQ(log.residentIn(0, 2 * kStep), 0U) << "a queued drop was never made";
    }
    EXPECT_EQ(log.read(), text);
}

}  // namespace
}  // namespace hubrik::console

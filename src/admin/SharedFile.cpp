/*
 * Reads a file up to a size limit, replaces it by way of a temporary file and a rename, and holds
 * an exclusive lock on a neighbouring file. These pieces do not call each other: a writer
 * constructs a FileWriteLock, reads, then calls replaceFileDurably while the lock object is still
 * alive. Errors are thrown through throwErrno, which takes the code from errno, so errno must
 * still be that of the failed call.
 */
#include "admin/SharedFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace hubrik::admin {

namespace {

[[noreturn]] void throwErrno(const std::string& call, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), call + " " + path.string());
}

// An owned descriptor; closing errors are ignored as the socket's are.
class FileDescriptor {
public:
    // Takes ownership. The -1 of a failed open is accepted too, so callers test get() after
    // construction and the destructor skips the close.
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            (void)::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    [[nodiscard]] int get() const noexcept { return fd_; }

private:
    int fd_;
};

void writeAllTo(int fd, std::string_view bytes, const std::filesystem::path& path) {
    // write may take only part of the bytes: if 4096 of 10000 go out, the next round starts at
    // byte 4096.
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno("write", path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

std::filesystem::path withSuffix(std::filesystem::path path, const char* suffix) {
    path += suffix;
    return path;
}

}  // namespace

std::optional<std::string> readWholeFile(const std::filesystem::path& path, std::size_t limit) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throwErrno("open", path);
    }
    std::string text;
    char buffer[65536];
    // Reaching the limit ends the read without an error, so a caller that must notice an oversized
    // file has to ask for more bytes than it accepts.
    while (text.size() < limit) {
        const ssize_t got =
            ::read(file.get(), buffer, std::min(sizeof buffer, limit - text.size()));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno("read", path);
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

void replaceFileDurably(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::path directory = path.parent_path();
    // A bare file name has no parent part, and an empty path cannot be opened for the directory
    // sync below.
    if (directory.empty()) {
        directory = ".";
    }
    // Only the lock holder writes, so one fixed name suffices; one left by a writer that
    // crashed is truncated here.
    const std::filesystem::path temporary = withSuffix(path, ".tmp");
    struct stat existing {};
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    {
        const FileDescriptor file(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660));
        if (file.get() < 0) {
            throwErrno("open", temporary);
        }
        try {
            // The new version keeps the permissions the operator gave the old one.
            if (exists && ::fchmod(file.get(), existing.st_mode & 07777) != 0) {
                throwErrno("fchmod", temporary);
            }
            writeAllTo(file.get(), text, temporary);
            // The contents must be on disk before the rename, or a crash could leave the final
            // name on an incomplete file.
            if (::fsync(file.get()) != 0) {
                throwErrno("fsync", temporary);
            }
        } catch (...) {
            (void)::unlink(temporary.c_str());
            throw;
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        // unlink may overwrite errno, so the rename's error is saved and put back for throwErrno.
        const int error = errno;
        (void)::unlink(temporary.c_str());
        errno = error;
        throwErrno("rename", temporary);
    }
    // The rename itself is durable only once the directory is.
    const FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        throwErrno("open", directory);
    }
    if (::fsync(dir.get()) != 0) {
        throwErrno("fsync", directory);
    }
}

FileWriteLock::FileWriteLock(const std::filesystem::path& path) {
    // The lock needs its own file because the rename swaps the data file: a lock on the replaced
    // one would not stop a writer that opens the new one.
    const std::filesystem::path lock = withSuffix(path, ".lock");
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd_ < 0) {
        throwErrno("open", lock);
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            // A throwing constructor never reaches its destructor, so the descriptor is closed
            // here, with errno carried across the close.
            const int error = errno;
            (void)::close(fd_);
            errno = error;
            throwErrno("flock", lock);
        }
    }
}

// The lock file stays on disk. Deleting it would let a waiter lock the old file while a newcomer
// locks a fresh one.
FileWriteLock::~FileWriteLock() {
    (void)::close(fd_);  // releases the lock
}

}  // namespace hubrik::admin

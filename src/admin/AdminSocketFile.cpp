#include "admin/AdminSocketFile.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace hubrik::admin {

namespace {

std::string errnoText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

AdminSocketError socketError(const std::filesystem::path& path, const std::string& problem) {
    return AdminSocketError("admin socket " + path.string() + ": " + problem);
}

sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof address.sun_path) {
        throw socketError(path, "the path must be 1 to " +
                                    std::to_string(sizeof address.sun_path - 1) + " bytes long");
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

net::Socket newUnixSocket() {
    net::Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.isOpen()) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    return socket;
}

// Removes a socket file that no server answers on; refuses a live one and anything that is
// not a socket. A missing file is fine.
void clearStaleSocket(const std::filesystem::path& path, const sockaddr_un& address) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            return;
        }
        throw socketError(path, "lstat: " + errnoText(errno));
    }
    if (!S_ISSOCK(status.st_mode)) {
        throw socketError(path, "exists and is not a socket; it is left as it is");
    }
    // A non-blocking connect answers at once: refused when nobody listens, done or EAGAIN
    // (a full backlog) when somebody does.
    const net::Socket probe = newUnixSocket();
    if (::connect(probe.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        errno == EAGAIN || errno == EINPROGRESS) {
        throw socketError(path, "another server is listening on it");
    }
    if (errno != ECONNREFUSED) {
        throw socketError(
            path, "cannot tell whether a server listens on it: connect: " + errnoText(errno));
    }
    // Two servers starting at the same instant could both get here; the loser's bind then
    // fails with EADDRINUSE, which is reported, not retried.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw socketError(path, "cannot remove the stale socket: unlink: " + errnoText(errno));
    }
}

}  // namespace

AdminSocketFile::AdminSocketFile(std::filesystem::path path, int backlog) : path_(std::move(path)) {
    const sockaddr_un address = addressOf(path_);
    clearStaleSocket(path_, address);
    listener_ = newUnixSocket();
    if (::bind(listener_.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw socketError(path_, "bind: " + errnoText(errno));
    }
    try {
        struct stat status {};
        if (::lstat(path_.c_str(), &status) != 0) {
            throw socketError(path_, "lstat: " + errnoText(errno));
        }
        bound_ = true;
        device_ = status.st_dev;
        inode_ = status.st_ino;
        // Before listen(): until then nobody can connect, so no one ever sees looser modes.
        if (::chmod(path_.c_str(), 0660) != 0) {
            throw socketError(path_, "chmod: " + errnoText(errno));
        }
        if (::listen(listener_.fd(), backlog) != 0) {
            throw socketError(path_, "listen: " + errnoText(errno));
        }
    } catch (...) {
        remove();  // the destructor does not run for a constructor that throws
        throw;
    }
}

AdminSocketFile::AdminSocketFile(std::filesystem::path path, net::Socket listener)
    : path_(std::move(path)), listener_(std::move(listener)) {
    struct stat status {};
    if (::lstat(path_.c_str(), &status) == 0) {
        bound_ = true;
        device_ = status.st_dev;
        inode_ = status.st_ino;
    }
}

void AdminSocketFile::remove() noexcept {
    listener_.close();
    struct stat status {};
    if (bound_ && ::lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ &&
        status.st_ino == inode_) {
        (void)::unlink(path_.c_str());
    }
    bound_ = false;
}

}  // namespace hubrik::admin

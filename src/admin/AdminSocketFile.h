// File: admin/AdminSocketFile.h
// The admin socket's place in the file system: a listening Unix socket at a path, made mode
// 0660 before anyone can connect; a socket file that a dead server left is replaced, a live
// one and anything that is not a socket are refused and left as they are; and at the end the
// file is removed only if it is still the one made here.
//
// Owner thread only; listener() may be used by any one thread at a time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <stdexcept>

#include "net/Socket.h"

namespace hubrik::admin {

/// The admin socket cannot be opened; what() is a whole sentence naming the path, fit for the
/// console ("admin socket /run/hubrik/admin.sock: another server is listening on it").
class AdminSocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AdminSocketFile {
public:
    /// Binds and listens at `path`, non-blocking. Throws AdminSocketError when the path
    /// cannot be used, std::system_error when a socket cannot be had at all.
    AdminSocketFile(std::filesystem::path path, int backlog);
    /// Takes over `listener`, listening at `path` already (handed over by the process this
    /// one replaced): the file there is taken as the one made here.
    AdminSocketFile(std::filesystem::path path, net::Socket listener);
    ~AdminSocketFile() { remove(); }
    AdminSocketFile(const AdminSocketFile&) = delete;
    AdminSocketFile& operator=(const AdminSocketFile&) = delete;

    [[nodiscard]] const net::Socket& listener() const noexcept { return listener_; }

    /// Closes the listener and removes the file unless another has been put in its place.
    /// Idempotent.
    void remove() noexcept;

private:
    std::filesystem::path path_;
    net::Socket listener_;
    bool bound_ = false;  ///< the file at path_ was made here (until remove())
    dev_t device_ = 0;    ///< which file that was
    ino_t inode_ = 0;
};

}  // namespace hubrik::admin

/*
 * Claims a database file for one handle at a time through two checks made under one mutex: the set
 * of (device, inode) pairs this process holds, then a non-blocking flock on a duplicated
 * descriptor. acquire records the pair only once flock has succeeded, and release takes it out
 * again before closing the duplicate.
 */
#include "storage/file/database_file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

namespace graph::storage {

namespace {

std::mutex heldFilesMutex;                       // guards heldFiles
std::set<std::pair<uint64_t, uint64_t>> heldFiles;  // (device, inode) of every file this process holds

std::runtime_error inUse(const std::string& path) {
    return std::runtime_error("Database file is in use by another process or handle: " + path);
}

}  // namespace

void DatabaseFileLock::acquire(int fd, const std::string& path) {
    if (held()) throw std::logic_error("DatabaseFileLock::acquire called twice");
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::runtime_error("Cannot inspect database file: " + path);
    const auto key = std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));

    std::lock_guard<std::mutex> guard(heldFilesMutex);
    if (heldFiles.contains(key)) throw inUse(path);
    // The duplicate refers to the same open description as fd, so the lock taken through it
    // outlives the caller closing fd.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own == -1) throw std::runtime_error("Cannot lock database file: " + path);
    int rc;
    do {
        rc = ::flock(own, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // close may overwrite errno, so the reason for the refusal is kept first.
        const int err = errno;
        ::close(own);
        if (err == EWOULDBLOCK) throw inUse(path);
        throw std::runtime_error("Cannot lock database file: " + path);
    }
    heldFiles.insert(key);
    fd_ = own;
    device_ = key.first;
    inode_ = key.second;
}

void DatabaseFileLock::release() {
    if (!held()) return;
    {
        std::lock_guard<std::mutex> guard(heldFilesMutex);
        heldFiles.erase({device_, inode_});
    }
    // Closing the last descriptor of the description drops the lock.
    ::close(fd_);
    fd_ = -1;
}

}  // namespace graph::storage

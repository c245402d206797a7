#pragma once

#include <cstdint>
#include <string>

namespace graph::storage {

// One owner per database file. The owner holds an exclusive advisory lock on
// the file's open description (flock), which the kernel drops when the
// process ends however it ends, so a killed owner never leaves the file
// locked. flock already refuses a second description in the same process;
// a process-wide set of the files held (device and inode) refuses it too
// where the lock is emulated per process (network file systems), and names
// the cause the same way. The write-ahead log beside the file is only ever
// opened by the owner, so this lock covers it as well.
class DatabaseFileLock {
public:
    DatabaseFileLock() = default;
    ~DatabaseFileLock() { release(); }
    DatabaseFileLock(const DatabaseFileLock&) = delete;
    DatabaseFileLock& operator=(const DatabaseFileLock&) = delete;

    // Takes the lock on the open descriptor fd of path; the lock keeps its
    // own descriptor. Throws std::runtime_error naming the path when another
    // process or another handle of this process holds the file.
    void acquire(int fd, const std::string& path);
    // Does nothing when nothing is held.
    void release();
    bool held() const { return fd_ != -1; }

private:
    int fd_ = -1;
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
};

}  // namespace graph::storage

/*
 * Names an import's working copy after the importing process and clears away copies whose process
 * has died. The cleanup scans the database's directory, reads the pid back out of each matching
 * file name, and picks a copy when that process is gone and no lock is held on the file. Deletion
 * starts after the scan has ended, and a copy that fails is logged while the others go on.
 */
#include "storage/bulk/import_copies.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "util/logger.hpp"

namespace graph::storage {

namespace {

namespace fs = std::filesystem;

const char* const kCopyMarker = ".import-";

// The pid a copy's name ends in; 0 for a name that is not a copy's.
long copyOwner(const std::string& name, const std::string& prefix) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return 0;
    long pid = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        // The bound is tested before a digit is added, so the result is at most 1000000009 and
        // fits 32 bits. A log name ending in "-42-wal" fails at its second '-' and is not taken
        // for a copy.
        if (c < '0' || c > '9' || pid > 100000000) return 0;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

bool processGone(long pid) {
    if (pid == static_cast<long>(::getpid())) return false;
    // Signal 0 delivers nothing and just probes. EPERM would mean the process exists, so ESRCH
    // alone counts as gone.
    return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

// A copy opened as a database holds its lock, whatever process that is.
bool heldByAnyone(const fs::path& copy) {
    const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) return false;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    const bool held = rc != 0;
    ::close(fd);
    return held;
}

}  // namespace

std::string importCopyPath(const std::string& databasePath, long pid) {
    return databasePath + kCopyMarker + std::to_string(pid);
}

size_t removeAbandonedImportCopies(const std::string& databasePath) {
    const fs::path database(databasePath);
    fs::path directory = database.parent_path();
    if (directory.empty()) directory = ".";
    const std::string prefix = database.filename().string() + kCopyMarker;

    std::vector<fs::path> abandoned;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const long pid = copyOwner(it->path().filename().string(), prefix);
        if (pid > 0 && processGone(pid) && !heldByAnyone(it->path())) abandoned.push_back(it->path());
    }
    if (error) {
        log::Log::warn("Cannot look for copies left by unfinished imports beside {}: {}", databasePath,
                       error.message());
    }
    size_t removed = 0;
    for (const fs::path& copy : abandoned) {
        std::error_code ec;
        // The log goes first: a log left without its copy would match no later scan. A missing log
        // sets no error.
        fs::remove(copy.string() + "-wal", ec);
        if (!ec) fs::remove(copy, ec);
        if (ec) {
            log::Log::warn("Cannot remove {}, left by an import that did not finish: {}", copy.string(),
                           ec.message());
            continue;
        }
        log::Log::info("Removed {}, left by an import that did not finish.", copy.string());
        ++removed;
    }
    return removed;
}

}  // namespace graph::storage

/*
 * Checks that one open storage handle owns its database file exclusively, both within a process
 * and between processes. The tests open a file, try further handles that must be refused with the
 * in-use message, then release the owner by close or by kill and open again. Nodes saved along the
 * way show that data outlives the refusals and the change of owner.
 */
#include "storage/file/database_file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/node.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"
#include "support/temp_dir.hpp"

namespace graph::storage {
namespace {

namespace fs = std::filesystem;

// An empty string stands for a successful open, so one comparison tells apart success, refusal for
// being in use, and other failures.
std::string openError(FileStorage& storage) {
    try {
        storage.open();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::string inUse(const std::string& path) {
    return "Database file is in use by another process or handle: " + path;
}

// The node goes in with id 0 and its id is read back after adding. Saving here puts it on disk
// before the function returns, which the kill test depends on.
int64_t addNode(FileStorage& storage, int64_t label) {
    Node node(0, label);
    storage.getDataManager()->addNode(node);
    storage.save();
    return node.getId();
}

// Every name of the file reaches the same owner: the lock belongs to the
// file, not to the spelling of its path.
TEST(DatabaseFileOwnership, SecondHandleInOneProcessIsRefusedUnderAnyName) {
    test::TempDir dir;
    const std::string path = dir.file("owned.db");
    FileStorage owner(path, 16, OpenMode::CREATE_NEW);
    owner.open();
    const int64_t first = addNode(owner, 1);
    fs::create_hard_link(path, dir.file("hard.db"));
    fs::create_symlink(path, dir.file("soft.db"));

    struct Case {
        std::string path;
        OpenMode mode;
    };
    const std::vector<Case> cases = {
        {path, OpenMode::OPEN_EXISTING},
        {path, OpenMode::OPEN_OR_CREATE},
        {(dir.path() / "." / "owned.db").string(), OpenMode::OPEN_EXISTING},
        {dir.file("hard.db"), OpenMode::OPEN_EXISTING},
        {dir.file("soft.db"), OpenMode::OPEN_OR_CREATE},
    };
    const auto size = fs::file_size(path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FileStorage second(c.path, 16, c.mode);
        // The message carries the path this handle was given, not the one the owner used, so the
        // expected text changes with each case.
        EXPECT_EQ(openError(second), inUse(c.path));
        EXPECT_FALSE(second.isOpen());
    }
    // The refused handles neither wrote nor took anything from the owner.
    EXPECT_EQ(fs::file_size(path), size);
    // The owner must still be able to write and save after five refusals.
    const int64_t second = addNode(owner, 2);
    EXPECT_EQ(owner.getDataManager()->getNode(first).getLabelIds(), std::vector<int64_t>{1});
    owner.close();

    // Closing ends the ownership, and a refused handle may try again.
    FileStorage next(dir.file("hard.db"), 16, OpenMode::OPEN_EXISTING);
    next.open();
    EXPECT_EQ(next.getDataManager()->getNode(second).getLabelIds(), std::vector<int64_t>{2});
    FileStorage again(path, 16, OpenMode::OPEN_EXISTING);
    // Ownership taken through the hard link also blocks the original name. The same refused object
    // is opened again below once the owner has closed.
    EXPECT_EQ(openError(again), inUse(path));
    next.close();
    again.open();
    EXPECT_TRUE(again.isOpen());
}

TEST(DatabaseFileOwnership, FailedOpenLeavesTheFileFree) {
    test::TempDir dir;
    const std::string path = dir.file("short.db");
    {
        // The temporary stream closes at the end of this statement, so the nine bytes are on file
        // before the open below.
        std::ofstream(path) << "too short";
    }
    FileStorage broken(path, 16, OpenMode::OPEN_EXISTING);
    EXPECT_NE(openError(broken), "");
    // A lock left over from the first failed open would turn this second error into the in-use
    // message.
    EXPECT_NE(openError(broken), inUse(path));
    // The failed handle holds nothing: a lock taken directly succeeds.
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_NE(fd, -1);
    DatabaseFileLock lock;
    EXPECT_NO_THROW(lock.acquire(fd, path));
    ::close(fd);
    // The lock still counts as held after the caller closes its own descriptor.
    EXPECT_TRUE(lock.held());
}

// The owner is another process: it holds the file until it dies, and a
// kill leaves nothing locked behind.
TEST(DatabaseFileOwnership, AnotherProcessOwnsTheFileUntilItIsKilled) {
    test::TempDir dir;
    const std::string path = dir.file("shared.db");
    {
        // This handle is closed before the fork, so the child starts without an inherited open
        // storage and must take ownership itself.
        FileStorage created(path, 16, OpenMode::CREATE_NEW);
        created.open();
        created.close();
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        ::close(ready[0]);
        try {
            FileStorage owner(path, 16, OpenMode::OPEN_EXISTING);
            owner.open();
            addNode(owner, 7);
            // The byte is sent only after the node is saved, so once the parent has read it the
            // file is both owned and filled.
            const char ok = 1;
            (void)!::write(ready[1], &ok, 1);
            // The child must never return into the test framework: it waits here for the kill, and
            // on failure leaves through _exit, which skips destructors such as the one of the
            // shared temporary directory.
            for (;;) ::pause();
        } catch (...) {
            ::_exit(3);
        }
    }
    ::close(ready[1]);
    char ok = 0;
    // The read blocks until the child reports. The parent closed its own write end first, so a
    // child that dies early gives end of file and a result of 0 instead of a hang.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1) << "the owner could not open the file";
    ::close(ready[0]);

    for (OpenMode mode : {OpenMode::OPEN_EXISTING, OpenMode::OPEN_OR_CREATE}) {
        FileStorage second(path, 16, mode);
        EXPECT_EQ(openError(second), inUse(path));
    }

    ::kill(pid, SIGKILL);
    int status = 0;
    // Waiting ensures the child is gone before the file is reopened; without it the open could
    // race with the dying owner.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    FileStorage after(path, 16, OpenMode::OPEN_EXISTING);
    after.open();
    EXPECT_EQ(after.getDataManager()->getNode(1).getLabelIds(), std::vector<int64_t>{7});
}

}  // namespace
}  // namespace graph::storage

/*
 * Starts the qav program as a child process and gathers what it prints, through pipes in runShell
 * or through a pseudo-terminal in PtyShell. Both fork and let execShell replace the child.
 * PtyShell has no reader in the background: output_ grows only while waitFor,
 * waitForCookedTerminal or wait is running, so a caller sends keys and then waits for their
 * effect.
 */
#include "shell_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#ifndef QAV_SHELL_PATH
#error "QAV_SHELL_PATH names the qav program under test"
#endif

namespace graph::test {

namespace {

// Runs in the forked child. It leaves with _exit so that exit handlers and buffered output
// inherited from the test program are not run or flushed a second time. The directory changes
// before execv, so a relative program path would be looked up from dir.
[[noreturn]] void execShell(const std::string& dir, const std::vector<std::string>& args) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QAV_SHELL_PATH));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(QAV_SHELL_PATH, argv.data());
    _exit(127);
}

// A signal can interrupt waitpid, hence the loop; the pid must be a child not yet reaped. A
// program ended by signal 9 is reported as 128 + 9 = 137.
int exitStatus(int pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ShellRun runShell(const std::string& dir, const std::vector<std::string>& args, const std::string& input) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The copies on 0, 1 and 2 remain. If the child kept in[1] open, it would hold a writer to
        // its own input and never see the end of it.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        execShell(dir, args);
    }
    // The parent drops the child's ends; with out[1] or err[1] still open here, reading would
    // never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A child that exits without reading its input would otherwise end the test program by
    // SIGPIPE. The setting stays in force for the whole process.
    signal(SIGPIPE, SIG_IGN);
    // The input is small enough for the pipe, so it goes in one piece.
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
    }
    close(in[1]);

    ShellRun run;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        // Both pipes are watched together, so the child cannot block on a full error pipe while
        // only its output is read. Ten seconds without any event end the loop.
        if (poll(fds, 2, 10000) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll ignores negative descriptors, which takes the finished stream out of the
                // next rounds.
                fds[i].fd = -1;
                --open;
            } else {
                sinks[i]->append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    run.exitCode = exitStatus(pid);
    return run;
}

PtyShell::PtyShell(const std::string& dir, const std::vector<std::string>& args, int columns,
                   const std::string& term) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = static_cast<unsigned short>(columns);
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
    termios original{};
    tcgetattr(slave_, &original);
    // Taken before the fork, so the program cannot have changed the modes yet.
    originalLocalFlags_ = original.c_lflag;
    originalInputFlags_ = original.c_iflag;
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        close(master_);
        // Only a session leader without a controlling terminal can acquire one, so setsid has to
        // come before TIOCSCTTY.
        setsid();
        ioctl(slave_, TIOCSCTTY, 0);
        dup2(slave_, 0);
        dup2(slave_, 1);
        dup2(slave_, 2);
        if (slave_ > 2) close(slave_);
        setenv("TERM", term.c_str(), 1);
        execShell(dir, args);
    }
}

PtyShell::~PtyShell() {
    // After wait has reaped the program pid_ is -1, so a number the system may have reused is not
    // killed.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
}

void PtyShell::send(const std::string& bytes) {
    if (write(master_, bytes.data(), bytes.size()) < 0) throw std::runtime_error("write to the terminal failed");
}

void PtyShell::readAvailable(int timeoutMs) {
    pollfd fd{master_, POLLIN, 0};
    if (poll(&fd, 1, timeoutMs) <= 0) return;
    char buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) output_.append(buf, static_cast<size_t>(n));
}

bool PtyShell::waitFor(const std::string& text, size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Searches the collected output and not just the latest read, so a text split over two reads
    // is found.
    while (output_.find(text, from) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        readAvailable(50);
    }
    return true;
}

bool PtyShell::waitForCookedTerminal() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    termios now{};
    while (tcgetattr(slave_, &now) != 0 || (now.c_lflag & ICANON) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Keeps reading meanwhile, so that the program is not held up by unread output.
        readAvailable(1);
    }
    return true;
}

int PtyShell::wait(int seconds) {
    // Drain what is left so that the program never blocks on a full terminal.
    for (int i = 0; i < seconds * 20; ++i) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            // Picks up output written just before the program ended.
            readAvailable(10);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        readAvailable(50);
    }
    return -1;
}

bool PtyShell::settingsRestored() const {
    termios now{};
    if (tcgetattr(slave_, &now) != 0) return false;
    return now.c_lflag == originalLocalFlags_ && now.c_iflag == originalInputFlags_;
}

}  // namespace graph::test

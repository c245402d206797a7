/*
 * Runs a function in a forked child that first gives up root, and returns its text, or the text of
 * its exception, through a pipe. Failed setup or an unclean child exit gives an empty string.
 */
#include "unprivileged.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>

namespace graph::test {

std::string textAsUnprivileged(const std::function<std::string()>& body) {
    int pipe[2];
    if (::pipe(pipe) != 0) return "";
    const pid_t child = ::fork();
    if (child == -1) return "";
    if (child == 0) {
        ::close(pipe[0]);
        constexpr uid_t kNobody = 65534;
        // The user id goes last: once it is dropped, the process may no longer change its groups.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            ::_exit(1);
        }
        std::string text;
        try {
            text = body();
        } catch (const std::exception& e) {
            text = e.what();
        }
        // A write may take only part of the text, so the loop continues from what is done.
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(pipe[1], text.data() + done, text.size() - done);
            if (n <= 0) ::_exit(1);
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string text;
    char buffer[4096];
    // Reads to the end before waiting; a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
}

}  // namespace graph::test

/*
 * Wraps text in a colour sequence and a closing reset if standard output is a terminal, and
 * otherwise returns it unchanged.
 */
#include "shell/ansi.hpp"

#include <unistd.h>

namespace graph::ansi {

namespace {

std::string wrap(const char* code, const std::string& s) {
    if (!colorEnabled()) return s;
    return code + s + "\x1b[0m";
}

}  // namespace

bool colorEnabled() {
    // The static keeps the first answer for the life of the process.
    static const bool enabled = isatty(STDOUT_FILENO) != 0;
    return enabled;
}

std::string boldWhite(const std::string& s) { return wrap("\x1b[1;37m", s); }

std::string dim(const std::string& s) { return wrap("\x1b[90m", s); }

std::string boldRed(const std::string& s) { return wrap("\x1b[1;31m", s); }

}  // namespace graph::ansi

#pragma once

#include <string>

// The shell's colours: escape sequences are added only when standard
// output is a terminal, so redirected output stays plain text.
namespace graph::ansi {

// Whether standard output is a terminal; decided on the first call and kept.
bool colorEnabled();

std::string boldWhite(const std::string& s);
std::string dim(const std::string& s);
std::string boldRed(const std::string& s);

}  // namespace graph::ansi

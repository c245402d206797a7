/*
 * Keeps a bounded list of earlier lines in memory and copies it to and from a plain text file.
 */
#include "shell/typist/history.hpp"

#include <fstream>

namespace typist::core {

void History::add(const std::string& line) {
    if (line.empty() || maxSize == 0) return;
    if (!entries.empty() && entries.back() == line) return;
    // Trims to maxSize - 1 entries so that the push below lands on the limit: with maxSize 3 and 3
    // entries, one is erased.
    if (entries.size() >= maxSize) entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - maxSize + 1));
    entries.push_back(line);
}

void History::setMaxSize(size_t n) {
    maxSize = n;
    if (entries.size() > n) entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - n));
}

bool History::save(const std::string& path) const {
    std::ofstream out(path, std::ios::trunc);
    if (!out) return false;
    for (const auto& entry : entries) out << entry << '\n';
    out.flush();
    return static_cast<bool>(out);
}

bool History::load(const std::string& path) {
    std::ifstream in(path);
    if (!in) return false;
    entries.clear();
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || maxSize == 0) continue;
        // A long file keeps its newest lines: with maxSize 2, lines a, b and c leave b and c.
        if (entries.size() >= maxSize) entries.erase(entries.begin());
        entries.push_back(line);
    }
    return true;
}

}  // namespace typist::core

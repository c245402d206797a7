#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace typist::core {

// Earlier lines, oldest first, at most maxSize of them; no entry is empty.
// File form: one entry per line, each ended by a line feed, oldest first,
// no header and no escaping (an entry holding a line feed reads back as
// several entries).
class History {
public:
    explicit History(size_t maxSize) : maxSize(maxSize) {}

    // Ignores empty lines and a repeat of the newest entry.
    void add(const std::string& line);
    // Drops the oldest entries beyond n.
    void setMaxSize(size_t n);
    size_t getMaxSize() const { return maxSize; }
    const std::vector<std::string>& getEntries() const { return entries; }
    void clear() { entries.clear(); }

    bool save(const std::string& path) const;
    // Replaces the entries with the file's non-empty lines (repeats kept);
    // false, entries untouched, when the file cannot be opened.
    bool load(const std::string& path);

private:
    std::vector<std::string> entries;
    size_t maxSize;
};

}  // namespace typist::core

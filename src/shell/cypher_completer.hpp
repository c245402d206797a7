#pragma once

#include <string>
#include <vector>

namespace graph::cli {

// Tab completion for the REPL. One word list, sorted in byte order without
// duplicates: the grammar's keywords (upper case), the built-in and
// aggregate function names, the procedure names and the shell commands.
// Upper-case keywords therefore come before the lower-case names, and
// COUNT and count are two words.
class CypherCompleter {
public:
    CypherCompleter();

    // Appends, in list order, the line with its last word replaced by each
    // list word that begins with it, case-insensitively. The word runs back
    // from the end of the line to the last blank, tab, "(" or ","; a dot
    // does not end it. An empty word offers nothing. out is not emptied.
    void complete(const std::string& line, std::vector<std::string>& out) const;

    const std::vector<std::string>& getWords() const { return words_; }

private:
    std::vector<std::string> words_;
};

}  // namespace graph::cli

/*
 * Checks the shell's word completion against one completer that all tests here share. Each line
 * goes through complete(), which collects what the completer appends; a candidate is a whole line,
 * made of the untouched text before the last word and a full word in its place. The completer is
 * built on first use, after the procedures the tests name are registered, so a procedure
 * registered later would not be offered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "query/execution/physical_operator.hpp"
#include "query/planner/procedure_registry.hpp"
#include "shell/cypher_completer.hpp"

using graph::cli::CypherCompleter;

namespace {

// The completer reads the procedure registry as it stands when it is made;
// names the build does not register yet are added with a refusing factory.
const CypherCompleter& completer() {
    // The lambda runs once, on the first call, so registration is finished before
    // CypherCompleter() reads the registry and later calls register nothing again.
    static const CypherCompleter c = [] {
        auto& registry = graph::query::planner::ProcedureRegistry::instance();
        for (const char* name : {"dbms.setConfig", "dbms.showStats", "gds.pageRank.stream"}) {
            if (registry.find(name)) continue;
            registry.registerProcedure(
                name, [](const auto&, const auto&) -> std::unique_ptr<graph::query::execution::PhysicalOperator> {
                    throw std::runtime_error("not callable in this test");
                },
                false, false);
        }
        return CypherCompleter();
    }();
    return c;
}

std::vector<std::string> complete(const std::string& line) {
    std::vector<std::string> out;
    completer().complete(line, out);
    return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

}  // namespace

TEST(CypherCompleter, OffersWholeLinesForTheWordUnderTheCursor) {
    struct Case {
        std::string line;
        std::vector<std::string> offered;  // each must be among the candidates
    };
    const Case cases[] = {
        {"mat", {"MATCH"}},
        {"match", {"MATCH"}},
        {"MATCH (n:Person) RET", {"MATCH (n:Person) RETURN"}},
        {"RETURN coll", {"RETURN collect"}},
        {"RETURN COLL", {"RETURN collect"}},
        {"RETURN toUp", {"RETURN toupper"}},
        {"he", {"help"}},
        {"help", {"help"}},
        {"de", {"debug", "DELETE"}},
        {"RETURN x,su", {"RETURN x,sum"}},
        {"RETURN\tabs(ab", {"RETURN\tabs(abs"}},
    };
    for (const auto& c : cases) {
        const auto out = complete(c.line);
        for (const auto& o : c.offered) EXPECT_TRUE(contains(out, o)) << c.line << " -> " << o;
        // A candidate must begin with the line up to and including its last space, tab, '(' or
        // ','. For "RETURN x,su" that is "RETURN x,"; for "mat" nothing is found, npos + 1 wraps
        // to 0 and the prefix is empty.
        for (const auto& o : out) EXPECT_EQ(o.find(c.line.substr(0, c.line.find_last_of(" \t(,") + 1)), 0u) << o;
    }
}

TEST(CypherCompleter, OffersNothingForAnEmptyWordOrAPropertyName) {
    // The first five lines end in an empty word: the empty line itself, then one after a space,
    // '(', ',' and a tab.
    for (const std::string line : {"", "RETURN ", "RETURN count(", "RETURN a,", "MATCH\t", "RETURN n.na", "zzzz"})
        EXPECT_TRUE(complete(line).empty()) << '"' << line << '"';
}

TEST(CypherCompleter, ListsCandidatesInByteOrderKeywordsFirst) {
    // COUNT comes before count because 'C' (0x43) is a smaller byte than 'c' (0x63).
    EXPECT_EQ(complete("RETURN cou"), (std::vector<std::string>{"RETURN COUNT", "RETURN count"}));
    EXPECT_EQ(complete("CALL dbms.s"), (std::vector<std::string>{"CALL dbms.setConfig", "CALL dbms.showStats"}));

    const auto& words = completer().getWords();
    EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
    // Comparing neighbours finds all duplicates only because the list is sorted.
    EXPECT_EQ(std::adjacent_find(words.begin(), words.end()), words.end()) << "no duplicates";
    for (const char* w : {"MATCH", "OPTIONAL", "count", "percentilecont", "stdevp", "gds.pageRank.stream", "exit",
                          "clear"})
        EXPECT_TRUE(contains(words, w)) << w;
    EXPECT_FALSE(contains(words, "INDEX")) << "a keyword token without a literal name adds nothing";
    EXPECT_FALSE(contains(words, "K_MATCH"));
    EXPECT_FALSE(contains(words, "'MATCH'"));
}

TEST(CypherCompleter, AppendsWithoutClearingTheList) {
    std::vector<std::string> out = {"kept"};
    completer().complete("ROLLB", out);
    EXPECT_EQ(out, (std::vector<std::string>{"kept", "ROLLBACK"}));
}

/*
 * Gathers the words once, in the constructor, and completes a line by comparing its last word with
 * each of them. The set used for gathering removes duplicates and sorts, and complete relies on
 * that order for its output.
 */
#include "shell/cypher_completer.hpp"

#include <cctype>
#include <memory>
#include <set>
#include <utility>

#include "cypher/grammar/grammar_keywords.hpp"
#include "query/expressions/expression_utils.hpp"
#include "query/functions/function_registry.hpp"
#include "query/planner/procedure_registry.hpp"
#include "shell/repl.hpp"

namespace graph::cli {

namespace {

std::string upper(const std::string& s) {
    std::string u(s);
    // toupper is undefined for negative values, which a plain char can hold for bytes outside
    // ASCII.
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

void addKeywords(std::set<std::string>& words) {
    for (std::string& keyword : parser::cypher::grammarKeywords()) words.insert(std::move(keyword));
}

}  // namespace

CypherCompleter::CypherCompleter() {
    std::set<std::string> words;
    addKeywords(words);
    for (const auto& name : query::expressions::FunctionRegistry::getInstance().getRegisteredFunctionNames())
        words.insert(name);
    for (const auto& name : query::expressions::ExpressionUtils::getAggregateFunctionNames()) words.insert(name);
    for (const auto& [name, entry] : query::planner::ProcedureRegistry::instance().getProcedures()) words.insert(name);
    for (const auto& name : REPL::getCommandNames()) words.insert(name);
    words_.assign(words.begin(), words.end());
}

void CypherCompleter::complete(const std::string& line, std::vector<std::string>& out) const {
    // For "MATCH (n) RET" the last separator is at 9, so start is 10, head is "MATCH (n) " and
    // typed is "RET"; a list word RETURN then gives "MATCH (n) RETURN".
    const size_t sep = line.find_last_of(" \t(,");
    const size_t start = sep == std::string::npos ? 0 : sep + 1;
    // Holds for an empty line and for one ending in a separator, where an empty prefix would match
    // every word.
    if (start >= line.size()) return;
    const std::string typed = upper(line.substr(start));
    const std::string head = line.substr(0, start);
    for (const auto& word : words_) {
        if (word.size() < typed.size()) continue;
        if (upper(word).compare(0, typed.size(), typed) == 0) out.push_back(head + word);
    }
}

}  // namespace graph::cli

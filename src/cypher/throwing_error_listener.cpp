#include "cypher/throwing_error_listener.hpp"

#include <regex>
#include <stdexcept>

void ThrowingErrorListener::syntaxError(antlr4::Recognizer* /*recognizer*/,
                                        antlr4::Token* /*offendingSymbol*/, size_t line,
                                        size_t charPositionInLine, const std::string& msg,
                                        std::exception_ptr /*e*/) {
    throw std::runtime_error("Syntax Error at line " + std::to_string(line) + ":" +
                             std::to_string(charPositionInLine) + " - " + prettifyErrorMessage(msg));
}

std::string ThrowingErrorListener::prettifyErrorMessage(std::string message) {
    // Compiled once per process; std::regex is safe to read from many threads.
    // Keyword names go before the braces so the listed names are rewritten too.
    static const std::regex endOfInput("<EOF>");
    static const std::regex keyword("\\b(K_|L_)([A-Z_]+)\\b");
    static const std::regex expectedSet("expecting\\s*\\{([^}]+)\\}");
    static const std::regex identifier("\\bID\\b");
    static const std::regex stringLiteral("\\bStringLiteral\\b");

    message = std::regex_replace(message, endOfInput, "end of input");
    message = std::regex_replace(message, keyword, "'$2'");
    message = std::regex_replace(message, expectedSet, "expecting one of: $1");
    message = std::regex_replace(message, identifier, "identifier");
    message = std::regex_replace(message, stringLiteral, "string");
    return message;
}

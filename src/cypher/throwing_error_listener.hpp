#pragma once

#include <exception>
#include <string>

#include "BaseErrorListener.h"

// The one error listener of the query parser's lexer and parser: the first
// error they report ends the parse with std::runtime_error
// "Syntax Error at line <line>:<column> - <cleaned message>" (line from 1,
// column from 0 within the line). There is no recovery and no second message.
class ThrowingErrorListener : public antlr4::BaseErrorListener {
public:
    [[noreturn]] void syntaxError(antlr4::Recognizer* recognizer, antlr4::Token* offendingSymbol,
                                  size_t line, size_t charPositionInLine, const std::string& msg,
                                  std::exception_ptr e) override;

    // The runtime's message with token names made readable: <EOF> as
    // "end of input", K_X and L_X as 'X', a braced expected set as a list,
    // ID as "identifier", StringLiteral as "string". Safe on any thread.
    static std::string prettifyErrorMessage(std::string message);
};

/*
 * Checks how query text is cut into tokens, from the character stream up to the guarded lexer.
 * Most tests call lex(), which runs a stream, a lexer and a recording listener to the end of the
 * text and hands back plain strings, so results do not depend on the lexer's lifetime. Tests about
 * positions or about reusing a lexer pull tokens themselves. The vocabulary tables are walked one
 * after another with a single running number, so the order of their entries is part of what is
 * checked. The guarded lexer is held to the generated one's output, and the last tests load the
 * stream directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BaseErrorListener.h"
#include "CommonTokenStream.h"
#include "CypherLexer.h"
#include "cypher/grammar/case_insensitive_input_stream.hpp"
#include "cypher/grammar/guarded_cypher_lexer.hpp"
#include "grammar_fixture.hpp"

namespace graph::parser::cypher {
namespace {

using test::RecordingListener;

// Lexes text and renders the tokens as "NAME" or "NAME:text", EOF excluded.
struct Lexed {
  // names[i] and texts[i] describe the same token.
  std::vector<std::string> names;
  std::vector<std::string> texts;
  // Has a length of its own: the lexer carries on after an error, so tokens and errors can both be
  // present.
  std::vector<std::string> errors;
};

// The guarded lexer is the default; naming CypherLexer instead runs the same text through the
// generated one, with all else equal.
template <class Lexer = GuardedCypherLexer>
Lexed lex(const std::string& text) {
  // Declared before the lexer, which keeps a pointer to it, so that it is destroyed after it.
  CaseInsensitiveInputStream input(text);
  Lexer lexer(&input);
  RecordingListener listener;
  // Takes off the runtime's default listener, which would print each expected error to the
  // console.
  lexer.removeErrorListeners();
  lexer.addErrorListener(&listener);
  Lexed out;
  // Skipped text such as blanks and comments never comes out of nextToken, so it leaves no entry.
  // Each token is released when the next replaces it, which is why its name and text are copied in
  // the loop.
  for (auto token = lexer.nextToken(); token->getType() != antlr4::Token::EOF;
       token = lexer.nextToken()) {
    out.names.push_back(lexer.getVocabulary().getSymbolicName(token->getType()));
    out.texts.push_back(token->getText());
  }
  out.errors = listener.errors;
  return out;
}

// Gives the empty string for no parts, which is what the rows for fully skipped text expect.
std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) {
    if (!s.empty()) s += ' ';
    s += p;
  }
  return s;
}

// The keyword words in token-type order, 1 to 92.
const std::vector<std::string> KEYWORDS = {
    "CALL", "YIELD", "CREATE", "DELETE", "DETACH", "EXISTS", "LIMIT", "MATCH", "MERGE",
    "OPTIONAL", "ORDER", "BY", "SKIP", "ASCENDING", "ASC", "DESCENDING", "DESC", "REMOVE",
    "RETURN", "SET", "WHERE", "WITH", "UNION", "UNWIND", "AND", "AS", "CONTAINS", "DISTINCT",
    "ENDS", "IN", "IS", "NOT", "OR", "STARTS", "XOR", "BETWEEN", "FALSE", "TRUE", "NULL",
    "CASE", "WHEN", "THEN", "ELSE", "END", "COUNT", "FILTER", "EXTRACT", "ANY", "NONE",
    "SINGLE", "ALL", "REDUCE", "SHORTESTPATH", "ALLSHORTESTPATHS", "INDEX", "ON", "SHOW",
    "DROP", "IF", "FOR", "CONSTRAINT", "DO", "REQUIRE", "UNIQUE", "MANDATORY", "SCALAR", "OF",
    "ADD", "BEGIN", "COMMIT", "ROLLBACK", "TRANSACTION", "KEY", "NODE", "BOOLEAN", "INTEGER",
    "FLOAT", "STRING", "LIST", "MAP", "VECTOR", "OPTIONS", "FOREACH", "LOAD", "CSV", "HEADERS",
    "FROM", "FIELDTERMINATOR", "TRANSACTIONS", "ROWS", "EXPLAIN", "PROFILE"};

// Operators and punctuation, 93 to 118: symbolic name and fixed text.
const std::vector<std::pair<std::string, std::string>> OPERATORS = {
    {"REGEX_MATCH", "=~"}, {"EQ", "="},       {"NEQ", "<>"},      {"LT", "<"},
    {"GT", ">"},           {"LTE", "<="},     {"GTE", ">="},      {"PLUS", "+"},
    {"MINUS", "-"},        {"MULTIPLY", "*"}, {"DIVIDE", "/"},    {"MODULO", "%"},
    {"POWER", "^"},        {"LPAREN", "("},   {"RPAREN", ")"},    {"LBRACE", "{"},
    {"RBRACE", "}"},       {"LBRACK", "["},   {"RBRACK", "]"},    {"COMMA", ","},
    {"DOT", "."},          {"COLON", ":"},    {"PIPE", "|"},      {"DOLLAR", "$"},
    {"RANGE", ".."},       {"SEMI", ";"}};

// These take types 119 to 127. Their text varies, so they have no literal name. EscapeSequence is
// absent because it is a rule used inside strings and has no token type.
const std::vector<std::string> LITERAL_TOKENS = {
    "HexInteger", "OctalInteger", "DecimalInteger", "DoubleLiteral", "ID",
    "StringLiteral", "WS", "COMMENT", "LINE_COMMENT"};

// Walks the three tables with one counter: 92 keywords, 26 operators and 9 other tokens make 127
// types, starting at 1. An entry added, dropped or moved shifts the number of all that follow, so
// the tables must change together with the grammar.
TEST(CypherVocabulary, NumbersEveryTokenTypeAndNamesIt) {
  CaseInsensitiveInputStream input;
  CypherLexer lexer(&input);
  const auto& v = lexer.getVocabulary();
  ASSERT_EQ(KEYWORDS.size(), 92u);
  EXPECT_EQ(v.getMaxTokenType(), 127u);
  size_t type = 1;
  for (const auto& word : KEYWORDS) {
    EXPECT_EQ(v.getSymbolicName(type), "K_" + word) << type;
    // INDEX has no literal name because its token has more than one spelling: "indexes" is K_INDEX
    // too.
    EXPECT_EQ(v.getLiteralName(type), word == "INDEX" ? "" : "'" + word + "'") << type;
    ++type;
  }
  for (const auto& [name, text] : OPERATORS) {
    EXPECT_EQ(v.getSymbolicName(type), name) << type;
    EXPECT_EQ(v.getLiteralName(type), "'" + text + "'") << type;
    ++type;
  }
  for (const auto& name : LITERAL_TOKENS) {
    EXPECT_EQ(v.getSymbolicName(type), name) << type;
    EXPECT_EQ(v.getLiteralName(type), "") << type;
    ++type;
  }
  // The counter ends one past the last type, which shows the tables cover the whole range.
  EXPECT_EQ(type, 128u);
  // Type 0 is the runtime's invalid type and has no name.
  EXPECT_EQ(v.getLiteralName(0), "");
  EXPECT_EQ(v.getSymbolicName(0), "");
  // Display names used in messages: literal where there is one.
  EXPECT_EQ(v.getDisplayName(CypherLexer::K_MATCH), "'MATCH'");
  // Without a literal, the display name falls back to the symbolic one.
  EXPECT_EQ(v.getDisplayName(CypherLexer::K_INDEX), "K_INDEX");
  EXPECT_EQ(v.getDisplayName(CypherLexer::ID), "ID");
  EXPECT_EQ(CypherLexer::K_INDEX, 55u);
  EXPECT_EQ(CypherLexer::K_MATCH, 8u);
}

TEST(CypherVocabulary, LexerDescribesItsRulesChannelsAndMode) {
  CaseInsensitiveInputStream input;
  CypherLexer lexer(&input);
  const auto& rules = lexer.getRuleNames();
  // One more than the 127 token types, owing to EscapeSequence at index 124. Rule indexes start at
  // 0 and types at 1, so ID is rule 122 but type 123; past EscapeSequence the two agree, as for
  // WS, which is 125 in both.
  ASSERT_EQ(rules.size(), 128u);
  EXPECT_EQ(rules[0], "K_CALL");
  EXPECT_EQ(rules[122], "ID");
  EXPECT_EQ(rules[123], "StringLiteral");
  EXPECT_EQ(rules[124], "EscapeSequence");
  EXPECT_EQ(rules[125], "WS");
  EXPECT_EQ(rules[127], "LINE_COMMENT");
  EXPECT_EQ(lexer.getGrammarFileName(), "CypherLexer.g4");
  EXPECT_EQ(lexer.getChannelNames(), (std::vector<std::string>{"DEFAULT_TOKEN_CHANNEL", "HIDDEN"}));
  EXPECT_EQ(lexer.getModeNames(), std::vector<std::string>{"DEFAULT_MODE"});
}

// Holds a text and the symbolic names expected from it, joined by single spaces.
struct TokenCase {
  const char* text;
  const char* tokens;
};

class LexerTokens : public ::testing::TestWithParam<TokenCase> {};

TEST_P(LexerTokens, SplitsTextIntoTokens) {
  const auto& c = GetParam();
  const Lexed out = lex(c.text);
  // front() would be undefined on an empty list, but the message is evaluated only when the check
  // fails, and then there is an error.
  EXPECT_TRUE(out.errors.empty()) << c.text << ": " << out.errors.front();
  EXPECT_EQ(joined(out.names), c.tokens) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LexerTokens,
    ::testing::Values(
        // Keywords in any case; longer words are names.
        TokenCase{"MATCH match mAtCh", "K_MATCH K_MATCH K_MATCH"},
        TokenCase{"INDEX indexes Indexes", "K_INDEX K_INDEX K_INDEX"},
        TokenCase{"matches _x1 match1", "ID ID ID"},
        TokenCase{"1a", "DecimalInteger ID"},
        // Numbers.
        TokenCase{"123 0777", "DecimalInteger DecimalInteger"},
        TokenCase{"1.5 .5 1e3 1E+3 2.5e-10 .5e3",
                  "DoubleLiteral DoubleLiteral DoubleLiteral DoubleLiteral DoubleLiteral "
                  "DoubleLiteral"},
        TokenCase{"0x1F 0XaB", "HexInteger HexInteger"},
        TokenCase{"0o17 0O17", "OctalInteger OctalInteger"},
        TokenCase{"0x", "DecimalInteger ID"},
        TokenCase{"0o8", "DecimalInteger ID"},
        TokenCase{"1e", "DecimalInteger ID"},
        TokenCase{"1..3", "DecimalInteger RANGE DecimalInteger"},
        TokenCase{"*1..3", "MULTIPLY DecimalInteger RANGE DecimalInteger"},
        TokenCase{"1.5.3", "DoubleLiteral DoubleLiteral"},
        TokenCase{"a.b", "ID DOT ID"},
        TokenCase{"a.5", "ID DoubleLiteral"},
        TokenCase{"$x $1", "DOLLAR ID DOLLAR DecimalInteger"},
        // Operators: arrows are built by the parser.
        TokenCase{"-->", "MINUS MINUS GT"},
        TokenCase{"<--", "LT MINUS MINUS"},
        TokenCase{"<> <= >= =~ +=", "NEQ LTE GTE REGEX_MATCH PLUS EQ"},
        TokenCase{"::", "COLON COLON"},
        // Names and strings.
        TokenCase{"`a b\nc` ``", "ID ID"},
        TokenCase{"'say \"hi\"' \"it's\"", "StringLiteral StringLiteral"},
        TokenCase{"'\\u00e9 \\N \\t \\\\ \\''", "StringLiteral"},
        // Skipped text.
        TokenCase{"/* a\n b */ // rest", ""},
        TokenCase{" \t\r\n\f", ""},
        TokenCase{"/* a /* b */ c */", "ID MULTIPLY DIVIDE"},
        TokenCase{"x // comment\ny", "ID ID"},
        TokenCase{"/* never closed", "DIVIDE MULTIPLY ID ID"},
        TokenCase{"/*/", "DIVIDE MULTIPLY DIVIDE"},
        TokenCase{"/**/ /* x */ /*", "DIVIDE MULTIPLY"}));

TEST(CypherLexer, TokenTextKeepsTheQuerySpelling) {
  const Lexed out = lex("mAtCh `Back Quoted` 'Str\\n' 0XaB caf\xC3\xA9");
  // Stops the test before texts[0] to texts[4] are read if the count is off.
  ASSERT_EQ(out.texts.size(), 5u);
  EXPECT_EQ(out.texts[0], "mAtCh");
  EXPECT_EQ(out.texts[1], "`Back Quoted`");
  EXPECT_EQ(out.texts[2], "'Str\\n'");
  EXPECT_EQ(out.texts[3], "0XaB");
  // A non-ASCII letter outside a string is no identifier character.
  EXPECT_EQ(out.texts[4], "caf");
  ASSERT_EQ(out.errors.size(), 1u);
  // Columns start at 0: the pieces before caf take 33 characters with their blanks, so the
  // accented letter is at 36.
  EXPECT_EQ(out.errors[0], "1:36 token recognition error at: '\xC3\xA9'");
}

// The same letter that is an error outside quotes passes inside a string, and in a comment it
// vanishes without a report.
TEST(CypherLexer, NonAsciiTextSurvivesInStringsNamesAndComments) {
  const Lexed out = lex("'caf\xC3\xA9 \xF0\x9F\x98\x80' `\xE2\x82\xAC` /* \xC3\xA9 */");
  EXPECT_TRUE(out.errors.empty());
  ASSERT_EQ(out.texts.size(), 2u);
  EXPECT_EQ(out.texts[0], "'caf\xC3\xA9 \xF0\x9F\x98\x80'");
  EXPECT_EQ(out.texts[1], "`\xE2\x82\xAC`");
}

TEST(CypherLexer, ReportsTextNoTokenMatches) {
  struct Case {
    const char* text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"!", "1:0 token recognition error at: '!'"},
      {"a ~", "1:2 token recognition error at: '~'"},
      {"= ~", "1:2 token recognition error at: '~'"},
      {"#", "1:0 token recognition error at: '#'"},
      {"\v", "1:0 token recognition error at: '\v'"},
      {"x\n  'a\\db'", "2:2 token recognition error at: ''a\\d'"},
      {"'\\u12'", "1:0 token recognition error at: ''\\u12''"},
      {"'open", "1:0 token recognition error at: ''open'"},
      {"'line\nbreak'", "1:0 token recognition error at: ''line\\n'"},
      {"`open", "1:0 token recognition error at: '`open'"},
  };
  for (const auto& c : cases) {
    const Lexed out = lex(c.text);
    ASSERT_FALSE(out.errors.empty()) << c.text;
    // Only the first report is compared, since lexing goes on behind it and may report more.
    EXPECT_EQ(out.errors.front(), c.error) << c.text;
  }
}

// The shortcut for unterminated comments must not change a single token.
TEST(GuardedCypherLexer, YieldsTheSameTokensAsTheGeneratedLexer) {
  // The texts mix closed and unclosed comments, and openers inside strings and line comments,
  // which must not count as comment openers. In the one with two quoted parts, the second quote
  // lies inside a comment that closes right after it, so the last quote is left open and gives an
  // error both lexers must report alike.
  const std::vector<std::string> texts = {
      "/* a /* b", "x /* y */ z /* w", "/*/*/*", "/* */ /*", "RETURN 1 /* 2 /* 3 */ 4 /* 5",
      "'/*' /* '*/'", "a/*b", "/*\n/*\n*/ q /*", "//x\n/*", "/**", "/*/", "*/ /*"};
  for (const auto& text : texts) {
    const Lexed guarded = lex<GuardedCypherLexer>(text);
    const Lexed plain = lex<CypherLexer>(text);
    EXPECT_EQ(guarded.names, plain.names) << text;
    EXPECT_EQ(guarded.texts, plain.texts) << text;
    EXPECT_EQ(guarded.errors, plain.errors) << text;
  }
}

// Every unterminated opener used to rescan the rest of the text: with 40,000
// of them that is billions of steps. The guarded lexer answers each at once.
TEST(GuardedCypherLexer, UnterminatedCommentOpenersDoNotRescanTheText) {
  // The text is 120,000 characters long. Each opener yields a slash and a star and the blanks are
  // skipped, hence 80,000 tokens.
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "/* ";
  const Lexed out = lex(text);
  EXPECT_EQ(out.names.size(), 80000u);
  EXPECT_EQ(out.names.front(), "DIVIDE");
  EXPECT_EQ(out.names.back(), "MULTIPLY");
}

// Reads tokens one by one, since lex() keeps no positions. Lines count from 1 and columns from 0,
// while the start index counts over the whole text: a, the line break and two blanks come before
// the slash, so it is 4.
TEST(GuardedCypherLexer, TokensKeepLinesAndColumnsAfterTheShortcut) {
  CaseInsensitiveInputStream input("a\n  /* b");
  GuardedCypherLexer lexer(&input);
  auto a = lexer.nextToken();
  auto slash = lexer.nextToken();
  auto star = lexer.nextToken();
  auto b = lexer.nextToken();
  EXPECT_EQ(slash->getType(), CypherLexer::DIVIDE);
  EXPECT_EQ(slash->getText(), "/");
  EXPECT_EQ(slash->getLine(), 2u);
  EXPECT_EQ(slash->getCharPositionInLine(), 2u);
  EXPECT_EQ(slash->getStartIndex(), 4u);
  // Start and stop are equal because the token is a single character; the star behind it must be
  // left for the next token.
  EXPECT_EQ(slash->getStopIndex(), 4u);
  EXPECT_EQ(star->getType(), CypherLexer::MULTIPLY);
  EXPECT_EQ(star->getCharPositionInLine(), 3u);
  EXPECT_EQ(b->getText(), "b");
  EXPECT_EQ(b->getCharPositionInLine(), 5u);
}

// The first text has an opener without a closer. If the lexer carried that finding over, the
// closed comment in the second text would come out as a slash and a star instead of being skipped.
TEST(GuardedCypherLexer, StartsAfreshOnANewInput) {
  CaseInsensitiveInputStream input("/* x");
  GuardedCypherLexer lexer(&input);
  EXPECT_EQ(lexer.nextToken()->getType(), CypherLexer::DIVIDE);
  input.load("/* x */ y");
  // The stream object is the same as before and only its text was replaced, so the lexer has to be
  // told to start over.
  lexer.setInputStream(&input);
  auto token = lexer.nextToken();
  EXPECT_EQ(token->getType(), CypherLexer::ID);
  EXPECT_EQ(token->getText(), "y");
}

// LA looks ahead counting from 1 and gives EOF behind the last character, while getText takes
// indexes from 0 with both ends included. Size counts code points: four bytes make three here.
TEST(CaseInsensitiveInputStream, ShowsUpperCaseButKeepsText) {
  CaseInsensitiveInputStream input("aZ\xC3\xA9");
  EXPECT_EQ(input.size(), 3u);
  EXPECT_EQ(input.LA(1), static_cast<size_t>('A'));
  EXPECT_EQ(input.LA(2), static_cast<size_t>('Z'));
  EXPECT_EQ(input.LA(3), 0xE9u);  // only ASCII letters change
  EXPECT_EQ(input.LA(4), static_cast<size_t>(antlr4::IntStream::EOF));
  EXPECT_EQ(input.getText(antlr4::misc::Interval(size_t{0}, size_t{2})), "aZ\xC3\xA9");
  // An interval that ends before it starts is empty, and one that reaches past the end is cut
  // there.
  EXPECT_EQ(input.getText(antlr4::misc::Interval(size_t{1}, size_t{0})), "");
  EXPECT_EQ(input.getText(antlr4::misc::Interval(size_t{2}, size_t{99})), "\xC3\xA9");
}

// The mark's three bytes do not count as a character, so index 0 is the R.
TEST(CaseInsensitiveInputStream, DropsAByteOrderMark) {
  CaseInsensitiveInputStream input("\xEF\xBB\xBFRETURN");
  EXPECT_EQ(input.size(), 6u);
  EXPECT_EQ(input.getText(antlr4::misc::Interval(size_t{0}, size_t{5})), "RETURN");
}

TEST(CaseInsensitiveInputStream, RejectsTextThatIsNotUtf8) {
  const std::vector<std::string> bad = {
      "\x80",                  // continuation byte alone
      "a\xC3",                 // truncated sequence
      "\xC3(",                 // bad continuation
      "\xC0\xAF",              // overlong slash
      "\xE0\x80\xAF",          // overlong, three bytes
      "\xED\xA0\x80",          // surrogate
      "\xF4\x90\x80\x80",      // above U+10FFFF
      "\xF8\x88\x80\x80\x80",  // five-byte form
      "\xFF"};
  for (const auto& text : bad) {
    // A new stream for each text, so that the size of 8 checked at the end can only come from
    // "RETURN 1" surviving this one failed load.
    CaseInsensitiveInputStream input("RETURN 1");
    try {
      input.load(text);
      // Reached only if load did not throw. PrintToString makes the raw bytes readable in the
      // report.
      ADD_FAILURE() << "accepted " << ::testing::PrintToString(text);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "UTF-8 string contains an illegal byte sequence");
    }
    // A rejected text leaves the previous one in place.
    EXPECT_EQ(input.size(), 8u);
  }
}

// Uses the smallest code point of each longer form, U+0080, U+0800 and U+10000, and the highest
// one allowed, U+10FFFF. The 14 bytes count as 5 characters, and reading them back must give the
// same bytes.
TEST(CaseInsensitiveInputStream, AcceptsEveryUtf8Length) {
  CaseInsensitiveInputStream input("a\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
  ASSERT_EQ(input.size(), 5u);
  EXPECT_EQ(input.LA(2), 0x80u);
  EXPECT_EQ(input.LA(3), 0x800u);
  EXPECT_EQ(input.LA(4), 0x10000u);
  EXPECT_EQ(input.LA(5), 0x10FFFFu);
  EXPECT_EQ(input.getText(antlr4::misc::Interval(size_t{0}, size_t{4})),
            "a\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
}

}  // namespace
}  // namespace graph::parser::cypher

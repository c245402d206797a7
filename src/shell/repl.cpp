#include "shell/repl.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "database/database.hpp"
#include "database/transaction.hpp"
#include "query/cancel_source.hpp"
#include "query/query_engine.hpp"
#include "shell/ansi.hpp"
#include "shell/cypher_completer.hpp"
#include "shell/result_printer.hpp"
#include "shell/typist/session.hpp"
#include "storage/file_storage.hpp"
#include "storage/graph/data_manager.hpp"

namespace graph {

extern const char* const kRuntimeVersion;

namespace {

const std::string& primaryPrompt() {
    static const std::string prompt = "\x1b[38;5;105;1m>\x1b[0m ";
    return prompt;
}

const std::string& continuationPrompt() {
    static const std::string prompt = "\x1b[38;5;105;1m     \xC2\xB7\xC2\xB7\xC2\xB7\x1b[0m ";
    return prompt;
}

bool endsWithSemicolon(const std::string& trimmed) { return !trimmed.empty() && trimmed.back() == ';'; }

// A trimmed line that is a shell command by itself, with or without its
// semicolon: it runs at once, wherever the lines come from, instead of
// waiting to be joined with the next statement.
bool isCommandLine(std::string t) {
    if (endsWithSemicolon(t)) {
        t.pop_back();
        t = trim(t);
    }
    if (t == "help" || t == "save" || t == "clear" || t == "debug") return true;
    return t.size() > 5 && t.compare(0, 5, "debug") == 0 && (t[5] == ' ' || t[5] == '\t');
}

std::string colored(const char* code, const std::string& s) {
    return ansi::colorEnabled() ? code + s + "\x1b[0m" : s;
}

std::string leftAligned(const std::string& s, size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string repeated(const char* piece, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += piece;
    return s;
}

// The shell runs every statement on its own, outside any transaction, and
// the engine cannot undo what already ran; so these three would only
// pretend to group statements.
bool isTransactionControl(const std::string& text) {
    const std::string t = trim(text);
    size_t end = 0;
    while (end < t.size() && std::isalpha(static_cast<unsigned char>(t[end]))) ++end;
    std::string word = t.substr(0, end);
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return word == "BEGIN" || word == "COMMIT" || word == "ROLLBACK";
}

void reportError(const std::string& message) { std::cerr << ansi::boldRed("Error: " + message) << "\n"; }

// Ctrl-C while a statement runs (the terminal is cooked then) reaches the
// shell as a signal: it cancels the statement, whose failure rolls its
// transaction back, and the prompt comes back. Work the guard does not
// reach (building an index) cannot be cancelled, so a third press while one
// statement still runs quits at once. At a cooked prompt (a terminal without
// raw mode) a press marks the statement being typed to be dropped; in raw
// mode Ctrl-C is a key the line editor reports. The handler only touches
// lock-free atomics.
std::atomic<query::CancelSource*> interruptTarget{nullptr};  // set while an InterruptGuard is held
std::atomic<bool> statementRunning{false};
std::atomic<int> statementPresses{0};
std::atomic<bool> promptInterrupted{false};
static_assert(std::atomic<query::CancelSource*>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free);

void onInterrupt(int) {
    if (!statementRunning.load()) {
        promptInterrupted.store(true);
        return;
    }
    if (query::CancelSource* target = interruptTarget.load()) target->cancel();
    if (statementPresses.fetch_add(1) + 1 >= 3) {
        signal(SIGINT, SIG_DFL);
        raise(SIGINT);
    }
}

// Holds the handler for one interactive loop.
class InterruptGuard {
public:
    explicit InterruptGuard(query::CancelSource& target) {
        interruptTarget = &target;
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;  // the engine's own reads and writes go on
        installed_ = sigaction(SIGINT, &action, &previous_) == 0;
    }
    ~InterruptGuard() {
        if (installed_) sigaction(SIGINT, &previous_, nullptr);
        interruptTarget = nullptr;
    }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    struct sigaction previous_ {};
    bool installed_ = false;
};

// Marks the time a statement runs, for onInterrupt.
class RunningStatement {
public:
    RunningStatement() {
        statementPresses = 0;
        statementRunning = true;
    }
    ~RunningStatement() { statementRunning = false; }
    RunningStatement(const RunningStatement&) = delete;
    RunningStatement& operator=(const RunningStatement&) = delete;
};

}  // namespace

std::string trim(const std::string& s) {
    const char* blanks = " \t\n\r";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const size_t last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

bool isDebuggerAttached() { return false; }

REPL::REPL(Database& database) : database_(database), debugHandler_(database) {}

const std::vector<std::string>& REPL::getCommandNames() {
    static const std::vector<std::string> names = {"help", "save", "clear", "exit", "debug"};
    return names;
}

bool REPL::run() const {
    if (isDebuggerAttached() || !isatty(STDIN_FILENO)) return runBasic();

    typist::Session session(100);
    const cli::CypherCompleter completer;
    session.setCompletionCallback(
        [&completer](const std::string& line, std::vector<std::string>& out) { completer.complete(line, out); });
    printBanner(false);

    // Commands run on the cooked terminal; see onInterrupt.
    const InterruptGuard interrupt(database_.getCancelSource());
    std::string buffer;
    const auto submit = [&] {
        session.addHistory(buffer);
        echoMultilineBuffer(buffer);
        handleCommand(buffer);
        buffer.clear();
    };
    for (;;) {
        promptInterrupted = false;
        const auto line = session.readLine(buffer.empty() ? primaryPrompt() : continuationPrompt());
        if (!line) {
            // Ctrl-C drops what was typed and asks again; end of input leaves.
            if (!session.interrupted()) break;
            buffer.clear();
            continue;
        }
        // Without raw mode the terminal itself dropped the line typed when
        // Ctrl-C came; the statement's earlier lines go as well.
        if (promptInterrupted.exchange(false)) buffer.clear();
        const std::string t = trim(*line);
        if (t == "exit") break;
        if (t.empty()) {
            if (!buffer.empty()) submit();
            continue;
        }
        if (!buffer.empty()) {
            buffer += "\n";
        } else if (isCommandLine(t)) {
            session.addHistory(t);
            handleCommand(t);
            continue;
        }
        buffer += *line;
        if (endsWithSemicolon(t)) submit();
    }
    return true;
}

bool REPL::runBasic() const {
    printBanner(true);
    bool ok = true;
    std::string buffer;
    for (;;) {
        std::cout << (buffer.empty() ? "> " : "     -> ") << std::flush;
        std::string line;
        if (!std::getline(std::cin, line)) break;
        const std::string t = trim(line);
        if (t == "exit") return ok;
        if (buffer.empty() && isCommandLine(t)) {
            ok = handleCommand(t) && ok;
            continue;
        }
        if (!buffer.empty()) buffer += "\n";
        buffer += line;
        if (endsWithSemicolon(t) || (t.empty() && !buffer.empty())) {
            ok = handleCommand(buffer) && ok;
            buffer.clear();
        }
    }
    // Input that ends inside a statement still runs it, as a script's does.
    if (!trim(buffer).empty()) ok = handleCommand(buffer) && ok;
    return ok;
}

bool REPL::runScript(const std::string& path) const {
    std::ifstream in(path);
    if (!in) {
        std::cerr << "Error: Could not open file " << path << "\n";
        return false;
    }
    std::cout << "Executing script: " << path << "\n";
    bool ok = true;
    std::string buffer;
    int counter = 0;
    std::string line;
    while (std::getline(in, line)) {
        const std::string t = trim(line);
        if (t.empty() || (t.size() >= 2 && t.compare(0, 2, "//") == 0)) continue;
        if (t == "exit" && buffer.empty()) break;
        if (!buffer.empty()) buffer += "\n";
        buffer += line;
        if (endsWithSemicolon(trim(buffer)) || (buffer == line && isCommandLine(t))) {
            ++counter;
            std::cout << ansi::dim("[stmt " + std::to_string(counter) + "]") << "\n";
            ok = handleCommand(buffer) && ok;
            buffer.clear();
        }
    }
    // A file that opens but cannot be read (a directory, an I/O error) is
    // not an empty script.
    if (in.bad()) {
        std::cerr << "Error: Could not read file " << path << "\n";
        return false;
    }
    if (!trim(buffer).empty()) {
        std::cout << ansi::dim("[stmt " + std::to_string(counter + 1) + "] (Implicit EOF)") << "\n";
        ok = handleCommand(buffer) && ok;
    }
    return ok;
}

bool REPL::handleCommand(const std::string& text) const {
    std::string command = trim(text);
    if (endsWithSemicolon(command)) {
        command.pop_back();
        command = trim(command);
    }
    if (command == "help") {
        printHelp();
        return true;
    }
    if (command == "save") {
        const auto storage = database_.getStorage();
        if (!storage) {
            std::cerr << ansi::boldRed("Error: Storage not accessible.") << "\n";
            return false;
        }
        storage->flush();
        std::cout << colored("\x1b[32m", "Database flushed to disk.") << "\n";
        return true;
    }
    if (command == "clear") {
        std::cout << "\x1b[2J\x1b[H" << std::flush;
        return true;
    }
    if (command.size() >= 5 && command.compare(0, 5, "debug") == 0) {
        debugHandler_.handle(command);
        return true;
    }
    return runStatement(text);
}

bool REPL::runStatement(const std::string& text) const {
    const RunningStatement running;
    try {
        if (isTransactionControl(text))
            throw std::runtime_error(
                "The shell applies each statement as it runs; BEGIN, COMMIT and ROLLBACK are not available here.");
        const auto start = std::chrono::steady_clock::now();
        const auto engine = database_.getQueryEngine();
        if (!engine) throw std::runtime_error("The database is not open.");
        // A statement applies whole or not at all: a failure part way rolls
        // back the writes it made before (a node created before its
        // properties broke a constraint). One whose plan changes nothing
        // runs read-only, so it writes no log record and waits for no sync.
        query::QueryPlan plan = engine->buildPlan(text, query::Language::Cypher);
        const bool readOnly = !plan.mutatesData && !plan.mutatesSchema;
        // A plan row is read for the whole of its text.
        std::vector<std::string> whole;
        const query::logical::LogicalOperator* tree = plan.tree();
        if (tree && tree->getType() == query::logical::LogicalOpType::Explain) whole = {"operator", "details"};
        if (tree && tree->getType() == query::logical::LogicalOpType::Profile) whole = {"phase"};
        Transaction txn = readOnly ? database_.beginReadOnlyTransaction() : database_.beginTransaction();
        query::QueryContext context;
        if (readOnly) context.transactionMode = 2;
        const query::QueryResult result = engine->executePlan(std::move(plan), context);
        txn.commit();
        const auto elapsed = std::chrono::steady_clock::now() - start;

        TokenResolver resolver;
        if (const auto storage = database_.getStorage()) {
            std::shared_ptr<storage::DataManager> dataManager = storage->getDataManager();
            resolver = [dataManager](int64_t id) { return dataManager->resolveTokenName(id); };
        }
        printResult(result, resolver, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(),
                    std::cout, whole);
        return true;
    } catch (const std::exception& e) {
        // The terminal echoed the press as "^C" where the cursor stood.
        if (statementPresses.load() > 0) std::cerr << "\n";
        reportError(e.what());
        return false;
    }
}

void REPL::printBanner(bool basic) const {
    const std::string& path = database_.getPath();
    if (basic) {
        std::cout << " Graph Database v" << kRuntimeVersion << " (Basic Mode)\n"
                  << "Connected to: " << path << "\n"
                  << "Type 'exit' to quit.\n";
        return;
    }
    std::cout << colored("\x1b[38;5;105;1m", " Graph Database") << " v" << kRuntimeVersion << "\n"
              << ansi::dim("Connected to: " + path) << "\n"
              << "Type " << colored("\x1b[1m", "help") << " for commands, " << colored("\x1b[1m", "exit")
              << " to quit.\n";
}

void REPL::printHelp() const {
    const std::string bar = ansi::dim("\xE2\x94\x82");  // │
    const char* dash = "\xE2\x94\x80";                    // ─
    const auto divider = [&](const char* left, const char* middle, const char* right) {
        return ansi::dim(left) + ansi::dim(repeated(dash, 12)) + ansi::dim(middle) + ansi::dim(repeated(dash, 30)) +
               ansi::dim(right) + "\n";
    };
    const auto row = [&](const std::string& command, const std::string& description) {
        return bar + colored("\x1b[1;37m", " " + leftAligned(command, 11)) + bar + " " + leftAligned(description, 29) +
               bar + "\n";
    };
    std::ostringstream out;
    out << ansi::dim("\xE2\x94\x8C") << ansi::dim(repeated(dash, 43)) << ansi::dim("\xE2\x94\x90") << "\n";
    out << bar << ansi::boldWhite(" " + leftAligned("Commands", 42)) << bar << "\n";
    out << divider("\xE2\x94\x9C", "\xE2\x94\xAC", "\xE2\x94\xA4");  // ├ ┬ ┤
    out << row("help", "Show this help message") << row("save", "Persist data to disk")
        << row("clear", "Clear the screen") << row("exit", "Quit the shell");
    out << divider("\xE2\x94\x9C", "\xE2\x94\xBC", "\xE2\x94\xA4");  // ├ ┼ ┤
    out << row("debug", "Debug mode (see 'debug help')") << row("<query>;", "Execute a Cypher query");
    out << divider("\xE2\x94\x94", "\xE2\x94\xB4", "\xE2\x94\x98");  // └ ┴ ┘
    std::cout << out.str();
}

void REPL::echoMultilineBuffer(const std::string& buffer) const {
    if (buffer.find('\n') == std::string::npos) return;
    std::istringstream lines(buffer);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string t = trim(line);
        if (!t.empty()) std::cout << ansi::dim("  \xC2\xBB " + t) << "\n";
    }
}

}  // namespace graph

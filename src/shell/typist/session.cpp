/*
 * Wires one terminal and one history into a line editor and forwards calls to them; the editor
 * shares the history, so entries added, loaded or cleared here are the ones it sees.
 */
#include "shell/typist/session.hpp"

#include "shell/typist/history.hpp"
#include "shell/typist/terminal.hpp"

namespace typist {

Session::Session(size_t maxHistory) : Session(std::make_shared<io::Terminal>(), maxHistory) {}

// Members are built in declaration order, so the editor comes last. It takes this->terminal
// because the parameter of that name has been moved from by then.
Session::Session(std::shared_ptr<io::ITerminal> terminal, size_t maxHistory)
    : terminal(std::move(terminal)),
      history(std::make_shared<core::History>(maxHistory)),
      editor(std::make_unique<frontend::Editor>(this->terminal, history)) {}

Session::~Session() = default;

std::optional<std::string> Session::readLine(const std::string& prompt) { return editor->readLine(prompt); }

bool Session::interrupted() const { return editor->interrupted(); }

void Session::addHistory(const std::string& line) { history->add(line); }

void Session::clearHistory() { history->clear(); }

bool Session::saveHistory(const std::string& path) const { return history->save(path); }

bool Session::loadHistory(const std::string& path) { return history->load(path); }

void Session::setCompletionCallback(frontend::CompletionCallback callback) {
    editor->setCompletionCallback(std::move(callback));
}

}  // namespace typist

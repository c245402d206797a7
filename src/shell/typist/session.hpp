#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "shell/typist/editor.hpp"

namespace typist {

namespace io {
class ITerminal;
}
namespace core {
class History;
}

// The line editor's facade: one terminal, one history in memory and the
// editor over both. Reading a line never adds it to the history; the
// caller decides what to keep.
class Session {
public:
    // Over the process's terminal.
    explicit Session(size_t maxHistory);
    Session(std::shared_ptr<io::ITerminal> terminal, size_t maxHistory);
    ~Session();

    // Empty at end of input or on Ctrl-C.
    std::optional<std::string> readLine(const std::string& prompt);
    // Whether the last readLine ended on Ctrl-C.
    bool interrupted() const;
    void addHistory(const std::string& line);
    void clearHistory();
    bool saveHistory(const std::string& path) const;
    bool loadHistory(const std::string& path);
    void setCompletionCallback(frontend::CompletionCallback callback);

private:
    std::shared_ptr<io::ITerminal> terminal;
    std::shared_ptr<core::History> history;
    std::unique_ptr<frontend::Editor> editor;
};

}  // namespace typist

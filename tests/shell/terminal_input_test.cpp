/*
 * Feeds key input to the terminal reader through a pipe placed on descriptor 0, so its handling of
 * signals, unknown sequences and end of input can be checked without a real terminal. PipedStdin
 * must come before the first readKey, or the read would go to the real input. Its destructor puts
 * the old descriptor back for later tests.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "shell/typist/terminal.hpp"

using typist::io::KeyType;

namespace {

// Being installed is enough: the default action of SIGUSR1 would end the process.
void onSignal(int) {}

// Standard input replaced by a pipe for the life of the object.
class PipedStdin {
public:
    PipedStdin() {
        saved_ = dup(STDIN_FILENO);
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
        writeEnd_ = fds[1];
    }
    ~PipedStdin() {
        // closeWriter leaves -1 here, which prevents a second close.
        if (writeEnd_ >= 0) ::close(writeEnd_);
        dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
    void write(const char* bytes, size_t n) { ASSERT_EQ(::write(writeEnd_, bytes, n), static_cast<ssize_t>(n)); }
    void closeWriter() {
        ::close(writeEnd_);
        writeEnd_ = -1;
    }

private:
    int saved_ = -1;
    int writeEnd_ = -1;
};

}  // namespace

TEST(TerminalInput, ASignalDuringAReadIsRetriedAndTheEndOfInputIsReported) {
    struct sigaction action{}, previous{};
    action.sa_handler = onSignal;  // no SA_RESTART: the read sees EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    {
        PipedStdin input;
        typist::io::Terminal terminal;
        const pthread_t reader = pthread_self();
        std::thread feeder([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Aimed at the reading thread, since a signal sent to the process could land on the
            // feeder.
            pthread_kill(reader, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            input.write("x\x1b[15~", 6);
            input.closeWriter();
        });
        const auto first = terminal.readKey();
        // After the join the writer is closed, so the reads below cannot block.
        feeder.join();
        EXPECT_EQ(first.type, KeyType::Character);
        EXPECT_EQ(first.ch, 'x');
        EXPECT_EQ(terminal.readKey().type, KeyType::None) << "the whole unknown sequence";
        EXPECT_EQ(terminal.readKey().type, KeyType::EndOfInput);
        EXPECT_EQ(terminal.readKey().type, KeyType::EndOfInput);
    }
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(TerminalInput, RawModeIsRefusedWithoutATerminal) {
    PipedStdin input;
    typist::io::Terminal terminal;
    EXPECT_FALSE(terminal.enableRawMode());
    terminal.disableRawMode();
    input.write("a", 1);
    EXPECT_EQ(terminal.readKey().ch, 'a');
}

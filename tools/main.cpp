#include <cstdio>

// The interactive shell is not built yet; until it is, the program only says
// how it will be called.
int main(int /*argc*/, char** /*argv*/) {
    std::fprintf(stderr, "usage: qav <command> [options] (the interactive shell is not part of this build yet)\n");
    return 2;
}

/*
 * Passes the arguments to the shell and returns its exit code.
 */
#include "shell/command_line_interface.hpp"

int main(int argc, char** argv) { return graph::cli::CommandLineInterface::run(argc, argv); }

/*
 * Passes the command line to program_main and returns its result as the exit status.
 */
#include "ct-agent/entry.hpp"

int main(int argc, char** argv) { return ct::agent::program_main(argc, argv); }

/*
 * Process entry point: passes the arguments to program_main and returns its result.
 */
#include "ct-cli/dispatch.hpp"

int main(int argc, char** argv) { return ct::cli::program_main(argc, argv); }

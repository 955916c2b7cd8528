/*
 * Passes the command line to program_main and exits with the status it returns.
 */
#include "ct-helper/entry.hpp"

int main(int argc, char** argv) { return ct::helper::program_main(argc, argv); }

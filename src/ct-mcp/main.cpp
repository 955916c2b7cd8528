#include "ct-mcp/entry.hpp"

int main(int argc, char** argv) { return ct::mcp::program_main(argc, argv); }

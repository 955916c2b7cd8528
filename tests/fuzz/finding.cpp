/*
 * Prints the broken property to stderr, then aborts the process.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.hpp"

namespace ct::fuzz {

void finding(const char* what) {
    std::fprintf(stderr, "fuzz finding: %s\n", what);
    std::abort();
}

}  // namespace ct::fuzz

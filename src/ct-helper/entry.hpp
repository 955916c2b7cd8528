// The ct-helper program: --service under systemd, --console for debugging.
#pragma once

#include <string>

namespace ct::helper {

enum class Mode { service, console, usage };

// Only the first argument counts, compared case-sensitively; later ones are ignored.
Mode mode_from_arguments(int argc, const char* const* argv);

// The usage line (without the program prefix), in the process language.
std::string usage_text();

// The whole program; returns its exit status or ends the process through fatal_exit.
int program_main(int argc, char** argv);

}  // namespace ct::helper

// The agent program's entry: the process is kept out of core dumps and out of reach of
// the owner's other programs first, then the mode decides what runs.
#pragma once

namespace ct::agent {

int program_main(int argc, char** argv);

}  // namespace ct::agent

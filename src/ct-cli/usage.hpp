// The usage text of the command line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ct::cli {

// The usage text in the process language, three bilingual blocks (the local commands, the
// set-up and run commands, the remote commands), without a final line feed.
std::string print_usage();

// The lines of the usage that belong to one local command word (an alias gives those of its
// word), each followed by LF, in the process language; nothing for a word without lines.
std::optional<std::string> command_usage(std::string_view word);

// Columns a terminal gives the text: two for East Asian wide and fullwidth characters,
// one for every other character.
std::size_t display_width(std::string_view utf8);

}  // namespace ct::cli

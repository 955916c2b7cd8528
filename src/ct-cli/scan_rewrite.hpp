// The text work of the scan, free of any file access: cutting a file's text into numbered
// lines, the name a moved secret is stored under, the marker left in its place, and the
// rebuilt text with every moved value replaced by its marker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/secret.hpp"

namespace ct::cli {

// One moved secret of a file: every occurrence of `value` on line `line` becomes `marker`.
struct ScanReplacement {
    base::SecretString value;
    std::uint64_t line = 0;  // the first line is 1
    std::string marker;
};

// The lines of a text: cut at each LF, which is not part of its line and takes a CR right
// before it along; a last line without LF counts, a final LF opens no empty line.
std::vector<std::string_view> split_scan_lines(std::string_view text);

// "CORSANTH_MOVED_RUN_corsanth_get_{type}_{name}_TO_RETRIEVE".
std::string retrieval_marker(std::string_view type, std::string_view name);

// The name stem of a file: its last path component with ASCII capitals folded to small
// letters, small letters and digits kept, every other character (each UTF-8 sequence counts
// as one) turned into "-", and "-" trimmed from both ends.
std::string name_stem(const std::filesystem::path& file);

// The text cut after each LF (the LF stays with its piece), pieces numbered from 1; in each
// piece that has replacements they apply in the given order, each replacing every
// occurrence of its value. Everything else stays byte for byte.
base::SecretString rebuild_text(std::string_view text, const std::vector<ScanReplacement>& replacements);

}  // namespace ct::cli

/*
 * Cuts text into lines for searching, derives stems and markers, and writes the markers where
 * values stood. split_scan_lines and rebuild_text both count lines by LF, so index i in the first
 * result is line i + 1 in the second; changing the cut in only one of them would send markers to
 * the wrong line. The functions share no state.
 */
#include "ct-cli/scan_rewrite.hpp"

namespace ct::cli {

// The views point into `text`, so its buffer must outlive the result.
std::vector<std::string_view> split_scan_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = lf;
        // The `end > start` test keeps an empty line from looking back into the line before it.
        // Only one CR is dropped: "a\r\n\nb" gives "a", "" and "b".
        if (end > start && text[end - 1] == '\r')
            --end;
        lines.push_back(text.substr(start, end - start));
        start = lf + 1;
    }
    return lines;
}

std::string retrieval_marker(std::string_view type, std::string_view name) {
    std::string marker = "CORSANTH_MOVED_RUN_corsanth_get_";
    marker.append(type);
    marker.push_back('_');
    marker.append(name);
    marker.append("_TO_RETRIEVE");
    return marker;
}

std::string name_stem(const std::filesystem::path& file) {
    const std::string last = file.filename().string();
    std::string stem;
    for (std::size_t i = 0; i < last.size();) {
        const auto c = static_cast<unsigned char>(last[i]);
        if (c >= 'A' && c <= 'Z') {
            stem.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            stem.push_back(static_cast<char>(c));
        } else {
            stem.push_back('-');
            // The continuation bytes of a multi-byte character belong to the same "-".
            if (c >= 0xC0)
                while (i + 1 < last.size() && (static_cast<unsigned char>(last[i + 1]) & 0xC0) == 0x80)
                    ++i;
        }
        ++i;
    }
    // ".env.local" has become "-env-local" here and leaves as "env-local"; a name with no ASCII
    // letter or digit gives an empty stem.
    const std::size_t first = stem.find_first_not_of('-');
    if (first == std::string::npos)
        return {};
    return stem.substr(first, stem.find_last_not_of('-') - first + 1);
}

base::SecretString rebuild_text(std::string_view text, const std::vector<ScanReplacement>& replacements) {
    base::SecretString out;
    out.reserve(text.size());
    std::uint64_t number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t lf = text.find('\n', start);
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        ++number;
        base::SecretString piece(text.substr(start, end - start));
        for (const ScanReplacement& replacement : replacements) {
            const std::string_view value = replacement.value.view();
            // An empty value would match at 0 without shortening `rest`, so the loop below would
            // never end.
            if (replacement.line != number || value.empty())
                continue;
            base::SecretString replaced;
            replaced.reserve(piece.size());
            std::string_view rest = piece.view();
            // The search resumes behind each match in the old piece, so a marker containing the
            // value is not replaced again by the same entry. Later entries do search the markers
            // written here.
            for (std::size_t at; (at = rest.find(value)) != std::string_view::npos;) {
                replaced.append(rest.substr(0, at));
                replaced.append(replacement.marker);
                rest.remove_prefix(at + value.size());
            }
            replaced.append(rest);
            piece = std::move(replaced);
        }
        out.append(piece.view());
        start = end;
    }
    return out;
}

}  // namespace ct::cli

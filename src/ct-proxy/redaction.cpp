#include "ct-proxy/redaction.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

namespace ct::proxy {

namespace {

constexpr std::uint8_t fold(std::uint8_t b) noexcept { return (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b + 32) : b; }

bool matches_at(std::string_view text, std::size_t pos, const base::SecretBuffer& needle) noexcept {
    for (std::size_t i = 0; i < needle.size(); ++i)
        if (fold(static_cast<std::uint8_t>(text[pos + i])) != fold(needle[i]))
            return false;
    return true;
}

using Range = std::pair<std::size_t, std::size_t>;  // [begin, end)

// Appends a range to a list sorted by start. Ranges that share a byte merge into one; ranges
// that merely touch stay two, as two separate occurrences get two markers.
void add_range(std::vector<Range>& runs, Range range) {
    if (!runs.empty() && range.first < runs.back().second)
        runs.back().second = std::max(runs.back().second, range.second);
    else
        runs.push_back(range);
}

bool byte_less(const base::SecretBuffer& a, const base::SecretBuffer& b) { return a.view() < b.view(); }

}  // namespace

RedactionStrings redaction_needles(std::span<const std::string_view> secrets) {
    RedactionStrings out;
    for (const std::string_view secret : secrets)
        if (secret.size() >= kMinRedactedLength)
            out.strings.emplace_back(secret);
    auto& list = out.strings;
    std::sort(list.begin(), list.end(), byte_less);
    // Dropped duplicates are wiped by their buffers' release.
    list.erase(std::unique(list.begin(), list.end()), list.end());
    std::stable_sort(list.begin(), list.end(),
                     [](const base::SecretBuffer& a, const base::SecretBuffer& b) { return a.size() > b.size(); });
    return out;
}

base::SecretBuffer replace_secret_variants(std::string_view text, const RedactionStrings& needles) {
    // The byte ranges to replace, sorted; ranges that share a byte are merged as they are
    // found, so the list stays as short as the result's markers.
    std::vector<Range> runs;
    for (const auto& needle : needles.strings) {
        if (needle.empty() || needle.size() > text.size())
            continue;
        std::vector<Range> found;
        for (std::size_t pos = 0; pos + needle.size() <= text.size(); ++pos)
            if (matches_at(text, pos, needle))
                add_range(found, {pos, pos + needle.size()});
        if (found.empty())
            continue;
        std::vector<Range> all;
        all.reserve(runs.size() + found.size());
        std::merge(runs.begin(), runs.end(), found.begin(), found.end(), std::back_inserter(all));
        runs.clear();
        for (const Range& range : all)
            add_range(runs, range);
    }
    if (runs.empty())
        return base::SecretBuffer(text);

    std::size_t size = text.size();
    for (const auto& [begin, end] : runs)
        size = size - (end - begin) + kRedactedMarker.size();
    base::SecretBuffer out;
    out.reserve(size);
    const auto bytes = [](std::string_view s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    std::size_t copied = 0;
    for (const auto& [begin, end] : runs) {
        out.append(bytes(text.substr(copied, begin - copied)));
        out.append(bytes(kRedactedMarker));
        copied = end;
    }
    out.append(bytes(text.substr(copied)));
    return out;
}

}  // namespace ct::proxy

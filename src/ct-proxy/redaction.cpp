#include "ct-proxy/redaction.hpp"

#include <algorithm>
#include <cstdint>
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
    // Every occurrence of every string, overlapping ones included, as [begin, end) ranges.
    std::vector<std::pair<std::size_t, std::size_t>> hits;
    for (const auto& needle : needles.strings) {
        if (needle.empty() || needle.size() > text.size())
            continue;
        for (std::size_t pos = 0; pos + needle.size() <= text.size(); ++pos)
            if (matches_at(text, pos, needle))
                hits.emplace_back(pos, pos + needle.size());
    }
    if (hits.empty())
        return base::SecretBuffer(text);
    std::sort(hits.begin(), hits.end());

    // Ranges that share a byte merge into one; ranges that merely touch stay two.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (const auto& hit : hits) {
        if (!runs.empty() && hit.first < runs.back().second)
            runs.back().second = std::max(runs.back().second, hit.second);
        else
            runs.push_back(hit);
    }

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

#include "ct-base/os/process_stamp.hpp"

#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ct-base/crypto.hpp"
#include "ct-base/os/small_file.hpp"

namespace ct::base::os {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kTickBits = 40;

// The top 13 bits of the stamp: from the boot id, read once per /proc root that is the real one.
// With 40 bits of ticks the stamp stays within 53 bits, a whole number every JSON reader keeps
// exact (the remote approval records carry it as a JSON integer).
std::optional<std::uint64_t> boot_tag(const fs::path& proc_root) {
    const auto compute = [&]() -> std::optional<std::uint64_t> {
        auto id = read_small_file(proc_root / "sys/kernel/random/boot_id", 128);
        if (!id.ok())
            return std::nullopt;
        while (!id->empty() && (id->back() == '\n' || id->back() == ' '))
            id->pop_back();
        if (id->empty())
            return std::nullopt;
        const auto digest =
            crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(id->data()), id->size()));
        return (std::uint64_t{digest[0]} << 5) | (std::uint64_t{digest[1]} >> 3);
    };
    if (proc_root != fs::path("/proc"))
        return compute();
    static std::once_flag once;
    static std::optional<std::uint64_t> tag;
    std::call_once(once, [&] { tag = compute(); });
    return tag;
}

}  // namespace

Result<std::uint64_t> process_start_stamp(const fs::path& proc_root, std::uint32_t pid) {
    const fs::path path = proc_root / std::to_string(pid) / "stat";
    CT_ASSIGN_OR_RETURN(const std::string stat, read_small_file(path, 4096));
    // The command name in parentheses may hold anything; the fields follow the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return Error::invalid("malformed " + path.string());
    std::string_view rest = std::string_view(stat).substr(close + 1);
    // Field 3 (the state) is the first after ')'; the start time is field 22.
    std::string_view field;
    for (int index = 3; index <= 22; ++index) {
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        const std::size_t end = rest.find(' ');
        field = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    std::uint64_t ticks = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (field.empty() || ec != std::errc() || end != field.data() + field.size() || ticks >> kTickBits != 0)
        return Error::invalid("malformed " + path.string());
    const auto tag = boot_tag(proc_root);
    if (!tag)
        return Error::other("boot id unavailable");
    return (*tag << kTickBits) | ticks;
}

}  // namespace ct::base::os

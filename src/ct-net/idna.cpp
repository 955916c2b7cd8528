#include "ct-net/idna.hpp"

#include <idn2.h>

#include <cstdint>
#include <memory>

namespace ct::net {

namespace {

struct Idn2Free {
    void operator()(char* p) const noexcept { idn2_free(p); }
};

}  // namespace

std::optional<std::string> domain_to_ascii_idna(std::string_view utf8_domain) {
    // libidn2 reads a NUL-terminated text: a NUL inside would cut the domain short unseen.
    if (utf8_domain.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::string input(utf8_domain);
    char* raw = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()),
                                  reinterpret_cast<std::uint8_t**>(&raw), IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    const std::unique_ptr<char, Idn2Free> output(raw);
    if (rc != IDN2_OK || !output)
        return std::nullopt;
    return std::string(output.get());
}

}  // namespace ct::net

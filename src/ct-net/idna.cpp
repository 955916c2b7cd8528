#include "ct-net/idna.hpp"

#include <dlfcn.h>
#include <idn2.h>

#include <cstdint>
#include <memory>

namespace ct::net {

namespace {

// libidn2 (with libunistring) is loaded by the first international domain name, not when a
// program starts: linked in, both are mapped and relocated in every process that may never
// see one (about 0.2 MB resident in an idle helper).
constexpr char kIdn2Soname[] = "libidn2.so.0";

struct Idn2Library {
    decltype(&::idn2_lookup_u8) lookup_u8 = nullptr;
    decltype(&::idn2_free) free = nullptr;
};

Idn2Library load_idn2() {
    void* handle = ::dlopen(kIdn2Soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return {};
    Idn2Library library;
    library.lookup_u8 = reinterpret_cast<decltype(library.lookup_u8)>(::dlsym(handle, "idn2_lookup_u8"));
    library.free = reinterpret_cast<decltype(library.free)>(::dlsym(handle, "idn2_free"));
    if (library.lookup_u8 == nullptr || library.free == nullptr)
        return {};
    return library;
}

const Idn2Library& idn2_library() {
    static const Idn2Library library = load_idn2();
    return library;
}

struct Idn2Free {
    decltype(&::idn2_free) release;
    void operator()(char* p) const noexcept { release(p); }
};

}  // namespace

std::optional<std::string> domain_to_ascii_idna(std::string_view utf8_domain) {
    // libidn2 reads a NUL-terminated text: a NUL inside would cut the domain short unseen.
    if (utf8_domain.find('\0') != std::string_view::npos)
        return std::nullopt;
    // Without the library no name is converted: the domain is refused as an invalid one is.
    const Idn2Library& idn2 = idn2_library();
    if (idn2.lookup_u8 == nullptr)
        return std::nullopt;
    const std::string input(utf8_domain);
    char* raw = nullptr;
    const int rc = idn2.lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()),
                                  reinterpret_cast<std::uint8_t**>(&raw), IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    const std::unique_ptr<char, Idn2Free> output(raw, Idn2Free{idn2.free});
    if (rc != IDN2_OK || !output)
        return std::nullopt;
    return std::string(output.get());
}

}  // namespace ct::net

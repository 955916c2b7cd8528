// The URL reader and the proxy's check of a URL against allowed hosts.
#include "ct-proxy/proxy_checks.hpp"
#include "ct-proxy/url.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = ct::fuzz::as_text(data, size);
    (void)ct::proxy::parse_url(text);
    static const std::vector<std::string> allowed{"api.example.com", "*.example.org"};
    (void)ct::proxy::check_proxy_url(text, allowed);
    (void)ct::proxy::form_urlencode(text);
    return 0;
}

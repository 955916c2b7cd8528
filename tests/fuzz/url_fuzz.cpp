// The URL parser, the form codec and the proxy's check of a URL against allowed hosts.
#include "ct-net/form_urlencoded.hpp"
#include "ct-net/url.hpp"
#include "ct-proxy/proxy_checks.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = ct::fuzz::as_text(data, size);
    if (const auto url = ct::net::parse_url(text))
        (void)ct::net::serialize_url(*url);
    (void)ct::net::parse_url(text, ct::net::HostRule::ascii_only);
    static const std::vector<std::string> allowed{"api.example.com", "*.example.org"};
    (void)ct::proxy::check_proxy_url(text, allowed);
    (void)ct::net::form_urlencode(text);
    (void)ct::net::parse_form(text);
    return 0;
}

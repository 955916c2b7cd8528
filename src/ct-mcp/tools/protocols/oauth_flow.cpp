#include "ct-mcp/tools/protocols/oauth_flow.hpp"

#include <array>
#include <sstream>
#include <variant>

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/random.hpp"
#include "ct-base/secret.hpp"
#include "ct-i18n/language.hpp"
#include "ct-net/http_status.hpp"
#include "ct-net/url.hpp"

#ifdef CT_TEST_HOOKS
#include "ct-base/os/files.hpp"
#include "ct-base/paths.hpp"
#include "ct-net/test_seam.hpp"
#include "ct-platform/trust.hpp"
#endif

namespace ct::mcp {

namespace {

ct::base::Result<std::string> random_text(const RandomSource& random, std::size_t size) {
    ct::base::SecretBuffer bytes(size);
    const ct::base::Status filled = random ? random(bytes.span()) : ct::base::fill_random(bytes.span());
    if (!filled)
        return filled.error();
    return ct::base::base64url_encode(bytes.span());
}

using ct::base::Error;
using ct::i18n::pick_text;

std::string_view trim_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

Error discovery_error(const std::string& zh, const std::string& en) { return Error::invalid(pick_text(zh, en)); }

std::optional<std::string> optional_text(const ct::base::json::Json& document, const char* member) {
    const auto it = document.find(member);
    if (it == document.end() || !it->is_string())
        return std::nullopt;
    return ct::base::json::to_std(it->get_ref<const ct::base::json::String&>());
}

#ifdef CT_TEST_HOOKS
// The staged root's seam, or the settings unchanged when it is absent, untrusted or unreadable:
// a broken seam sends the request to the real host, which a test then sees fail.
void apply_staged_http_seam(ct::net::HttpsClientSettings& settings) {
    const auto seam_path = ct::base::paths::install_dir() / "test-http-seam";
    if (!ct::base::os::path_exists(seam_path) || !ct::platform::check_path_chain_trusted(seam_path))
        return;
    const auto seam = ct::base::os::read_regular_file(seam_path, 64 * 1024);
    if (!seam.ok())
        return;
    ct::net::HttpsClientSettings seamed = settings;
    std::istringstream lines(std::string(reinterpret_cast<const char*>(seam->data()), seam->size()));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("ca=", 0) == 0) {
            const auto pem = ct::base::os::read_regular_file(line.substr(3), 1024 * 1024);
            if (!pem.ok())
                return;
            seamed.trust_anchors_pem = std::string(reinterpret_cast<const char*>(pem->data()), pem->size());
        } else if (line.rfind("connect_to=", 0) == 0) {
            auto entries = ct::net::parse_connect_to_list(std::string_view(line).substr(11));
            if (!entries.ok())
                return;
            seamed.connect_to = std::move(*entries);
        }
    }
    settings = std::move(seamed);
}
#endif

}  // namespace

const ct::net::HttpsClientSettings& oidc_client_settings() {
    static const ct::net::HttpsClientSettings settings = [] {
        ct::net::HttpsClientSettings made;
        made.time_limit = std::chrono::seconds(15);
#ifdef CT_TEST_HOOKS
        apply_staged_http_seam(made);
#endif
        return made;
    }();
    return settings;
}

boost::asio::awaitable<ct::base::Result<OidcEndpoints>> discover_oidc_endpoints(
    const std::string& issuer, const ct::net::HttpsClientSettings& settings) {
    const auto issuer_url = ct::net::parse_url(issuer);
    if (!issuer_url)
        co_return discovery_error("非法的 issuer", "Invalid issuer");
    if (issuer_url->scheme != "https")
        co_return discovery_error("issuer 必须使用 https", "issuer must use https");
    const std::string discovery_url = std::string(trim_trailing_slashes(issuer)) + "/.well-known/openid-configuration";
    const auto request_url = ct::net::parse_url(discovery_url);
    if (!request_url)
        co_return discovery_error("非法的 issuer", "Invalid issuer");
    const std::string& host = issuer_url->host;

    const std::string target = ct::net::serialize_url(*request_url);
    const std::array<ct::net::HeaderField, 1> headers = {ct::net::HeaderField{"Accept-Encoding", "identity"}};
    ct::net::HttpsRequest request;
    request.url = target;
    request.headers = headers;
    const ct::net::HttpsClient client(settings);
    auto opened = co_await client.stream(request);
    if (auto* failed = std::get_if<ct::net::FetchError>(&opened))
        co_return discovery_error("OIDC 发现失败：" + failed->description, "OIDC discovery failed: " + failed->description);
    auto& response = std::get<ct::net::ResponseStream>(opened);
    if (response.status() < 200 || response.status() > 299) {
        const std::string status = ct::net::status_with_reason(response.status());
        co_return discovery_error("OIDC 发现失败：" + discovery_url + " 返回 HTTP " + status,
                                  "OIDC discovery failed: " + discovery_url + " returned HTTP " + status);
    }

    std::string body;
    for (;;) {
        auto piece = co_await response.next();
        if (auto* failed = std::get_if<ct::net::FetchError>(&piece))
            co_return discovery_error(host + " 的响应读取失败：" + failed->description,
                                      "Failed to read the response from " + host + ": " + failed->description);
        const auto& bytes = std::get<ct::base::SecretBuffer>(piece);
        if (bytes.empty())
            break;
        if (body.size() + bytes.size() > kOidcDocumentLimit)
            co_return discovery_error(host + " 的响应过大", "Response from " + host + " is too large");
        body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    const auto parsed = ct::base::json::parse(body);
    if (!parsed.ok())
        co_return discovery_error("OIDC 文档不是合法 JSON", "OIDC document is not valid JSON");
    const auto& document = parsed->root();
    const auto document_issuer = document.is_object() ? optional_text(document, "issuer") : std::nullopt;
    const std::string shown = document_issuer.value_or("");
    if (trim_trailing_slashes(shown) != trim_trailing_slashes(issuer))
        co_return discovery_error("OIDC 文档中的 issuer（" + shown + "）与请求的不一致",
                                  "The issuer in the OIDC document (" + shown + ") does not match the requested one");
    auto token_endpoint = optional_text(document, "token_endpoint");
    if (!token_endpoint)
        co_return discovery_error("OIDC 文档缺少 token_endpoint", "OIDC document is missing token_endpoint");
    co_return OidcEndpoints{std::move(*token_endpoint), optional_text(document, "authorization_endpoint"),
                            optional_text(document, "device_authorization_endpoint")};
}

std::string code_challenge_s256(std::string_view code_verifier) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(code_verifier.data());
    const auto digest = ct::base::crypto::sha256(std::span<const std::uint8_t>(bytes, code_verifier.size()));
    return ct::base::base64url_encode(digest);
}

ct::base::Result<PkceLogin> make_pkce_login(const RandomSource& random) {
    PkceLogin login;
    CT_ASSIGN_OR_RETURN(login.code_verifier, random_text(random, kCodeVerifierBytes));
    login.code_challenge = code_challenge_s256(login.code_verifier);
    CT_ASSIGN_OR_RETURN(login.state, random_text(random, kStateBytes));
    return login;
}

// Until the interactive logins are built they end as unavailable.
boost::asio::awaitable<LoginOutcome> run_browser_login(const ToolCall&, BrowserLoginInput) {
    co_return LoginFailure{std::string(pick_text("此功能尚不可用", "This function is not available yet")), false};
}

boost::asio::awaitable<LoginOutcome> run_device_login(const ToolCall&, std::string, std::string, std::string) {
    co_return LoginFailure{std::string(pick_text("此功能尚不可用", "This function is not available yet")), false};
}

}  // namespace ct::mcp

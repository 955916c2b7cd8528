/*
 * Runs the interactive OAuth logins and looks up a provider's endpoints from its issuer. The
 * browser login starts a loopback callback server, opens the authorization address and waits for
 * the first of three events: a callback, a launcher failure or the time limit. It then hands the
 * code and the PKCE verifier to the helper for the exchange. The device login fetches a user code
 * through the helper, shows it, and polls until a final status, an error or the deadline. Both
 * report expected failures as LoginFailure values and stop a launcher that is still held before
 * they return.
 */
#include "ct-mcp/tools/protocols/oauth_flow.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <sstream>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "ct-base/base64url.hpp"
#include "ct-async/use_tuple.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/random.hpp"
#include "ct-base/secret.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"
#include "ct-mcp/tools/common.hpp"
#include "ct-mcp/tools/protocols/replies.hpp"
#include "ct-mcp/tools/protocols/tools.hpp"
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

// Fills a buffer of `size` random bytes and returns it as base64url, whose alphabet can go into a
// URL query without escaping. The text is longer than `size`, since four characters carry three
// bytes. An empty `random` means the system source; a source that fails ends the call with its
// error, so no partly filled buffer is ever encoded.
ct::base::Result<std::string> random_text(const RandomSource& random, std::size_t size) {
    ct::base::SecretBuffer bytes(size);
    const ct::base::Status filled = random ? random(bytes.span()) : ct::base::fill_random(bytes.span());
    if (!filled)
        return filled.error();
    return ct::base::base64url_encode(bytes.span());
}

using ct::base::Error;
using ct::i18n::pick_text;

// Removes every slash at the end, not just one: "issuer//" becomes "issuer", and a text of slashes
// alone becomes empty. The result points into the argument and is valid as long as that text is.
std::string_view trim_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

Error discovery_error(const std::string& zh, const std::string& en) { return Error::invalid(pick_text(zh, en)); }

// A member of the wrong type counts as absent: a token_endpoint of 5 is reported as missing. On a
// value that is not an object, find() returns end(), so the result is none there too.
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
    // Changes are collected in a copy and assigned at the end, so a bad line halfway through
    // leaves the caller's settings as they were instead of half changed.
    ct::net::HttpsClientSettings seamed = settings;
    std::istringstream lines(std::string(reinterpret_cast<const char*>(seam->data()), seam->size()));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("ca=", 0) == 0) {
            const auto pem = ct::base::os::read_regular_file(line.substr(3), 1024 * 1024);
            if (!pem.ok())
                return;
            seamed.trust_anchors_pem = std::string(reinterpret_cast<const char*>(pem->data()), pem->size());
        } else if (line.rfind("connect_to=", 0) == 0) {
            // 11 is the length of "connect_to=", as 3 above is that of "ca="; a changed prefix
            // needs its number changed too. Lines with neither prefix are skipped, and a repeated
            // key replaces the earlier value.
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

// The settings are made once, on the first call, and the reference stays valid for the rest of the
// process. In test builds this also means the staged seam is read once: a file placed after the
// first call has no effect.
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

// Both parameters are references, so the caller must keep them alive until the awaitable has
// finished. The issuer is checked before anything is sent, and the document's own issuer is
// compared before any endpoint is taken from it.
boost::asio::awaitable<ct::base::Result<OidcEndpoints>> discover_oidc_endpoints(
    const std::string& issuer, const ct::net::HttpsClientSettings& settings) {
    const auto issuer_url = ct::net::parse_url(issuer);
    if (!issuer_url)
        co_return discovery_error("非法的 issuer", "Invalid issuer");
    if (issuer_url->scheme != "https")
        co_return discovery_error("issuer 必须使用 https", "issuer must use https");
    // Trimming first avoids a double slash. An issuer path is kept: one ending in "/tenant/" gives
    // "/tenant/.well-known/openid-configuration".
    const std::string discovery_url = std::string(trim_trailing_slashes(issuer)) + "/.well-known/openid-configuration";
    const auto request_url = ct::net::parse_url(discovery_url);
    if (!request_url)
        co_return discovery_error("非法的 issuer", "Invalid issuer");
    const std::string& host = issuer_url->host;

    const std::string target = ct::net::serialize_url(*request_url);
    // Asks for an uncompressed body, because the bytes received below go to the JSON parser with
    // no decoding step in between.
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
    // The body arrives in pieces, and an empty piece marks its end. The size is checked before the
    // append, so `body` never grows past the limit; a document of exactly the limit is accepted.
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
    // Trailing slashes are the one difference allowed between the two issuers. A document that is
    // not an object, or has no issuer text, compares as empty and fails here, since an issuer that
    // passed the https check cannot trim to nothing. The lookups below therefore work on an
    // object.
    if (trim_trailing_slashes(shown) != trim_trailing_slashes(issuer))
        co_return discovery_error("OIDC 文档中的 issuer（" + shown + "）与请求的不一致",
                                  "The issuer in the OIDC document (" + shown + ") does not match the requested one");
    auto token_endpoint = optional_text(document, "token_endpoint");
    if (!token_endpoint)
        co_return discovery_error("OIDC 文档缺少 token_endpoint", "OIDC document is missing token_endpoint");
    // The token endpoint is required, while the other two stay empty when absent, as a provider
    // need not support every flow.
    co_return OidcEndpoints{std::move(*token_endpoint), optional_text(document, "authorization_endpoint"),
                            optional_text(document, "device_authorization_endpoint")};
}

// Hashes the characters of the verifier text, not the random bytes it was encoded from. The
// provider repeats the same computation on the code_verifier it is sent, so hashing anything else
// would make the exchange fail.
std::string code_challenge_s256(std::string_view code_verifier) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(code_verifier.data());
    const auto digest = ct::base::crypto::sha256(std::span<const std::uint8_t>(bytes, code_verifier.size()));
    return ct::base::base64url_encode(digest);
}

// Draws twice from the source, first for the verifier and then for the state, so neither value can
// be derived from the other. A scripted source has to supply its bytes in that order.
ct::base::Result<PkceLogin> make_pkce_login(const RandomSource& random) {
    PkceLogin login;
    CT_ASSIGN_OR_RETURN(login.code_verifier, random_text(random, kCodeVerifierBytes));
    login.code_challenge = code_challenge_s256(login.code_verifier);
    CT_ASSIGN_OR_RETURN(login.state, random_text(random, kStateBytes));
    return login;
}

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ct::base::json::text;

using ct::async::use_tuple;
constexpr std::size_t kPageUrlLimit = 300;
constexpr std::int64_t kSlowDownSeconds = 5;

// These defaults live as long as the program, so the device login can hold references to them
// while it is suspended.
const ct::base::SystemClock kSystemClock;
const ct::base::TimerSleeper kTimerSleeper;

// The verifier and the state leave no copy behind when the login ends.
struct PkceWiper {
    PkceLogin& login;
    ~PkceWiper() {
        ct::base::secure_wipe(login.code_verifier.data(), login.code_verifier.size());
        ct::base::secure_wipe(login.state.data(), login.state.size());
    }
};

// How the wait in the browser ended: the code, or the failure text.
struct BrowserWaitEnd {
    // A set code means success. Without one the login has failed, and `failure` is the text the
    // user gets.
    std::optional<ct::base::SecretString> code;
    std::string failure;
};

using LauncherSlot = std::shared_ptr<std::unique_ptr<os::LauncherProcess>>;

std::string invalid_url_text() { return "invalid URL"; }

// Ends the wait only when the launcher fails; a launcher that started the browser leaves the
// wait to the callback and the limit. A running launcher goes into `slot`, so that the login
// can stop it whichever way the wait ends.
asio::awaitable<BrowserWaitEnd> launcher_fails(std::string url, os::DesktopPrograms programs, LauncherSlot slot) {
    auto opening = os::open_browser(std::move(url), std::move(programs));
    auto opened = co_await std::move(opening);
    ct::base::Status status = ct::base::ok_status();
    if (!opened) {
        status = opened.error();
    } else if (*opened) {
        *slot = std::move(*opened);
        // A launcher that was opened without a process to watch leaves the slot empty and the
        // status ok, so this wait is skipped.
        auto waiting = (*slot)->wait();
        status = co_await std::move(waiting);
    }
    // Returning here would count as the first finished branch and end the whole wait. The timer at
    // the largest time point keeps this branch parked until another one wins and it is cancelled.
    if (status.ok()) {
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        auto idle = never.async_wait(use_tuple);
        co_await std::move(idle);
    }
    co_return BrowserWaitEnd{std::nullopt, status.ok() ? std::string() : status.error().message};
}

// Failures are returned as values, not thrown: the || operator takes a returned value as a
// finished branch, whereas a branch that throws does not end the wait for the others. The pointer
// must stay valid until the combined wait is over.
asio::awaitable<BrowserWaitEnd> callback_arrives(CallbackServer* server) {
    auto receiving = server->next_result();
    auto result = co_await std::move(receiving);
    if (!result)
        co_return BrowserWaitEnd{std::nullopt, pick_text("等待浏览器授权时发生内部错误",
                                                         "Internal error while waiting for browser authorization")};
    if (result->code)
        co_return BrowserWaitEnd{std::move(result->code), {}};
    co_return BrowserWaitEnd{std::nullopt, std::move(result->failure)};
}

asio::awaitable<BrowserWaitEnd> wait_limit_passes(std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await timer.async_wait(use_tuple);
    co_return BrowserWaitEnd{std::nullopt, pick_text("等待浏览器授权超时（5 分钟）",
                                                     "Timed out waiting for browser authorization (5 minutes)")};
}

// The checked redirect address: http, a loopback host, no user, password or fragment, not
// port 0. A query is allowed.
ct::base::Result<ct::net::Url> loopback_redirect(const std::string& redirect_uri) {
    auto url = ct::net::parse_url(redirect_uri);
    if (!url)
        return Error::invalid(invalid_url_text());
    const bool loopback = url->host == "127.0.0.1" || url->host == "localhost" || url->host == "[::1]";
    // A missing port passes this test, since an empty optional is not equal to 0;
    // run_browser_login then uses 80.
    if (url->scheme != "http" || !loopback || !url->username.empty() || !url->password.empty() || url->fragment ||
        url->port == std::optional<std::uint16_t>(0))
        return Error::invalid(pick_text("redirect_uri 必须是有效的 HTTP 回环回调地址",
                                        "redirect_uri must be a valid HTTP loopback callback address"));
    return std::move(*url);
}

// The flag is false for errors, and true in plain() for an authorization that was cancelled,
// denied or has expired.
LoginFailure failed(std::string text) { return LoginFailure{std::move(text), false}; }
LoginFailure plain(std::string_view zh, std::string_view en) { return LoginFailure{pick_text(zh, en), true}; }

// The dialog from the settings wins over the one of the call's handler; the graphical dialog is
// used when neither is set.
ConfirmationDialog confirmation_for(const ToolCall& call, const LoginSettings& settings) {
    if (settings.confirm)
        return settings.confirm;
    if (call.handler && call.handler->confirm)
        return ConfirmationDialog(call.handler->confirm);
    return graphical_confirmation();
}

// Steps through whole code points, because a space outside ASCII takes several bytes and would be
// missed byte by byte.
bool has_white_space(std::string_view utf8) {
    for (std::size_t at = 0; at < utf8.size();) {
        const auto c = ct::base::decode_utf8_char(utf8, at);
        if (ct::base::is_white_space(c.code_point))
            return true;
        at += c.length;
    }
    return false;
}

// Every overflow gives the largest value, a negative one included, so the second operand must not
// be negative. The callers here pass clamped durations or a positive constant.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

// 900 seconds become 900000; from 9223372036854776 seconds on the product no longer fits and the
// largest value is returned. As in saturating_add, the argument must not be negative.
std::int64_t saturating_millis(std::int64_t seconds) {
    std::int64_t millis = 0;
    return __builtin_mul_overflow(seconds, 1000, &millis) ? std::numeric_limits<std::int64_t>::max() : millis;
}

// Closes the waiting message however the polling ends.
struct MessageCloser {
    CloseFlag flag;
    ~MessageCloser() { close_message_dialog(flag); }
};

}  // namespace

asio::awaitable<LoginOutcome> run_browser_login(const ToolCall& call, BrowserLoginInput input) {
    auto login = run_browser_login(call, std::move(input), LoginSettings{});
    co_return co_await std::move(login);
}

// The order matters: the callback server runs before the browser opens, so a quick redirect finds
// a listener, and its port is known when the redirect address is built.
asio::awaitable<LoginOutcome> run_browser_login(const ToolCall& call, BrowserLoginInput input, LoginSettings settings) {
    auto authorization = ct::net::parse_url(input.authorization_url);
    if (!authorization)
        co_return failed(invalid_url_text());
    auto pkce = make_pkce_login(settings.random);
    if (!pkce)
        co_return failed(pkce.error().message);
    // Declared after `pkce`, so it is destroyed first and wipes strings that still exist. This
    // covers every return below, and also a coroutine frame that is destroyed while suspended.
    const PkceWiper wiper{*pkce};

    CallbackSetup setup;
    setup.state = pkce->state;
    setup.limits = settings.callback;
    std::optional<std::string> redirect_address;
    if (input.redirect_uri) {
        auto redirect = loopback_redirect(*input.redirect_uri);
        if (!redirect)
            co_return failed(redirect.error().message);
        setup.host = redirect->host;
        // 80 is the default port of http, which is where a browser goes when the configured
        // address names none.
        setup.port = redirect->port.value_or(80);
        setup.path = redirect->path;
        redirect_address = ct::net::serialize_url(*redirect);
    } else if (input.loopback_host) {
        setup.host = *input.loopback_host;
    }
    auto server = CallbackServer::start(co_await asio::this_coro::executor, setup);
    if (!server)
        co_return failed(server.error().message);
    // Without a configured redirect address the port is read from the running server, so this
    // cannot move above start().
    if (!redirect_address)
        redirect_address = "http://" + setup.host + ":" + std::to_string((*server)->port()) + setup.path;

    for (const auto& [name, value] : input.extra_auth_params)
        ct::net::append_query_pair(*authorization, name, value);
    ct::net::append_query_pair(*authorization, "response_type", "code");
    ct::net::append_query_pair(*authorization, "client_id", input.client_id);
    ct::net::append_query_pair(*authorization, "redirect_uri", *redirect_address);
    // Scopes are joined with single spaces: "openid" and "email" become "openid email". With an
    // empty list the parameter is left out, and the choice is the provider's.
    if (!input.scopes.empty()) {
        std::string scope;
        for (const std::string& item : input.scopes)
            scope += (scope.empty() ? "" : " ") + item;
        ct::net::append_query_pair(*authorization, "scope", scope);
    }
    ct::net::append_query_pair(*authorization, "state", pkce->state);
    ct::net::append_query_pair(*authorization, "code_challenge", pkce->code_challenge);
    ct::net::append_query_pair(*authorization, "code_challenge_method", "S256");

    // The slot is shared with the launcher branch. When that branch is cancelled, the process
    // handle survives in this function and can still be stopped.
    auto launcher = std::make_shared<std::unique_ptr<os::LauncherProcess>>();
    CallbackServer* callbacks = server->get();
    // The first branch to return wins. The operator cancels the others and resumes after they have
    // ended too, so none of them still uses `callbacks` when the server is shut down.
    auto waiting = launcher_fails(ct::net::serialize_url(*authorization), settings.desktop, launcher) ||
                   callback_arrives(callbacks) || wait_limit_passes(settings.browser_wait);
    auto ended = co_await std::move(waiting);
    // All alternatives have the same type, so std::get by type would not compile; visit takes
    // whichever one is held.
    BrowserWaitEnd end = std::visit([](auto& first) { return std::move(first); }, ended);
    (*server)->close_results();
    // Server and launcher are stopped before the result is looked at, so success and failure leave
    // through the same cleanup.
    auto stopping = (*server)->shutdown();
    co_await std::move(stopping);
    if (*launcher) {
        auto stopped = (*launcher)->stop();
        co_await std::move(stopped);
    }
    if (!end.code)
        co_return failed(std::move(end.failure));

    Json params = credential_params(input.type, input.name);
    params["code"] = text(end.code->view());
    params["code_verifier"] = text(pkce->code_verifier);
    // Must be the same text as in the authorization request, because OAuth has the provider
    // compare the two. That is why the serialized address is used in both places, not the one the
    // user configured.
    params["redirect_uri"] = text(*redirect_address);
    const ToolContext tool = credential_tool_context(call, input.purpose, input.type, input.name);
    const std::string op = "oauthExchange";
    auto exchanging = call_helper_decoded(tool, op, params);
    auto answer = co_await std::move(exchanging);
    if (!answer)
        co_return failed(answer.error().message);
    // The helper's answer is returned as it is, without picking out members.
    co_return Json(**answer);
}

asio::awaitable<LoginOutcome> run_device_login(const ToolCall& call, std::string type, std::string name,
                                               std::string purpose) {
    auto login = run_device_login(call, std::move(type), std::move(name), std::move(purpose), LoginSettings{});
    co_return co_await std::move(login);
}

// The texts and settings are taken by value so that they live in the coroutine frame; `call` is a
// reference and must outlast the login.
asio::awaitable<LoginOutcome> run_device_login(const ToolCall& call, std::string type, std::string name,
                                               std::string purpose, LoginSettings settings) {
    static const re2::RE2 kUserCode("^[A-Za-z0-9-]{4,20}$");
    const ct::base::Clock& clock = settings.clock ? *settings.clock : kSystemClock;
    const ct::base::Sleeper& sleeper = settings.sleeper ? *settings.sleeper : kTimerSleeper;
    const auto executor = co_await asio::this_coro::executor;
    std::function<void(const std::string&)> clipboard = settings.clipboard;
    if (!clipboard)
        clipboard = [executor, programs = settings.desktop](const std::string& copied) {
            os::copy_to_clipboard(executor, copied, programs);
        };

    const ToolContext tool = credential_tool_context(call, purpose, type, name);
    Json params = credential_params(type, name);
    const std::string start_op = "oauthDeviceStart";
    auto starting = call_helper_decoded(tool, start_op, params, read_device_start);
    auto start = co_await std::move(starting);
    if (!start)
        co_return failed(start.error().message);
    // The provider's code goes into dialogs and onto the clipboard, so its form is checked first:
    // 4 to 20 ASCII letters, digits or hyphens. "ABCD-1234" passes, while a code with a space or a
    // line break ends the login.
    auto user_code = validate_pattern(start->user_code, kUserCode,
                                      pick_text("服务商返回的 user_code", "user_code returned by the provider"));
    if (!user_code)
        co_return failed(user_code.error().message);
    // The complete address already carries the user code, so it is preferred. Both may be absent;
    // the dialog then speaks of the provider's page in general and no browser is opened.
    const std::optional<std::string> page =
        start->verification_uri_complete ? start->verification_uri_complete : start->verification_uri;
    // The address is shown in the dialog and passed to the browser. 300 bytes are still accepted,
    // 301 are not.
    if (page && (page->size() > kPageUrlLimit || has_white_space(*page)))
        co_return failed(pick_text("服务商返回的验证网址格式异常", "The verification URL returned by the provider is malformed"));

    // Copied before the question because its text already says so, and once more after the
    // confirmation, in case the clipboard was used for something else while the dialog was open.
    clipboard(*user_code);
    const std::string place = page ? *page : pick_text("服务商的验证页面", "the provider's verification page");
    const std::string question =
        pick_text("请在 " + place + " 输入验证码：\n\n" + *user_code + "\n\n（已复制到剪贴板）点击下方按钮打开验证页面。",
                  "Enter this code at " + place + ":\n\n" + *user_code +
                      "\n\n(Copied to the clipboard.) Click the button below to open the page.");
    const std::string confirm_label = pick_text("打开验证页面", "Open verification page");
    const ConfirmationDialog dialog = confirmation_for(call, settings);
    auto asking = ask_confirmation(question, confirm_label, dialog);
    const bool confirmed = co_await std::move(asking);
    if (!confirmed)
        co_return plain("用户取消了授权。", "Authorization was cancelled by the user.");
    clipboard(*user_code);

    // The page opens beside the polling: a launcher that waits for the browser must not hold it
    // back. Whatever the launcher does is ignored; one still running at the end is stopped.
    std::unique_ptr<os::LauncherProcess> launcher;
    if (page) {
        auto opening = os::open_browser(*page, settings.desktop);
        auto opened = co_await std::move(opening);
        if (opened)
            launcher = std::move(*opened);
    }

    // Negative lifetimes become 0. Without this, the cast to an unsigned number for the message
    // below would turn -1 into an enormous duration.
    const std::int64_t expires_in = std::max<std::int64_t>(start->expires_in, 0);
    std::optional<LoginOutcome> outcome;
    {
        // The inner block ends the closer's life when polling is over, so the message disappears
        // before the launcher is stopped.
        const MessageCloser closer{show_message_dialog(
            pick_text("等待浏览器中完成授权…\n\n验证码：" + *user_code, "Waiting for authorization in the browser…\n\nCode: " + *user_code),
            static_cast<std::uint64_t>(expires_in), settings.message)};
        // In Unix milliseconds: a start at 1000000 with 900 seconds gives 1900000. The loop
        // compares with >, so a round that begins exactly at the deadline still polls.
        const std::int64_t deadline = saturating_add(clock.now_unix_millis(), saturating_millis(expires_in));
        std::int64_t interval = std::max<std::int64_t>(start->interval, 0);
        Json poll = params;
        poll["device_code"] = text(start->device_code);
        const std::string poll_op = "oauthDevicePoll";
        while (!outcome) {
            if (clock.now_unix_millis() > deadline) {
                outcome = plain("设备码已过期，请重新调用 credential_oauth_login。",
                                "The device code has expired; call credential_oauth_login again.");
                break;
            }
            // The pause comes before each poll, the first one included, since the user needs time
            // to enter the code. A sleep that reports false ends the login without another
            // request.
            auto sleeping = sleeper.sleep(std::chrono::milliseconds(saturating_millis(interval)));
            const bool slept = co_await std::move(sleeping);
            if (!slept) {
                outcome = failed("cancelled");
                break;
            }
            auto polling = call_helper_decoded(tool, poll_op, poll);
            auto answer = co_await std::move(polling);
            if (!answer) {
                outcome = failed(answer.error().message);
                break;
            }
            const Json& value = **answer;
            // A status not handled below, or an answer that is not an object, sets no outcome: the
            // loop sleeps and asks again until the deadline.
            const auto status = value.is_object() ? ct::base::json::text_member(value, "status") : std::nullopt;
            if (status == std::optional<std::string_view>("done")) {
                Json result = value.is_object() ? value : Json::object();
                // The status served the polling alone, so the caller gets the remaining members
                // without it.
                result.erase(text("status"));
                outcome = std::move(result);
            } else if (status == std::optional<std::string_view>("expired")) {
                outcome = plain("设备码已过期，请重新调用 credential_oauth_login。",
                                "The device code has expired; call credential_oauth_login again.");
            } else if (status == std::optional<std::string_view>("denied")) {
                outcome = plain("用户拒绝了授权。", "The user denied authorization.");
            } else if (status == std::optional<std::string_view>("slow_down")) {
                // The longer interval stays for the rest of the login, and repeated requests add
                // up: 5 seconds become 10, then 15.
                interval = saturating_add(interval, kSlowDownSeconds);
            }
        }
    }
    if (launcher) {
        auto stopped = launcher->stop();
        co_await std::move(stopped);
    }
    // The loop is left with an outcome set on every path. A new `break` must set one first, or
    // this reads an empty optional.
    co_return std::move(*outcome);
}

}  // namespace ct::mcp

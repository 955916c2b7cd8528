// credential_oauth_login through the router against a scripted helper that keeps the one
// credential a case works on, with the owner's secret dialog answering from the test and the
// two interactive logins replaced by stand-ins that record what they were given: which
// configuration is stored, what the owner is asked, which login runs with what, and what the
// agent is answered.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-mcp/tools/protocols/tools.hpp"
#include "support/https_stub.hpp"
#include "support/test_ca.hpp"
#include "tool_bench.hpp"

namespace ct::mcp {
namespace {

using ct::test::Answered;
using ct::test::failure;
using ct::test::FakeConnection;
using ct::test::FakeHelper;
using ct::test::result;
using ct::test::ToolBench;
using nlohmann::json;

constexpr std::string_view kTypedClientSecret = "typed-CLIENT-secret";
// Handed out by the helper's accessToken op. The client credentials case searches the answer for
// this exact text to show that the agent learns the expiry and scope but not the token.
constexpr std::string_view kAccessToken = "at-FRESH-token";

// The one credential of a case as the helper keeps it, and every request it was sent.
struct Vault {
    // answer() holds this for the whole of a request, and run_case takes it again to copy the
    // requests while the bench is still alive. run_case fills in the stored credential and the
    // rebind count without it, which works because no script is running yet.
    std::mutex mutex;
    std::optional<json> stored;  // the `info` answer: type, name, kind, config
    int rebinds = 0;             // the first saves refused with "[SECRET_REBIND]"
    std::vector<std::pair<std::string, json>> requests;

    // Plays the helper for one request: it records the request, then answers from the stored
    // credential, which only a successful setupProtocol changes. What one op saves is therefore
    // what a later info returns.
    json answer(const std::string& op, const json& params) {
        const std::lock_guard lock(mutex);
        // Answered before anything is recorded, so these status queries never show up in the op
        // sequences the cases compare.
        if (op == "remote.status")
            return result({{"approval", json::object()}});
        // Recording comes before the dispatch, so refused saves and unexpected ops are visible to
        // the cases too. The approval keys are stripped first, which lets a case compare the
        // parameters of a request as a whole.
        requests.emplace_back(op, ct::test::without_approval_keys(params));
        if (op == "exists")
            return result(stored.has_value());
        if (op == "info")
            return stored ? result(*stored) : failure("Credential not found");
        if (op == "setupProtocol") {
            // A refused save uses up one count and leaves the stored credential as it was. With
            // rebinds = 1 the first setupProtocol fails and the second succeeds; with 2 both fail,
            // and a third would succeed.
            if (rebinds > 0) {
                --rebinds;
                return failure("[SECRET_REBIND] the stored client secret cannot serve the changed client");
            }
            // Must be read before the assignment below, after which a stored value always exists
            // and every save would be reported as a replacement.
            const bool replaced = stored.has_value();
            // Keeps the configuration exactly as sent, so the info after a save hands the new
            // values to the login. The secrets are not kept here; cases look at them in the
            // recorded request.
            stored = json{{"type", params["type"]}, {"name", params["name"]}, {"kind", "oauth2"}, {"config", params["config"]}};
            return result({{"type", params["type"]}, {"name", params["name"]}, {"typeCreated", false}, {"replaced", replaced}});
        }
        if (op == "accessToken")
            return result({{"access_token", kAccessToken}, {"token_type", "Bearer"}, {"expires_at", 1797559200},
                           {"scope", "a b"}});
        // An op no case expects is answered with a failure instead of being ignored, so it shows
        // both in the tool's answer and in the recorded ops.
        return failure("unexpected op " + op);
    }
};

// Turns a vault into a connection script. The lambda holds its own shared_ptr, so the vault lives
// as long as the script does, whatever happens to the caller's pointer.
FakeHelper::Script vault_script(std::shared_ptr<Vault> vault) {
    return [vault](FakeConnection& c) {
        // The client speaks first: one line is consumed, without looking at its content, before
        // the ready line goes out. A connection that closes before that ends the script quietly.
        if (!c.read_line())
            return;
        c.write(ct::test::kReady);
        // Serves one request per line, strictly in turn, until read_line has nothing more to give.
        while (auto line = c.read_line()) {
            const json request = json::parse(*line);
            // A request without params is treated as having an empty object, so answer() can index
            // into it by key. The reply is built from the request as well as the result, because
            // it has to match the request it answers.
            c.write(ct::test::reply_line(request, vault->answer(request["op"], request.value("params", json::object()))));
        }
    };
}

// What the stand-in logins were given, and what they answer.
struct Logins {
    std::vector<BrowserLoginInput> browser;
    std::vector<std::vector<std::string>> device;  // type, name, purpose
    LoginOutcome outcome;
};

boost::asio::awaitable<LoginOutcome> answered_with(LoginOutcome outcome) { co_return outcome; }

// Builds the services oauth_login runs with. Only the address of the catalogue is stored, so the
// catalogue must outlive the returned object; the ones used here are function-local statics and
// do.
OAuthLoginServices stand_in_logins(const std::shared_ptr<Logins>& logins, const OAuthTemplateCatalogue& catalogue,
                                   std::optional<ct::net::HttpsClientSettings> discovery) {
    OAuthLoginServices services;
    // A plain lambda, not a coroutine: the input is recorded the moment the tool calls the login,
    // and only the outcome waits for the co_await. The shared_ptr capture keeps the record valid
    // in every copy of the services.
    services.browser_login = [logins](const ToolCall&, BrowserLoginInput input) {
        logins->browser.push_back(std::move(input));
        return answered_with(logins->outcome);
    };
    services.device_login = [logins](const ToolCall&, std::string type, std::string name, std::string purpose) {
        logins->device.push_back({std::move(type), std::move(name), std::move(purpose)});
        return answered_with(logins->outcome);
    };
    services.catalogue = &catalogue;
    services.discovery = std::move(discovery);
    return services;
}

// Returned by reference to a static because the services keep a pointer to it. A temporary would
// be gone before the tool call reads it.
const ListedOAuthTemplates& no_templates() {
    static const ListedOAuthTemplates none({});
    return none;
}

// A catalogue whose one OAuth2 template is "google", for names no built-in preset has.
const ListedOAuthTemplates& google_template() {
    // The cases ask for "Google" with a capital. That misses the built-in "google" preset but
    // finds this template, so the endpoints in the saved configuration tell which of the two was
    // used.
    static const ListedOAuthTemplates one({ProviderTemplate{
        "google", "Google APIs", TextPair{"https://docs.example/google", "https://docs.example/google"},
        OAuthTemplatePart{"https://idp.test/google/auth", "https://idp.test/google/token", {{"hd", "example.com"}},
                          {"openid"}, "client_secret_basic"}}});
    return one;
}

// Compared as text after dump(2). nlohmann's json keeps object keys sorted, so the expected order
// is account, expires_at, refresh_token, scope, whatever order is written here.
const json kLoginAnswer = {{"account", "me@idp.test"}, {"expires_at", 1797559200}, {"refresh_token", true}, {"scope", "a b"}};

// What one call did.
struct LoginRun {
    Answered answered;
    std::vector<std::pair<std::string, json>> requests;
    std::vector<std::string> prompts;
    std::shared_ptr<Logins> logins;

    // The op names in the order they reached the helper, repeats included, so a case can pin down
    // the whole sequence and not just the presence of a request.
    std::vector<std::string> ops() const {
        std::vector<std::string> out;
        for (const auto& [op, params] : requests)
            out.push_back(op);
        return out;
    }
    // The parameters of each request with this op, oldest first. Cases read them mostly with
    // at(0), which throws if the request was never sent and so fails the test instead of reading
    // past the end.
    std::vector<json> sent(const std::string& op) const {
        std::vector<json> out;
        for (const auto& [sent_op, params] : requests)
            if (sent_op == op)
                out.push_back(params);
        return out;
    }
};

// One row of the table. Rows are initialised by position, so the order of the fields is part of
// their meaning: a tail of "nullptr, true, 1" sets catalogue, starts and rebinds. A new field
// belongs at the end, with a default, or the existing rows shift.
struct LoginCase {
    std::string title;
    std::optional<json> stored;  // the credential before the call
    json args;                   // purpose "mail" and name "x" unless given
    std::string text;            // the whole answer, or its beginning when `starts`
    bool is_error = false;
    std::vector<std::string> ops;
    std::vector<std::string> prompts;  // the secret dialogs shown
    std::function<void(const LoginRun&)> check = {};
    // Null stands for the empty catalogue, in which only the built-in presets are known.
    const OAuthTemplateCatalogue* catalogue = nullptr;
    bool starts = false;
    int rebinds = 0;
    // False makes the dialog return no value, as when the owner cancels it.
    bool typed = true;
    LoginOutcome outcome = Json(parsed_login_answer());
    std::optional<ct::net::HttpsClientSettings> discovery = std::nullopt;
    bool chinese = false;

    // The outcome holds the project's Json while the expected answer is nlohmann's json, so the
    // value crosses over as text.
    static Json parsed_login_answer() { return ct::test::parsed(kLoginAnswer.dump()); }
};

// Runs one row against a vault, helper and bench of its own, so no row sees what another one
// saved. It checks nothing itself; the callers compare the returned record.
LoginRun run_case(const LoginCase& c) {
    auto vault = std::make_shared<Vault>();
    // Both fields are set before the bench gets the script, so the first request already finds the
    // credential in place.
    vault->stored = c.stored;
    vault->rebinds = c.rebinds;
    ToolBench bench({vault_script(vault)});
    LoginRun run;
    run.logins = std::make_shared<Logins>();
    run.logins->outcome = c.outcome;
    auto prompts = std::make_shared<std::vector<std::string>>();
    const bool typed = c.typed;
    bench.handler->prompt = [prompts, typed](std::string_view label) -> std::optional<ct::base::SecretString> {
        // Recorded before the cancel check, so a dialog that was shown and then cancelled still
        // counts as a prompt.
        prompts->emplace_back(label);
        if (!typed)
            return std::nullopt;
        return ct::base::SecretString(kTypedClientSecret);
    };
    const OAuthLoginServices services =
        stand_in_logins(run.logins, c.catalogue != nullptr ? *c.catalogue : no_templates(), c.discovery);
    bench.handler->catalogue["credential_oauth_login"].route = route_for<OauthLoginArgs>(
        [services](const ToolCall& call, OauthLoginArgs args) { return oauth_login(call, std::move(args), services); });
    // The language is not tied to the bench and would carry over into the next case, so it is set
    // just before the call and put back to English right after it.
    if (c.chinese)
        ct::i18n::set_language("zh");
    // Works on a copy because the row is const. Only absent keys are filled in, so a row that
    // gives its own name, such as "google-work", keeps it.
    json args = c.args;
    if (!args.contains("purpose"))
        args["purpose"] = "mail";
    if (!args.contains("name"))
        args["name"] = "x";
    run.answered = bench.call("credential_oauth_login", args.dump());
    ct::i18n::set_language("en");
    run.prompts = *prompts;
    // The bench is still alive at this point, so the requests are copied under the lock that
    // answer() uses.
    const std::lock_guard lock(vault->mutex);
    run.requests = vault->requests;
    return run;
}

// The full text of a successful answer. Without a prefix the sentence starts with a capital,
// "Authorization complete."; after a prefix it continues in lower case, as in: Saved OAuth
// configuration "oauth2/x"; authorization complete.
std::string completed(const std::string& prefix, const std::string& name, const json& answer = kLoginAnswer) {
    return prefix + (prefix.empty() ? "Authorization " : "authorization ") +
           "complete. Use credential_access_token (name: \"" + name + "\") to get access tokens from now on.\n" +
           answer.dump(2);
}

// The host is that of the token endpoint, since that is where the secret goes. In the google case
// the authorization URL is on accounts.google.com, yet the dialog names oauth2.googleapis.com.
std::string secret_dialog(const std::string& label, const std::string& client_id, const std::string& host) {
    return "Enter the OAuth client secret\n\nCredential: " + label + "\nclient_id: " + client_id +
           "\nIt will only be sent to: " + host;
}

// Builds an info answer. The defaults match the name run_case fills in and the "oauth2" type that
// the saved requests show when no type is given.
json credential(const json& config, const std::string& type = "oauth2", const std::string& name = "x",
                const std::string& kind = "oauth2") {
    return {{"type", type}, {"name", name}, {"kind", kind}, {"config", config}};
}

// Scopes, authentication method and redirect URI differ from what the google preset gives a new
// credential, so after a change of provider each field shows whether it was carried over or
// replaced.
const json kGithubSaved = {{"provider", "github"},
                           {"flow", "device_code"},
                           {"client_id", "gh-client"},
                           {"authorization_url", "https://github.com/login/oauth/authorize"},
                           {"token_url", "https://github.com/login/oauth/access_token"},
                           {"device_authorization_url", "https://github.com/login/device/code"},
                           {"scopes", {"repo"}},
                           {"extra_auth_params", {{"allow_signup", "false"}}},
                           {"token_auth_method", "client_secret_basic"},
                           {"redirect_uri", "http://127.0.0.1:8765/callback"}};

// The extra parameters are written b before a on purpose of no order: the json object sorts them,
// and the login is expected to receive a first.
const json kMicrosoftSaved = {{"provider", "microsoft"},
                              {"flow", "authorization_code"},
                              {"client_id", "ms-client"},
                              {"authorization_url", "https://login.microsoftonline.com/common/oauth2/v2.0/authorize"},
                              {"token_url", "https://login.microsoftonline.com/common/oauth2/v2.0/token"},
                              {"device_authorization_url", "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode"},
                              {"scopes", {"User.Read", "offline_access"}},
                              {"extra_auth_params", {{"b", "2"}, {"a", "1"}}},
                              {"token_auth_method", "client_secret_post"},
                              {"redirect_uri", "http://localhost:47902/callback"}};

// What kCustomArgs is saved as when nothing else is given. Fields without a value are still
// present, as null, an empty array or an empty object, and json equality tells these three apart.
const json kCustomSaved = {{"provider", "custom"},
                           {"flow", "authorization_code"},
                           {"client_id", "c"},
                           {"authorization_url", "https://idp.test/auth"},
                           {"token_url", "https://idp.test/token"},
                           {"device_authorization_url", nullptr},
                           {"scopes", json::array()},
                           {"extra_auth_params", json::object()},
                           {"token_auth_method", "client_secret_post"},
                           {"redirect_uri", nullptr}};

// The fewest arguments these cases use to create a credential without a provider or issuer. Secret
// handling is left at its default, so saving with them asks the owner for the secret.
const json kCustomArgs = {{"client_id", "c"}, {"authorization_url", "https://idp.test/auth"},
                          {"token_url", "https://idp.test/token"}};

// The base is taken by value, so the shared constants stay untouched. update() replaces whole
// top-level keys without merging nested objects: a new extra_auth_params would drop all the old
// entries.
json with(json base, const json& changes) {
    base.update(changes);
    return base;
}

// The first exists finds nothing, the configuration is saved, and info reads it back for the
// login.
const std::vector<std::string> kNewSave = {"exists", "setupProtocol", "info"};
// Here the first exists and info load the stored configuration to merge into, a second exists
// comes right before the save, and the last info reads back the result. A re-run without changes
// is shorter: exists, info, info.
const std::vector<std::string> kReplace = {"exists", "info", "exists", "setupProtocol", "info"};

// Only the beginning of an answer. Rows that use it alone set starts; the others pass it to
// completed() as the prefix.
std::string saved_as(const std::string& label) { return "Saved OAuth configuration \"" + label + "\"; "; }
std::string replaced_as(const std::string& label) { return "Replaced OAuth configuration \"" + label + "\"; "; }

TEST(OAuthLogin, TheFrameMergesChecksSavesAndRunsTheStoredFlow) {
    const std::string letters100(100, 'a');
    std::vector<LoginCase> cases = {
        {"only the name re-runs the stored login: no save, no dialog", credential(kMicrosoftSaved), json::object(),
         completed("", "x"), false, {"exists", "info", "info"}, {},
         [](const LoginRun& run) {
             // ASSERT, because the next line indexes the vector. It leaves only this lambda, so
             // the remaining cases still run.
             ASSERT_EQ(run.logins->browser.size(), 1u);
             const BrowserLoginInput& in = run.logins->browser[0];
             EXPECT_EQ(in.authorization_url, "https://login.microsoftonline.com/common/oauth2/v2.0/authorize");
             EXPECT_EQ(in.client_id, "ms-client");
             EXPECT_EQ(in.scopes, (std::vector<std::string>{"User.Read", "offline_access"}));
             EXPECT_EQ(in.extra_auth_params,
                       (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}}));
             EXPECT_EQ(in.redirect_uri, "http://localhost:47902/callback");
             EXPECT_EQ(in.loopback_host, "localhost");
             EXPECT_EQ(in.type, "oauth2");
             EXPECT_EQ(in.name, "x");
             EXPECT_EQ(in.purpose, "mail");
             EXPECT_TRUE(run.logins->device.empty());
         }},
        {"a description alone changes nothing", credential(kGithubSaved), {{"description", "new words"}},
         completed("", "x"), false, {"exists", "info", "info"}, {},
         [](const LoginRun& run) {
             EXPECT_EQ(run.logins->device, (std::vector<std::vector<std::string>>{{"oauth2", "x", "mail"}}));
         }},
        {"only the name on a missing credential", std::nullopt, json::object(),
         "client_id is required to create an OAuth credential.", true, {"exists"}},
        {"a credential of another kind", credential(json::object(), "api", "x", "static"), {{"type", "api"}},
         "\"api/x\" already exists and is not an OAuth credential.", true, {"exists", "info"}},
        {"google over a saved github configuration", credential(kGithubSaved), {{"provider", "google"}},
         replaced_as("oauth2/x"), false, kReplace,
         {secret_dialog("oauth2/x", "gh-client", "oauth2.googleapis.com")},
         [](const LoginRun& run) {
             const json setup = run.sent("setupProtocol").at(0);
             // Naming a provider replaces the three endpoints and the extra parameters, so
             // allow_signup is gone. Flow, client id, scopes, authentication method and redirect
             // URI come from the stored github configuration.
             EXPECT_EQ(setup["config"],
                       json({{"provider", "google"},
                             {"flow", "device_code"},
                             {"client_id", "gh-client"},
                             {"authorization_url", "https://accounts.google.com/o/oauth2/v2/auth"},
                             {"token_url", "https://oauth2.googleapis.com/token"},
                             {"device_authorization_url", "https://oauth2.googleapis.com/device/code"},
                             {"scopes", {"repo"}},
                             {"extra_auth_params", {{"access_type", "offline"}, {"prompt", "consent"}}},
                             {"token_auth_method", "client_secret_basic"},
                             {"redirect_uri", "http://127.0.0.1:8765/callback"}}));
             // The client id is still gh-client, but the token endpoint moved from github.com to
             // oauth2.googleapis.com, so the stored secret is not offered for reuse and the typed
             // one is sent.
             EXPECT_EQ(setup["reuseClientSecret"], false);
             EXPECT_EQ(setup["overwrite"], true);
             EXPECT_EQ(setup["secrets"], json({{"client_secret", kTypedClientSecret}}));
             EXPECT_EQ(run.logins->device.size(), 1u);
         },
         nullptr, true},
        {"a tenant alone resolves the saved provider again", credential(kMicrosoftSaved), {{"tenant", "contoso.example"}},
         replaced_as("oauth2/x"), false, kReplace,
         {secret_dialog("oauth2/x", "ms-client", "login.microsoftonline.com")},
         [](const LoginRun& run) {
             // The tenant takes the place of "common" in all three endpoints. The token host stays
             // login.microsoftonline.com and only the path changes, yet the row still expects the
             // owner to be asked for the secret.
             const json config = run.sent("setupProtocol").at(0)["config"];
             EXPECT_EQ(config["provider"], "microsoft");
             EXPECT_EQ(config["authorization_url"],
                       "https://login.microsoftonline.com/contoso.example/oauth2/v2.0/authorize");
             EXPECT_EQ(config["token_url"], "https://login.microsoftonline.com/contoso.example/oauth2/v2.0/token");
             EXPECT_EQ(config["device_authorization_url"],
                       "https://login.microsoftonline.com/contoso.example/oauth2/v2.0/devicecode");
             // Unlike the change to google above, a tenant alone leaves the stored extra
             // parameters in place.
             EXPECT_EQ(config["extra_auth_params"], json({{"a", "1"}, {"b", "2"}}));
             // The login must run with the new endpoint, not with the one that was stored when the
             // call began.
             EXPECT_EQ(run.logins->browser.at(0).authorization_url,
                       "https://login.microsoftonline.com/contoso.example/oauth2/v2.0/authorize");
         },
         nullptr, true},
        {"a public client has no secret", std::nullopt, with(kCustomArgs, {{"public_client", true}}),
         completed(saved_as("oauth2/x"), "x"), false, kNewSave, {},
         [](const LoginRun& run) {
             // The complete request, compared as a whole, so an additional key would fail as well.
             // For a public client the secrets are empty and reuse is false at the same time:
             // there is no secret to send and none to keep.
             const json expected = {
                 {"kind", "oauth2"},
                 {"type", "oauth2"},
                 {"name", "x"},
                 {"config", with(kCustomSaved, {{"token_auth_method", "none"}})},
                 {"secrets", json::object()},
                 {"reuseClientSecret", false},
                 {"description", nullptr},
                 {"type_description", "OAuth 2.0 authorization"},
                 {"overwrite", false},
                 {"purpose", "mail"}};
             // Comparing against a vector of one also pins down that the configuration was saved
             // exactly once.
             EXPECT_EQ(run.sent("setupProtocol"), std::vector<json>{expected});
             ASSERT_EQ(run.logins->browser.size(), 1u);
             // With no redirect URI in the arguments or the configuration, neither it nor a
             // loopback host is passed on, and the fields stay empty rather than holding an empty
             // string.
             EXPECT_EQ(run.logins->browser[0].loopback_host, std::nullopt);
             EXPECT_EQ(run.logins->browser[0].redirect_uri, std::nullopt);
         }},
        {"a public client cannot use client credentials", std::nullopt,
         with(kCustomArgs, {{"public_client", true}, {"flow", "client_credentials"}}),
         "The client_credentials flow requires a client secret.", true, {"exists"}},
        {"the same client keeps its stored secret", credential(kCustomSaved),
         {{"scopes", {"a", "b"}}, {"description", "work mail"}}, replaced_as("oauth2/x"), false, kReplace, {},
         [](const LoginRun& run) {
             // Client id and endpoints are unchanged and only the scopes and description differ,
             // so no dialog appears. The request carries no secret and asks the helper to keep the
             // one it has.
             const json setup = run.sent("setupProtocol").at(0);
             EXPECT_EQ(setup["reuseClientSecret"], true);
             EXPECT_EQ(setup["secrets"], json::object());
             EXPECT_EQ(setup["description"], "work mail");
             EXPECT_EQ(setup["config"]["scopes"], json({"a", "b"}));
         },
         nullptr, true},
        {"a refused reuse asks once and saves again", credential(kCustomSaved), {{"scopes", {"a"}}},
         replaced_as("oauth2/x"), false, {"exists", "info", "exists", "setupProtocol", "setupProtocol", "info"},
         {secret_dialog("oauth2/x", "c", "idp.test")},
         [](const LoginRun& run) {
             // With one refusal set, the first save asks for reuse and fails with [SECRET_REBIND].
             // The owner is then asked once, and the second save sends the typed secret with the
             // same configuration.
             const auto setups = run.sent("setupProtocol");
             ASSERT_EQ(setups.size(), 2u);
             EXPECT_EQ(setups[0]["reuseClientSecret"], true);
             EXPECT_EQ(setups[0]["secrets"], json::object());
             EXPECT_EQ(setups[1]["reuseClientSecret"], false);
             EXPECT_EQ(setups[1]["secrets"], json({{"client_secret", kTypedClientSecret}}));
             EXPECT_EQ(setups[1]["config"], setups[0]["config"]);
         },
         nullptr, true, 1},
        {"a refused reuse twice is final", credential(kCustomSaved), {{"scopes", {"a"}}},
         "Error: [SECRET_REBIND] the stored client secret cannot serve the changed client", true,
         {"exists", "info", "exists", "setupProtocol", "setupProtocol"}, {secret_dialog("oauth2/x", "c", "idp.test")},
         [](const LoginRun& run) {
             // Both saves are refused here. The second already carried the typed secret, so there
             // is no further dialog or attempt, the helper's message becomes the answer and no
             // login starts.
             EXPECT_EQ(run.sent("setupProtocol").at(1)["reuseClientSecret"], false);
             EXPECT_TRUE(run.logins->browser.empty());
         },
         nullptr, false, 2},
        {"a new client id asks for its secret", credential(kCustomSaved), {{"client_id", "other"}},
         replaced_as("oauth2/x"), false, kReplace, {secret_dialog("oauth2/x", "other", "idp.test")}, {}, nullptr, true},
        {"the dialog names a port other than 443", std::nullopt,
         with(kCustomArgs, {{"token_url", "https://IDP.test:8443/token"}}), saved_as("oauth2/x"), false, kNewSave,
         {secret_dialog("oauth2/x", "c", "idp.test:8443")}, {}, nullptr, true},
        {"a cancelled secret dialog saves nothing", std::nullopt, kCustomArgs,
         "Error: Input cancelled by the user; nothing was saved.", true, {"exists"},
         {secret_dialog("oauth2/x", "c", "idp.test")}, {}, nullptr, false, 0, false},
        {"empty scopes get the preset's required ones", std::nullopt,
         {{"provider", "microsoft"}, {"client_id", "c"}, {"scopes", json::array()}}, saved_as("oauth2/x"), false,
         kNewSave, {secret_dialog("oauth2/x", "c", "login.microsoftonline.com")},
         [](const LoginRun& run) {
             // The caller passed an empty list, but the preset still adds offline_access, without
             // which the interactive login would not ask for a refresh token.
             const json config = run.sent("setupProtocol").at(0)["config"];
             EXPECT_EQ(config["scopes"], json({"offline_access"}));
             EXPECT_EQ(run.logins->browser.at(0).loopback_host, "localhost");
         },
         nullptr, true},
        {"client credentials answer without the token", std::nullopt,
         {{"provider", "microsoft"}, {"client_id", "c"}, {"scopes", json::array()}, {"flow", "client_credentials"}},
         completed(saved_as("oauth2/x"), "x", {{"expires_at", 1797559200}, {"scope", "a b"}}), false,
         {"exists", "setupProtocol", "info", "accessToken"}, {secret_dialog("oauth2/x", "c", "login.microsoftonline.com")},
         [](const LoginRun& run) {
             // Same provider and same empty list as the previous row, but under client_credentials
             // nothing is added: offline_access belongs to a user's login, and this flow has no
             // user.
             EXPECT_EQ(run.sent("setupProtocol").at(0)["config"]["scopes"], json::array());
             // This flow ends in a token request instead of a login. It is forced, so the new
             // configuration is actually tried rather than answered from an earlier token.
             EXPECT_EQ(run.sent("accessToken").at(0), json({{"type", "oauth2"}, {"name", "x"}, {"force", true}, {"purpose", "mail"}}));
             EXPECT_EQ(run.answered.text.find(kAccessToken), std::string::npos);
             EXPECT_TRUE(run.logins->browser.empty() && run.logins->device.empty());
         }},
        {"an http token endpoint", std::nullopt, with(kCustomArgs, {{"token_url", "http://idp.test/token"}}),
         "Error: token_url must be an https URL", true, {"exists"}},
        {"a token host with an underscore", std::nullopt, with(kCustomArgs, {{"token_url", "https://id_p.test/token"}}),
         "Error: token_url must be an https URL", true, {"exists"}},
        {"a client id of 201 characters", std::nullopt, with(kCustomArgs, {{"client_id", std::string(201, 'c')}}),
         "Error: client_id has an invalid format", true, {"exists"}},
        {"a client id with a space", std::nullopt, with(kCustomArgs, {{"client_id", "a b"}}),
         "Error: client_id has an invalid format", true, {"exists"}},
        {"no token endpoint", std::nullopt, {{"client_id", "c"}},
         "Missing token_url: specify provider, issuer, or token_url.", true, {"exists"}},
        {"a device flow without its endpoint", std::nullopt,
         {{"provider", "dropbox"}, {"client_id", "c"}, {"flow", "device_code"}},
         "This provider has no device code endpoint; use authorization_code or specify device_authorization_url.", true,
         {"exists"}},
        {"a browser flow without its endpoint", std::nullopt, {{"client_id", "c"}, {"token_url", "https://idp.test/t"}},
         "The authorization code flow requires authorization_url.", true, {"exists"}},
        {"an unknown provider", std::nullopt, {{"provider", "nope"}, {"client_id", "c"}},
         "Unknown provider \"nope\". Available: dropbox, github, gitlab, google, microsoft, outlook, outlook_graph; for "
         "other services use issuer or specify the endpoints manually.",
         true, {"exists"}},
        {"a template name is no preset without the catalogue", std::nullopt, {{"provider", "Google"}, {"client_id", "c"}},
         "Unknown provider \"Google\". Available: dropbox, github, gitlab, google, microsoft, outlook, outlook_graph; "
         "for other services use issuer or specify the endpoints manually.",
         true, {"exists"}},
        {"a template of the catalogue serves as provider", std::nullopt, {{"provider", "Google"}, {"client_id", "c"}},
         saved_as("oauth2/x"), false, kNewSave, {secret_dialog("oauth2/x", "c", "idp.test")},
         [](const LoginRun& run) {
             const json config = run.sent("setupProtocol").at(0)["config"];
             // The provider is saved as the caller spelled it, "Google", while the template is
             // listed as "google".
             EXPECT_EQ(config["provider"], "Google");
             EXPECT_EQ(config["authorization_url"], "https://idp.test/google/auth");
             EXPECT_EQ(config["token_url"], "https://idp.test/google/token");
             // The template has no device endpoint, so null is saved rather than the device URL of
             // the built-in preset.
             EXPECT_EQ(config["device_authorization_url"], nullptr);
             EXPECT_EQ(config["scopes"], json({"openid"}));
             EXPECT_EQ(config["extra_auth_params"], json({{"hd", "example.com"}}));
             // Comes from the template; a configuration made from bare endpoints gets
             // client_secret_post, as kCustomSaved shows.
             EXPECT_EQ(config["token_auth_method"], "client_secret_basic");
         },
         &google_template(), true},
        {"a tenant of 100 letters", std::nullopt, {{"provider", "google"}, {"client_id", "c"}, {"tenant", letters100}},
         saved_as("oauth2/x"), false, kNewSave, {secret_dialog("oauth2/x", "c", "oauth2.googleapis.com")}, {}, nullptr,
         true},
        {"a tenant of 101 letters", std::nullopt,
         {{"provider", "google"}, {"client_id", "c"}, {"tenant", letters100 + "a"}},
         "Error: Invalid tenant: " + letters100 + "a", true, {"exists"}},
        {"a tenant with an underscore", std::nullopt, {{"provider", "google"}, {"client_id", "c"}, {"tenant", "a_b"}},
         "Error: Invalid tenant: a_b", true, {"exists"}},
        {"an empty tenant", std::nullopt, {{"provider", "google"}, {"client_id", "c"}, {"tenant", ""}},
         "Error: Invalid tenant: ", true, {"exists"}},
        {"a new google credential", std::nullopt,
         {{"name", "google-work"}, {"provider", "google"}, {"client_id", "123.apps.googleusercontent.com"}},
         completed(saved_as("oauth2/google-work"), "google-work"), false, kNewSave,
         {secret_dialog("oauth2/google-work", "123.apps.googleusercontent.com", "oauth2.googleapis.com")},
         [](const LoginRun& run) {
             ASSERT_EQ(run.logins->browser.size(), 1u);
             const BrowserLoginInput& in = run.logins->browser[0];
             EXPECT_EQ(in.authorization_url, "https://accounts.google.com/o/oauth2/v2/auth");
             // No scopes were given, so these are the preset's defaults. The google case over a
             // stored configuration kept "repo" instead, because stored scopes come before the
             // defaults.
             EXPECT_EQ(in.scopes, (std::vector<std::string>{"openid", "email"}));
             EXPECT_EQ(in.extra_auth_params,
                       (std::vector<std::pair<std::string, std::string>>{{"access_type", "offline"}, {"prompt", "consent"}}));
             EXPECT_EQ(in.name, "google-work");
             EXPECT_EQ(run.sent("setupProtocol").at(0)["config"]["token_auth_method"], "client_secret_post");
         }},
        {"a login cancelled by the owner is shown as it stands", credential(kCustomSaved), json::object(),
         "Authorization was cancelled by the user.", true, {"exists", "info", "info"}, {}, {}, nullptr, false, 0, true,
         LoginFailure{"Authorization was cancelled by the user.", true}},
        {"a failed login is an error", credential(kCustomSaved), json::object(),
         "Error: Timed out waiting for browser authorization (5 minutes)", true, {"exists", "info", "info"}, {}, {},
         nullptr, false, 0, true, LoginFailure{"Timed out waiting for browser authorization (5 minutes)", false}},
        {"an approval status of the login is rendered", credential(kCustomSaved), json::object(), "", false,
         {"exists", "info", "info"}, {},
         [](const LoginRun& run) { EXPECT_FALSE(run.answered.text.starts_with("Error:")) << run.answered.text; }, nullptr,
         true, 0, true,
         LoginFailure{R"([CORSANTH_APPROVAL_RESULT]{"approval_id":"A1","status":"approval_denied"})", false}},
    };
    // The Chinese rows repeat paths already covered in English, so what they add is the wording.
    // The JSON after the sentence is the same in both languages.
    LoginCase zh_saved{"in Chinese", std::nullopt,
                       {{"name", "google-work"}, {"provider", "google"}, {"client_id", "c"}, {"flow", "device_code"}},
                       "已保存 OAuth 配置 \"oauth2/google-work\"；授权完成。之后用 credential_access_token（name: "
                       "\"google-work\"）获取 access token。\n" + kLoginAnswer.dump(2),
                       false, kNewSave,
                       {"请输入 OAuth client secret\n\n凭证：oauth2/google-work\nclient_id：c\n它只会被发送到：oauth2.googleapis.com"},
                       [](const LoginRun& run) {
                           // Saved along with the type, so this text follows the language of the
                           // call that creates it.
                           EXPECT_EQ(run.sent("setupProtocol").at(0)["type_description"], "OAuth 2.0 授权");
                       }};
    // Nothing is saved on a re-run, so the answer starts directly with the completion sentence,
    // with no configuration named before it.
    LoginCase zh_reauth{"re-run in Chinese", credential(kGithubSaved), json::object(),
                        "授权完成。之后用 credential_access_token（name: \"x\"）获取 access token。\n" + kLoginAnswer.dump(2),
                        false, {"exists", "info", "info"}};
    LoginCase zh_unknown{"an unknown provider in Chinese", std::nullopt, {{"provider", "nope"}, {"client_id", "c"}},
                         "未知的 provider \"nope\"。可用：dropbox、github、gitlab、google、microsoft、outlook、outlook_graph；"
                         "其他服务请用 issuer 或手动指定端点。",
                         true, {"exists"}};
    LoginCase zh_cancelled{"a cancelled dialog in Chinese", std::nullopt, kCustomArgs, "错误：用户取消了输入，未保存。",
                           true, {"exists"}, {"请输入 OAuth client secret\n\n凭证：oauth2/x\nclient_id：c\n它只会被发送到：idp.test"}};
    // Set by name, which avoids spelling out the positional fields that come before it.
    zh_cancelled.typed = false;
    for (LoginCase* zh : {&zh_saved, &zh_reauth, &zh_unknown, &zh_cancelled}) {
        // Has to precede the push_back, which stores a copy; a change to the original afterwards
        // would not reach the table.
        zh->chinese = true;
        cases.push_back(*zh);
    }
    for (const LoginCase& c : cases) {
        // Adds the title to each failure below, since all rows report from the same lines.
        SCOPED_TRACE(c.title);
        const LoginRun run = run_case(c);
        // An empty text with starts set matches any answer. The approval status row relies on this
        // and leaves the real check to its own function.
        if (c.starts)
            EXPECT_TRUE(run.answered.text.starts_with(c.text)) << run.answered.text;
        else
            EXPECT_EQ(run.answered.text, c.text);
        EXPECT_EQ(run.answered.is_error, c.is_error) << run.answered.text;
        EXPECT_EQ(run.ops(), c.ops);
        EXPECT_EQ(run.prompts, c.prompts);
        // Looks at each save, refused ones included, and does nothing for rows that never save.
        for (const json& setup : run.sent("setupProtocol")) {
            EXPECT_FALSE(setup.contains("typeDescription"));
            EXPECT_EQ(setup["type_description"], c.chinese ? "OAuth 2.0 授权" : "OAuth 2.0 authorization");
        }
        EXPECT_EQ(run.answered.text.find(kTypedClientSecret), std::string::npos);
        // Many rows have no check of their own, and calling an empty std::function would throw.
        if (c.check)
            c.check(run);
    }
}

#ifdef CT_TEST_HOOKS

TEST(OAuthLogin, AnIssuerSuppliesEndpointsAfterTheArgumentsAndBeforeWhatIsStored) {
    // Static, so the CA is made once and stays alive for as long as the stub that is built from
    // it.
    static const ct::test::TestCa ca;
    ct::test::HttpsStub idp(ca, {"idp.test"});
    idp.route("/.well-known/openid-configuration",
              ct::test::StubAnswer{200,
                                   {{"Content-Type", "application/json"}},
                                   json({{"issuer", "https://idp.test"},
                                         {"token_endpoint", "https://idp.test/oidc/token"},
                                         {"authorization_endpoint", "https://idp.test/oidc/auth"},
                                         {"device_authorization_endpoint", "https://idp.test/oidc/device"}})
                                       .dump()});
    // Starts from the settings the tool itself uses for discovery and changes only the trust
    // anchor and where idp.test connects to, so the other settings apply here as well.
    ct::net::HttpsClientSettings settings = oidc_client_settings();
    settings.trust_anchors_pem = ca.certificate_pem();
    settings.connect_to = {idp.connect_to("idp.test")};

    LoginCase fresh{"a new credential from an issuer", std::nullopt,
                    {{"issuer", "https://idp.test/"}, {"client_id", "c"}, {"flow", "device_code"}},
                    saved_as("oauth2/x"), false, kNewSave, {secret_dialog("oauth2/x", "c", "idp.test")}};
    fresh.starts = true;
    fresh.discovery = settings;
    const LoginRun made = run_case(fresh);
    EXPECT_TRUE(made.answered.text.starts_with(fresh.text)) << made.answered.text;
    EXPECT_EQ(made.ops(), fresh.ops);
    EXPECT_EQ(made.prompts, fresh.prompts);
    // With an issuer and no provider, the provider is saved as "oidc". All three endpoints come
    // from the discovery document, and the rest equals what bare endpoints would give.
    EXPECT_EQ(made.sent("setupProtocol").at(0)["config"],
              with(kCustomSaved, {{"provider", "oidc"},
                                  {"flow", "device_code"},
                                  {"authorization_url", "https://idp.test/oidc/auth"},
                                  {"token_url", "https://idp.test/oidc/token"},
                                  {"device_authorization_url", "https://idp.test/oidc/device"}}));
    EXPECT_EQ(made.logins->device.size(), 1u);

    // All three sources compete here: the argument gives one endpoint, the issuer offers all
    // three, and the stored github configuration has its own.
    LoginCase over{"an issuer over a stored configuration", credential(kGithubSaved),
                   {{"issuer", "https://idp.test"}, {"authorization_url", "https://idp.test/mine"}},
                   replaced_as("oauth2/x"), false, kReplace, {secret_dialog("oauth2/x", "gh-client", "idp.test")}};
    over.discovery = settings;
    const LoginRun replaced = run_case(over);
    EXPECT_TRUE(replaced.answered.text.starts_with(over.text)) << replaced.answered.text;
    const json config = replaced.sent("setupProtocol").at(0)["config"];
    // The issuer does not rename the stored provider. The argument wins for authorization_url, the
    // issuer supplies the other two endpoints, and the extra parameters remain the stored ones.
    EXPECT_EQ(config["provider"], "github");
    EXPECT_EQ(config["authorization_url"], "https://idp.test/mine");
    EXPECT_EQ(config["token_url"], "https://idp.test/oidc/token");
    EXPECT_EQ(config["device_authorization_url"], "https://idp.test/oidc/device");
    EXPECT_EQ(config["extra_auth_params"], json({{"allow_signup", "false"}}));

    LoginCase plain{"an http issuer", std::nullopt, {{"issuer", "http://idp.test"}, {"client_id", "c"}},
                    "Error: issuer must use https", true, {"exists"}};
    plain.discovery = settings;
    const LoginRun refused = run_case(plain);
    EXPECT_EQ(refused.answered.text, plain.text);
    EXPECT_TRUE(refused.answered.is_error);
    EXPECT_EQ(refused.ops(), plain.ops);
    // One fetch for each of the first two runs. The http issuer was refused before any request was
    // made, otherwise the count could be higher.
    EXPECT_EQ(idp.hits("/.well-known/openid-configuration"), 2u);
}

#endif

// Leaves the registered route in place, unlike run_case. A missing credential without a client_id
// ends the call after the exists check, so neither a dialog nor a real login is reached.
TEST(OAuthLogin, TheRegisteredToolRunsTheFrame) {
    auto vault = std::make_shared<Vault>();
    ToolBench bench({vault_script(vault)});
    const Answered answered = bench.call("credential_oauth_login", R"({"purpose":"mail","name":"x"})");
    EXPECT_EQ(answered.text, "client_id is required to create an OAuth credential.");
    EXPECT_TRUE(answered.is_error);
}

TEST(OAuthLogin, HttpsUrlHost) {
    // The error message is compared as text, so the test sets the language itself instead of
    // relying on the order in which tests run.
    ct::i18n::set_language("en");
    // Each pair is a URL and the expected host, where an empty host means the URL must be refused.
    // Port 443 is dropped, another port is kept, and letters are lowered:
    // Login.Example-1.test:8443 becomes login.example-1.test:8443.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://idp.test/token", "idp.test"},
        {"https://idp.test:443/token", "idp.test"},
        {"https://Login.Example-1.test:8443/x?y", "login.example-1.test:8443"},
        {"https://127.0.0.1/t", "127.0.0.1"},
        {"http://idp.test/token", ""},
        {"https://[::1]/token", ""},
        {"https://id_p.test/token", ""},
        {"not a url", ""},
    };
    for (const auto& [url, host] : cases) {
        // The second argument is the field name that the error message starts with.
        const auto found = https_url_host(url, "token_url");
        if (host.empty()) {
            // ASSERT in both branches, because the line after it reads the error or the value, and
            // only one of them is there.
            ASSERT_FALSE(found.ok()) << url;
            EXPECT_EQ(found.error().message, "token_url must be an https URL");
        } else {
            ASSERT_TRUE(found.ok()) << url;
            EXPECT_EQ(*found, host);
        }
    }
}

}  // namespace
}  // namespace ct::mcp

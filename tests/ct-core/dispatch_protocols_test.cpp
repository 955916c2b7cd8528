// The protocol-credential operations at dispatcher level: a real vault in a temporary folder,
// the owner's agent scripted, and the token endpoints and STS served by a loopback TLS stub
// under their real host names (the client's host mapping keeps the name in Host and in TLS),
// with a hand-driven clock and a sleeper that only advances it.
#include "ct-core/dispatch_protocols.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core_fixture.hpp"
#include "scripted_agent.hpp"
#include "ct-core/aws_ops.hpp"
#include "ct-core/dispatch.hpp"
#include "ct-core/protocol_ops.hpp"
#include "ct-net/form_urlencoded.hpp"
#include "ct-protocols/aws.hpp"
#include "ct-protocols/env.hpp"
#include "ct-protocols/index.hpp"
#include "ct-protocols/records.hpp"
#include "ct-protocols/totp.hpp"
#include "ct-vault/protocol_credentials.hpp"
#include "ct-vault/write_lock.hpp"
#include "support/https_stub.hpp"
#include "support/manual_clock.hpp"
#include "support/manual_sleeper.hpp"
#include "support/test_ca.hpp"

namespace ct::core {
namespace {

#ifdef CT_TEST_HOOKS

using namespace testing;
using base::SecretString;
using base::json::JsonBox;
using test::StubAnswer;
using test::StubRequest;
using vault::Kind;

constexpr std::int64_t kNow = 1797498224123;  // 2026-12-17T09:03:44.123Z
// A host that a test talks to must be listed here: the list names the hosts the stub serves and
// also drives the connection mapping in client_settings.
const std::vector<std::string> kHosts = {"idp.test", "sts.us-east-1.amazonaws.com", "sts.cn-north-1.amazonaws.com.cn"};
constexpr std::string_view kLongTermSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
// RFC 6238's SHA-1 test key, "12345678901234567890".
constexpr std::string_view kTotpKey = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// Names are compared with exact case, so callers must spell a field as the client sends it ("Host"
// but "x-amz-date"). The first match wins; a field sent several times has to be collected by hand,
// as the Accept check further down does.
std::string header_value(const StubRequest& request, std::string_view name) {
    for (const auto& [field, value] : request.headers)
        if (field == name)
            return value;
    return "(none)";
}

using Form = std::vector<std::pair<std::string, std::string>>;

// Keeps the pairs in body order and keeps repeated names, so comparing two Forms also checks the
// order in which fields were sent.
Form form_of(std::string_view body) {
    Form out;
    for (const net::FormPair& pair : net::parse_form(body))
        out.emplace_back(pair.name, std::string(pair.value.view()));
    return out;
}

StubAnswer json_answer(unsigned status, std::string body) {
    return StubAnswer{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

class ProtocolDispatchKit : public VaultTest {
  protected:
    // Trusts only the test CA as its anchor and redirects each known host to the stub, so
    // certificate and host name checks run as they would against the real names.
    net::HttpsClientSettings client_settings() const {
        net::HttpsClientSettings s;
        s.trust_anchors_pem = ct::test::shared_test_ca().certificate_pem();
        for (const std::string& host : kHosts)
            s.connect_to.push_back(stub.connect_to(host));
        return s;
    }

    // The context is built anew on each call, so a test may replace blocking or flip let_go
    // between two runs. The flag is read through a lambda, which also lets it change while a
    // request is under way. The named box keeps the parameters alive until run_task has finished
    // the coroutine.
    DispatchResult run(DispatchOp op, const Json& params) {
        DispatchContext context{.vault = vault, .client = client, .agent = owner,
                                .abandoned = [this] { return let_go.load(); }, .blocking = blocking,
                                .protocols = &env};
        const JsonBox box(params);
        return run_task(dispatch_request(context, op, box));
    }
    // Flattens an outcome into one comparable text: compact JSON with its keys in alphabetical
    // order, or "error: " followed by the message.
    std::string ask(DispatchOp op, std::string_view params) { return answer_of(run(op, json(params))); }

    // Stores straight into the vault, past setupProtocol and its questions to the owner. Overwrite
    // is on, so a test can add a name again to reset its config, secrets and state. A failed
    // ASSERT leaves only this helper and not the calling test.
    void add(const std::string& name, Kind kind, JsonBox config, std::map<std::string, SecretString> secrets) {
        vault::ProtocolCredentialInput input;
        input.type = "t";
        input.name = name;
        input.kind = kind;
        input.config = std::move(config);
        input.secrets = std::move(secrets);
        input.overwrite = true;
        auto added = vault::add_protocol_credential(vault, input);
        ASSERT_TRUE(added.ok()) << added.error().message;
    }
    // Changes the stored record directly, without the checks a setup would apply, which lets tests
    // plant values such as a period of 0. The credential must already exist, because at() throws
    // for a missing key.
    void edit(const std::string& name, const std::function<void(vault::CredentialRecord&)>& change) {
        ASSERT_TRUE(vault::update_vault(vault, [&](vault::VaultData& data) -> base::Status {
                        change(data.credentials.at("t").at(name));
                        return {};
                    }).ok());
    }
    // Replaces the whole state, so whatever was remembered before, such as a session or the last
    // MFA code, is gone afterwards.
    void set_state(const std::string& name, std::string_view state) {
        edit(name, [&](vault::CredentialRecord& r) { vault::set_state(r, json(state)); });
    }
    // The whole stored record as text, to see that a failure changed nothing.
    std::string stored_record(const std::string& name) {
        return base::json::to_std(base::json::write_compact(vault::serialize_credential_record(record("t", name))));
    }
    std::string state_of(const std::string& name) {
        const auto r = record("t", name);
        return r.state ? compact(r.state->get()) : "(none)";
    }

    // Declaration order matters here, since members are initialised in this order: sleeper needs
    // clock, and env needs clock, sleeper and, through client_settings, a stub that is already
    // listening. Moving env further up would make it read members that do not exist yet.
    test::HttpsStub stub{ct::test::shared_test_ca(), kHosts};
    test::ManualClock clock{kNow};
    test::ManualSleeper sleeper{clock};
    protocols::ProtocolEnv env{clock, sleeper, client_settings()};
    ScriptedOwner owner;
    ipc::ClientContext client{.client = "mcp", .session = "s-1"};
    // Empty by default. A test assigns a hook to act just before or after a vault step, and sets
    // nullptr to go back to the default.
    async::BlockingStep blocking;
    std::atomic<bool> let_go{false};  // the session has dropped the request
};

// ---- setupProtocol, oauth logins, access tokens, totp -----------------------------------

class DispatchProtocols : public ProtocolDispatchKit {
  protected:
    // Writes the config without validating it, so a test can store combinations such as a device
    // flow with no device address. Every credential made here starts with the refresh token
    // "R-old", which lets tests see whether a login removed or replaced it.
    void add_oauth2(const std::string& name, const std::string& flow, const std::string& method = "client_secret_post",
                    std::vector<std::string> scopes = {}, bool device_url = true) {
        protocols::OAuth2Config c;
        c.provider = "custom";
        c.flow = flow;
        c.client_id = "C";
        c.token_url = "https://idp.test/token";
        if (flow == "authorization_code")
            c.authorization_url = "https://idp.test/authorize";
        // With device_url false the address stays unset: starting a device login is then refused,
        // while polling still works.
        if (flow == "device_code" && device_url)
            c.device_authorization_url = "https://idp.test/device";
        c.scopes = std::move(scopes);
        c.token_auth_method = method;
        add(name, Kind::oauth2, protocols::to_json(c),
            {{"client_secret", SecretString("S3cr3t")}, {"refresh_token", SecretString("R-old")}});
    }
    // Goes through the real validation first, because the checked result is what gets stored: the
    // secret in its accepted form and a complete config, even when the input is "{}".
    void add_totp(const std::string& name, std::string_view config = "{}") {
        auto checked = protocols::validate_totp_credential(json(config), json(R"({"secret":")" + std::string(kTotpKey) + "\"}"));
        ASSERT_TRUE(checked.ok()) << checked.error().message;
        add(name, Kind::totp, protocols::to_json(checked->config), std::move(checked->secrets));
    }
    bool has_refresh_token(const std::string& name) {
        const auto r = record("t", name);
        return r.secrets && r.secrets->contains("refresh_token");
    }
};

TEST_F(DispatchProtocols, SetupRefusesUnknownKindsAfterAskingAboutAnOverwrite) {
    // No credential is stored yet, so nobody has to be asked and the kind is refused at once.
    EXPECT_EQ(ask(DispatchOp::setupProtocol, R"({"type":"t","name":"n","kind":"static"})"),
              "error: Unknown protocol kind static");
    // A kind that is not a string reads as empty, which is why the message ends in a space.
    EXPECT_EQ(ask(DispatchOp::setupProtocol, R"({"type":"t","name":"n","kind":5})"), "error: Unknown protocol kind ");
    EXPECT_TRUE(owner.confirmations.empty());

    // Over a stored credential the owner is asked first, whatever the kind; a no changes nothing.
    store("t", "n", "old-value");
    const std::string before = stored_record("n");
    owner.confirm_answer = false;
    // This is the tail of a request, from the comma after the kind to the closing brace, so that
    // the loop can put different kinds in front of it.
    const std::string totp_setup = R"(,"config":{},"secrets":{"secret":")" + std::string(kTotpKey) + "\"}}";
    for (const std::string kind : {"static", "totp"}) {
        SCOPED_TRACE(kind);
        const std::size_t asked = owner.confirmations.size();
        // For "static" the denial shows the order of checks: had the kind been looked at first,
        // the answer would be the unknown-kind error seen above.
        EXPECT_EQ(ask(DispatchOp::setupProtocol, R"({"type":"t","name":"n","overwrite":true,"kind":")" + kind + "\"" + totp_setup),
                  "error: The user denied the overwrite operation");
        EXPECT_EQ(owner.confirmations.size(), asked + 1);
        EXPECT_EQ(stored_record("n"), before);
    }

    // A yes replaces it.
    owner.confirm_answer = true;
    // The type already exists from store(), hence typeCreated false, while replaced is true
    // because the owner agreed.
    EXPECT_EQ(ask(DispatchOp::setupProtocol, R"({"type":"t","name":"n","overwrite":true,"kind":"totp")" + totp_setup),
              R"({"name":"n","replaced":true,"type":"t","typeCreated":false})");
    EXPECT_EQ(record("t", "n").kind, Kind::totp);
}

TEST_F(DispatchProtocols, SetupWithoutAStoredCredentialAsksNobodyAndNeverReplaces) {
    const std::string setup = R"({"type":"t","name":"n","kind":"totp","overwrite":true,"config":{"issuer":"Acme"},"secrets":{"secret":")" +
                              std::string(kTotpKey) + "\"}}";
    // overwrite=true asks nothing when there is nothing to overwrite: the answer says replaced
    // false, and the type is created along the way.
    EXPECT_EQ(ask(DispatchOp::setupProtocol, setup), R"({"name":"n","replaced":false,"type":"t","typeCreated":true})");
    EXPECT_TRUE(owner.confirmations.empty());

    // Another session stores the same credential between the check and the write: nobody
    // agreed to replace it, so the write is refused.
    ASSERT_TRUE(vault::delete_credential(vault, "t", "n").ok());
    blocking = [this](const std::function<void()>& job, async::LaneWork kind) -> boost::asio::awaitable<bool> {
        // Only the write step is preceded by the rival store. The earlier existence check must
        // still find nothing, otherwise the owner would be asked and the race would not occur.
        if (kind == async::LaneWork::write)
            store("t", "n", "raced-in");
        job();
        co_return true;
    };
    // The request does carry overwrite=true, but that alone does not permit replacing: without the
    // owner's confirmation the write must fail if a credential has turned up meanwhile.
    EXPECT_EQ(ask(DispatchOp::setupProtocol, setup),
              "error: Credential \"t/n\" already exists; set overwrite=true to replace it");
    EXPECT_EQ(record("t", "n").value.view(), "raced-in");
    EXPECT_TRUE(owner.confirmations.empty());
}

TEST_F(DispatchProtocols, OnlyJsonTrueAsksToReuseTheClientSecret) {
    // JSON true is honoured and then refused for a kind other than oauth2. The request has no
    // config or secrets, so this refusal comes before any complaint about them.
    EXPECT_EQ(ask(DispatchOp::setupProtocol, R"({"type":"t","name":"j","kind":"jwt","reuseClientSecret":true})"),
              "error: Only oauth2 credentials can reuse the client secret");
    const std::string totp = R"({"type":"t","name":"n","kind":"totp","reuseClientSecret":"true","secrets":{"secret":")" +
                             std::string(kTotpKey) + "\"}}";
    // The text "true" is treated as not set, so the same option does not disturb a totp setup.
    EXPECT_EQ(ask(DispatchOp::setupProtocol, totp), R"({"name":"n","replaced":false,"type":"t","typeCreated":true})");
}

TEST_F(DispatchProtocols, ExchangeChecksItsFormInOrder) {
    add_oauth2("dev", "device_code");
    add_oauth2("o", "authorization_code");
    // The request also lacks code, verifier and redirect, yet the flow is what gets reported: it
    // is checked before the form fields.
    EXPECT_EQ(ask(DispatchOp::oauthExchange, R"({"type":"t","name":"dev"})"),
              "error: \"t/dev\" does not use the authorization code flow");
    // The arguments are raw JSON fragments, quotes included, so a case can pass the number 5 as
    // easily as a string. An empty redirect leaves the member out altogether.
    const auto exchange = [&](const std::string& code, const std::string& verifier, const std::string& redirect) {
        return ask(DispatchOp::oauthExchange, R"({"type":"t","name":"o","code":)" + code + R"(,"code_verifier":)" + verifier +
                                                  (redirect.empty() ? "" : R"(,"redirect_uri":)" + redirect) + "}");
    };
    const std::string cb = R"("http://127.0.0.1:8765/callback")";
    // One character outside the BMP: four bytes in UTF-8 and two units in UTF-16. 2,000 of them
    // make 4,000 units, exactly the limit, although the text is 8,000 bytes long.
    const std::string emoji = "\xF0\x9F\x98\x80";
    struct Case {
        std::string code, verifier, redirect, expected;
    } cases[] = {
        {"5", R"("v")", cb, "error: code must be a string of 1-4000 characters"},
        {'"' + repeat("a", 4001) + '"', R"("v")", cb, "error: code must be a string of 1-4000 characters"},
        {R"("c")", '"' + repeat("v", 201) + '"', cb, "error: code_verifier must be a string of 1-200 characters"},
        {R"("c")", R"("v")", "", "error: redirect_uri must be a string of 1-300 characters"},
        {R"("c")", R"("v")", R"("http://example.com/cb")",
         "error: redirect_uri must be a local loopback address, e.g. http://127.0.0.1:8765/callback"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(exchange(c.code, c.verifier, c.redirect), c.expected) << c.code.substr(0, 10) << " " << c.redirect;
    // Every refusal above happens before anything is sent.
    EXPECT_EQ(stub.requests().size(), 0u);

    // 4,000 UTF-16 units pass, also as 2,000 characters outside the BMP.
    stub.route("/token", json_answer(200, R"({"access_token":"AT-1"})"));
    for (const std::string& code : {repeat("a", 4000), repeat(emoji, 2000)}) {
        EXPECT_EQ(exchange('"' + code + '"', R"("v")", cb),
                  R"({"account":null,"expires_at":null,"refresh_token":false,"scope":null})");
        // Index 1 is the code, which follows grant_type in the body. Comparing it with the input
        // shows that long and non-ASCII codes arrive unshortened.
        EXPECT_EQ(form_of(stub.requests().back().body)[1].second, code);
    }
}

TEST_F(DispatchProtocols, ExchangeSendsTheGrantWithEachClientAuthenticationAndStoresTheAnswer) {
    stub.route("/token", json_answer(200, R"({"access_token":"AT-1","token_type":"Bearer"})"));
    const std::string params = R"({"type":"t","name":"o","code":"C0DE","code_verifier":"V3R","redirect_uri":"http://localhost:8765"})";
    const Form grant = {{"grant_type", "authorization_code"},
                        {"code", "C0DE"},
                        {"code_verifier", "V3R"},
                        {"redirect_uri", "http://localhost:8765/"}};
    struct Case {
        std::string method;
        // These follow the four grant fields in the body. With client_secret_basic there are none,
        // since the client then identifies itself in the Authorization header; with "none" only
        // the id is sent.
        Form client_fields;
        std::string authorization;
    } cases[] = {
        {"client_secret_post", {{"client_id", "C"}, {"client_secret", "S3cr3t"}}, "(none)"},
        {"none", {{"client_id", "C"}}, "(none)"},
        {"client_secret_basic", {}, "Basic QzpTM2NyM3Q="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // Adding the credential again restores "R-old" after the previous round removed it; the
        // assertion below makes sure that the later check for a missing token means something.
        add_oauth2("o", "authorization_code", c.method);
        ASSERT_TRUE(has_refresh_token("o"));
        EXPECT_EQ(ask(DispatchOp::oauthExchange, params),
                  R"({"account":null,"expires_at":null,"refresh_token":false,"scope":null})");
        const StubRequest seen = stub.requests().back();
        Form expected = grant;
        expected.insert(expected.end(), c.client_fields.begin(), c.client_fields.end());
        EXPECT_EQ(form_of(seen.body), expected);
        EXPECT_EQ(header_value(seen, "Authorization"), c.authorization);
        // A new authorisation: the earlier refresh token is gone, the new token stored.
        EXPECT_FALSE(has_refresh_token("o"));
        // The answer had no refresh_token, so the old one must not survive: it belongs to the
        // earlier authorisation.
        EXPECT_NE(state_of("o").find("\"access_token\":\"AT-1\""), std::string::npos);
    }

    // The provider's refusal names the token host and none of its diagnostics; nothing changes.
    add_oauth2("o", "authorization_code");
    // Taken after the credential was reset, so the comparison covers config, secrets and state
    // together.
    const std::string before = stored_record("o");
    stub.route("/token", json_answer(400, R"({"error":"invalid_grant","error_description":"code AT-secret expired"})"));
    EXPECT_EQ(ask(DispatchOp::oauthExchange, params),
              "error: idp.test returned an error (HTTP 400): invalid_grant; upstream diagnostics were omitted to "
              "protect credentials");
    EXPECT_EQ(stored_record("o"), before);

    // The summary comes from this response: expiry, scope, account of the id_token, a new
    // refresh token.
    stub.route("/token", json_answer(200, R"({"access_token":"AT-2","expires_in":3600,"scope":"a b","refresh_token":"R-new"})"));
    // The clock stands at 09:03:44.123, so expires_in 3600 gives 10:03:44.123. The answer only
    // says that a refresh token exists; its value is found in the vault alone.
    EXPECT_EQ(ask(DispatchOp::oauthExchange, params),
              R"({"account":null,"expires_at":"2026-12-17T10:03:44.123Z","refresh_token":true,"scope":"a b"})");
    EXPECT_EQ(record("t", "o").secrets->at("refresh_token").view(), "R-new");
}

TEST_F(DispatchProtocols, DeviceStartSendsTheClientAndScopesAndReadsTheAnswer) {
    add_oauth2("code", "authorization_code");
    // It has the right flow but no device address, and it gets the same refusal as a credential of
    // another flow.
    add_oauth2("bare", "device_code", "client_secret_post", {}, false);
    for (const char* name : {"code", "bare"})
        EXPECT_EQ(ask(DispatchOp::oauthDeviceStart, std::string(R"({"type":"t","name":")") + name + "\"}"),
                  std::string("error: \"t/") + name + "\" does not use the device code flow");

    add_oauth2("dev", "device_code");
    add_oauth2("scoped", "device_code", "client_secret_post", {"a", "b"});
    const std::string before = stored_record("dev");
    std::string body = R"({"device_code":"DC","user_code":"UC","verification_uri":"https://idp.test/activate"})";
    // The handler captures body by reference, so assigning to body later changes what this route
    // answers without registering it again.
    stub.route("/device", [&](const StubRequest&) { return json_answer(200, body); });
    // The provider gave neither expires_in nor interval, so the defaults 600 and 5 appear; a
    // missing verification_uri_complete becomes null.
    EXPECT_EQ(ask(DispatchOp::oauthDeviceStart, R"({"type":"t","name":"dev"})"),
              R"({"device_code":"DC","expires_in":600,"interval":5,"user_code":"UC","verification_uri":"https://idp.test/activate","verification_uri_complete":null})");
    // Starting a device login sends the client id and never the secret, even though the credential
    // is set to client_secret_post.
    EXPECT_EQ(form_of(stub.requests().back().body), (Form{{"client_id", "C"}}));
    EXPECT_EQ(header_value(stub.requests().back(), "Authorization"), "(none)");
    EXPECT_EQ(ask(DispatchOp::oauthDeviceStart, R"({"type":"t","name":"scoped"})").substr(0, 16), R"({"device_code":")");
    // The scopes travel as one field joined by a space. With no scopes the field is left out, as
    // the request before shows.
    EXPECT_EQ(form_of(stub.requests().back().body), (Form{{"client_id", "C"}, {"scope", "a b"}}));

    // Left without its closing brace so that each case can append members and close the object
    // itself.
    const std::string start = R"({"device_code":"DC","user_code":"UC")";
    // The cases walk the limits: intervals 0 and 61 fail while 60 passes, and a lifetime of 29
    // fails while 30 passes. 5.0 and "5" fail because only a JSON integer counts. An address must
    // use https even on loopback. verification_url stands in when verification_uri is absent, but
    // not when it is present as null: the last case then answers null. A missing user_code makes
    // even an HTTP 200 a provider error.
    struct Case {
        std::string body;
        std::string expected;  // the whole answer, or the error
    } cases[] = {
        {start + R"(,"interval":0})", "error: interval must be an integer between 1 and 60"},
        {start + R"(,"interval":61})", "error: interval must be an integer between 1 and 60"},
        {start + R"(,"interval":5.0})", "error: interval must be an integer between 1 and 60"},
        {start + R"(,"interval":"5"})", "error: interval must be an integer between 1 and 60"},
        {start + R"(,"expires_in":29})", "error: expires_in must be an integer between 30 and 3600"},
        {start + R"(,"verification_uri":"http://example.com/device"})",
         "error: verification_uri must use https: http://example.com/device"},
        {start + R"(,"verification_url":"http://127.0.0.1/device"})",
         "error: verification_uri must use https: http://127.0.0.1/device"},
        {R"({"device_code":"DC"})",
         "error: idp.test returned an error (HTTP 200); upstream diagnostics were omitted to protect credentials"},
        {start + R"(,"verification_url":"https://IDP.test/a","verification_uri_complete":"https://idp.test/a?c=UC","interval":60,"expires_in":30})",
         R"({"device_code":"DC","expires_in":30,"interval":60,"user_code":"UC","verification_uri":"https://idp.test/a","verification_uri_complete":"https://idp.test/a?c=UC"})"},
        {start + R"(,"verification_uri":null,"verification_url":"https://idp.test/a","verification_uri_complete":7})",
         R"({"device_code":"DC","expires_in":600,"interval":5,"user_code":"UC","verification_uri":null,"verification_uri_complete":null})"},
    };
    for (const Case& c : cases) {
        body = c.body;
        EXPECT_EQ(ask(DispatchOp::oauthDeviceStart, R"({"type":"t","name":"dev"})"), c.expected) << c.body;
    }
    // A start keeps nothing in the vault, neither on success nor on failure; the caller holds the
    // device code.
    EXPECT_EQ(stored_record("dev"), before);
}

TEST_F(DispatchProtocols, DevicePollAnswersItsStatusesAndStoresOnlyATokenResponse) {
    add_oauth2("code", "authorization_code");
    EXPECT_EQ(ask(DispatchOp::oauthDevicePoll, R"({"type":"t","name":"code","device_code":"DC"})"),
              "error: \"t/code\" does not use the device code flow");
    // A device credential stored without its authorisation address still polls.
    add_oauth2("dev", "device_code", "client_secret_basic", {}, false);
    const std::string poll = R"({"type":"t","name":"dev","device_code":"DC"})";
    // One character over the limit of 2,000, and refused before a request is made.
    EXPECT_EQ(ask(DispatchOp::oauthDevicePoll, R"({"type":"t","name":"dev","device_code":")" + repeat("d", 2001) + "\"}"),
              "error: device_code must be a string of 1-2000 characters");

    const std::string before = stored_record("dev");
    StubAnswer answer;
    // The route reads answer at each request, so the loop only has to assign the next case.
    stub.route("/token", [&](const StubRequest&) { return answer; });
    // The first two cases differ only in HTTP status: a known error code in the body decides the
    // result, whether it comes with 400 or 200. Waiting, slowing down, denial and expiry are
    // ordinary statuses for the caller; other refusals become errors.
    struct Case {
        StubAnswer answer;
        std::string expected;
    } cases[] = {
        {json_answer(400, R"({"error":"authorization_pending"})"), R"({"status":"pending"})"},
        {json_answer(200, R"({"error":"authorization_pending"})"), R"({"status":"pending"})"},
        {json_answer(400, R"({"error":"slow_down"})"), R"({"status":"slow_down"})"},
        {json_answer(400, R"({"error":"access_denied"})"), R"({"status":"denied"})"},
        {json_answer(400, R"({"error":"expired_token"})"), R"({"status":"expired"})"},
        {json_answer(400, R"({"error":"invalid_grant"})"),
         "error: idp.test returned an error (HTTP 400): invalid_grant; upstream diagnostics were omitted to protect "
         "credentials"},
        {json_answer(500, "oops"),
         "error: idp.test returned an error (HTTP 500); upstream diagnostics were omitted to protect credentials"},
    };
    for (const Case& c : cases) {
        answer = c.answer;
        EXPECT_EQ(ask(DispatchOp::oauthDevicePoll, poll), c.expected) << c.answer.body;
        const StubRequest seen = stub.requests().back();
        EXPECT_EQ(form_of(seen.body),
                  (Form{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}, {"device_code", "DC"}}));
        EXPECT_EQ(header_value(seen, "Authorization"), "Basic QzpTM2NyM3Q=");
        // No status short of a token may touch the record. "R-old" in particular has to survive a
        // pending or denied login.
        EXPECT_EQ(stored_record("dev"), before);
    }

    // expires_in 60 moves the expiry from 09:03:44.123 to 09:04:44.123. The result is the summary
    // an exchange gives, with status "done" added.
    answer = json_answer(200, R"({"access_token":"AT-9","expires_in":60,"scope":"s"})");
    EXPECT_EQ(ask(DispatchOp::oauthDevicePoll, poll),
              R"({"account":null,"expires_at":"2026-12-17T09:04:44.123Z","refresh_token":false,"scope":"s","status":"done"})");
    EXPECT_NE(state_of("dev").find("\"access_token\":\"AT-9\""), std::string::npos);
}

// The session drops the request while the token endpoint answers: the answer is not stored.
TEST_F(DispatchProtocols, ALoginDroppedDuringItsRequestStoresNothing) {
    add_oauth2("o", "authorization_code");
    add_oauth2("dev", "device_code");
    const std::string before_o = stored_record("o");
    const std::string before_dev = stored_record("dev");
    // The flag flips inside the handler, when the request has already been sent, so the drop can
    // only be noticed after the answer returns.
    stub.route("/token", [this](const StubRequest&) {
        let_go = true;
        return json_answer(200, R"({"access_token":"AT-late","refresh_token":"R-late"})");
    });
    for (const auto& [op, params] :
         {std::pair{DispatchOp::oauthExchange,
                    R"({"type":"t","name":"o","code":"c","code_verifier":"v","redirect_uri":"http://127.0.0.1:1/cb"})"},
          std::pair{DispatchOp::oauthDevicePoll, R"({"type":"t","name":"dev","device_code":"DC"})"}}) {
        // The handler left the flag set in the round before; without this reset the second
        // operation would stop before sending.
        let_go = false;
        const DispatchResult result = run(op, json(params));
        ASSERT_FALSE(result.ok()) << op_name(op);
        EXPECT_EQ(result.error().code, std::string(kAbandonedCode));
    }
    // Both operations did reach the endpoint, which shows that the records below stayed unchanged
    // despite a valid token answer.
    EXPECT_EQ(stub.hits("/token"), 2u);
    EXPECT_EQ(stored_record("o"), before_o);
    EXPECT_EQ(stored_record("dev"), before_dev);

    // A request already dropped sends nothing.
    let_go = true;
    EXPECT_EQ(run(DispatchOp::oauthDeviceStart, json(R"({"type":"t","name":"dev"})")).error().code,
              std::string(kAbandonedCode));
    // The count is still that of the two earlier logins, so the device start stopped before its
    // request.
    EXPECT_EQ(stub.requests().size(), 2u);
}

TEST_F(DispatchProtocols, AccessTokenIsTheEnginesAnswerButNeverOfAProxyOnlyCredential) {
    add_oauth2("o", "authorization_code");
    // This expiry is exactly one hour after kNow, so the cached token is still good.
    set_state("o", R"({"access_token":"AT-cached","expires_at":1797501824123})");
    stub.route("/token", json_answer(200, R"({"access_token":"AT-forced","expires_in":3600})"));
    // force as the text "true" is not JSON true, so the cached token is returned and the endpoint
    // stays untouched.
    EXPECT_EQ(ask(DispatchOp::accessToken, R"({"type":"t","name":"o","force":"true"})"),
              R"({"access_token":"AT-cached","account":null,"expires_at":"2026-12-17T10:03:44.123Z","scope":null,"token_type":"Bearer"})");
    EXPECT_EQ(stub.hits("/token"), 0u);
    // Forcing fetches a new token although the old one has an hour left. The expiry reads the same
    // because expires_in 3600 counts from the same standing clock.
    EXPECT_EQ(ask(DispatchOp::accessToken, R"({"type":"t","name":"o","force":true})"),
              R"({"access_token":"AT-forced","account":null,"expires_at":"2026-12-17T10:03:44.123Z","scope":null,"token_type":"Bearer"})");
    EXPECT_EQ(stub.hits("/token"), 1u);

    // Makes the credential proxy-only while it still holds a usable token; the refusal below shows
    // that this token is not handed out either.
    edit("o", [](vault::CredentialRecord& r) {
        vault::HttpConfig http;
        http.allowed_hosts = {"api.example.com"};
        http.proxy_only = true;
        r.http = http;
    });
    EXPECT_EQ(ask(DispatchOp::accessToken, R"({"type":"t","name":"o"})"),
              "error: \"t/o\" is proxy-only; its access token cannot be retrieved. Use credential_http_request instead");

    // The parameters as the engine receives them.
    const protocols::AccessTokenRequest request = access_token_request(
        json(R"({"scopes":["a",5,"b"],"repositories":"r","permissions":{"contents":"read"},"force":"true"})"));
    // Wrong types are dropped, not reported: 5 disappears from the scopes, the text "r" is no list
    // and gives no repositories, and null permissions count as not given.
    EXPECT_EQ(request.scopes, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(request.repositories.empty());
    ASSERT_TRUE(request.permissions.has_value());
    EXPECT_EQ(compact(request.permissions->get()), R"({"contents":"read"})");
    EXPECT_FALSE(request.force);
    EXPECT_FALSE(request.proxied);
    EXPECT_FALSE(access_token_request(json(R"({"permissions":null})")).permissions.has_value());
}

TEST_F(DispatchProtocols, TotpGivesTheNextCodeOnlyInTheLastFiveSeconds) {
    add_totp("plain");
    add_totp("named", R"({"issuer":"Acme","account":"me@example.com"})");
    // 30-second periods: 24 s into one leaves 6, 25 s leaves 5.
    const std::int64_t period_start = kNow / 30000 * 30000;
    // kNow is 14.123 s into its period, which began at 09:03:30; the integer division above finds
    // that start. Setting the clock from it makes the remaining seconds exact.
    clock.set(period_start + 24000);
    EXPECT_EQ(ask(DispatchOp::totp, R"({"type":"t","name":"plain"})").find("next_code"), std::string::npos);
    const DispatchResult six = run(DispatchOp::totp, json(R"({"type":"t","name":"plain"})"));
    ASSERT_TRUE(six.ok());
    // Comparing the full key list shows that next_code is left out entirely, not sent as null,
    // while an unset issuer or account is present as null.
    EXPECT_EQ(keys_of(six->get()), (std::vector<std::string>{"account", "code", "issuer", "remaining_seconds"}));
    EXPECT_TRUE(six->get()["issuer"].is_null());
    EXPECT_TRUE(six->get()["account"].is_null());
    EXPECT_EQ(six->get()["remaining_seconds"], 6);

    clock.set(period_start + 25000);
    const DispatchResult five = run(DispatchOp::totp, json(R"({"type":"t","name":"named"})"));
    ASSERT_TRUE(five.ok());
    EXPECT_EQ(keys_of(five->get()), (std::vector<std::string>{"account", "code", "issuer", "next_code", "remaining_seconds"}));
    EXPECT_EQ(five->get()["issuer"], "Acme");
    EXPECT_EQ(five->get()["account"], "me@example.com");
    EXPECT_EQ(five->get()["remaining_seconds"], 5);
    // The next code is the code of the next period.
    clock.set(period_start + 30000);
    // The clock now stands at the start of the following period, so its current code must equal
    // the one announced 5 seconds before.
    EXPECT_EQ(run(DispatchOp::totp, json(R"({"type":"t","name":"named"})"))->get()["code"], five->get()["next_code"]);

    // A stored period of 0 fails this request only.
    edit("plain", [](vault::CredentialRecord& r) {
        // Only the period changes and the rest of the valid config stays, so the error below comes
        // from the 0 alone. It has to be reported as an error, since a period of 0 cannot be
        // divided by.
        Json config = r.config->get();
        config["period"] = 0;
        r.config = JsonBox(std::move(config));
    });
    EXPECT_EQ(ask(DispatchOp::totp, R"({"type":"t","name":"plain"})"), "error: TOTP configuration is corrupted");
    // The other credential still works, so the damaged record did not affect the vault as a whole.
    EXPECT_TRUE(run(DispatchOp::totp, json(R"({"type":"t","name":"named"})")).ok());
}

// ---- aws ------------------------------------------------------------------------------

class DispatchAws : public ProtocolDispatchKit {
  protected:
    void SetUp() override {
        ProtocolDispatchKit::SetUp();
        // Every request to "/" goes through sts(), which reads sts_answer and during_request at
        // that moment, so tests can change them between requests.
        stub.route("/", [this](const StubRequest& request) { return sts(request); });
    }

    // STS as the stub plays it: the signature is computed again from what arrived, and a
    // request whose signature differs is refused the way STS refuses it.
    StubAnswer sts(const StubRequest& request) {
        const std::string host = header_value(request, "Host");
        const std::string date = header_value(request, "x-amz-date");
        const std::string content_type = header_value(request, "content-type");
        // Signature Version 4 wants the signed headers in alphabetical order with lower-case
        // names. The array has to outlive the signing below, because the request refers to it.
        const protocols::HeaderView headers[] = {{"content-type", content_type}, {"host", host}, {"x-amz-date", date}};
        protocols::SigV4Request signing;
        signing.method = request.method;
        signing.canonical_uri = "/";
        signing.headers = headers;
        signing.body = {reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size()};
        // Takes the region out of the host: "sts.us-east-1.amazonaws.com" has ".amazonaws." at 13,
        // so 9 characters from position 4 give "us-east-1". A request signed for a region other
        // than that of its host therefore fails the comparison.
        signing.region = region_seen = host.substr(4, host.find(".amazonaws.") - 4);
        signing.service = "sts";
        // Must be the key id that config() stores, just as the secret must be the one add_aws
        // stores; otherwise no signature matches.
        signing.access_key_id = "AKIAEXAMPLEKEY000001";
        signing.secret_access_key = kLongTermSecret;
        signing.amz_date = date;
        // The complete header is compared. Date, body and host are those that arrived, so a change
        // to them after signing shows as a mismatch.
        signature_matched = header_value(request, "Authorization") == protocols::sign_sigv4(signing);
        if (!signature_matched)
            return StubAnswer{403, {}, "<ErrorResponse><Error><Code>SignatureDoesNotMatch</Code></Error></ErrorResponse>"};
        // Runs only for a correctly signed request and before the answer leaves, which is the
        // moment at which tests drop the request or change the credential.
        if (during_request)
            during_request();
        return sts_answer;
    }

    // The secret and the token are built from the key id, so a test can tell which answer a value
    // came from. Leaving out the token or giving an odd expiration yields an incomplete success.
    static StubAnswer sts_success(const std::string& key_id, const std::string& expiration = "2026-12-17T10:03:44Z",
                                  bool with_token = true) {
        std::string xml = "<AssumeRoleResponse><Credentials><AccessKeyId>" + key_id +
                          "</AccessKeyId><SecretAccessKey>tmp-secret-" + key_id + "</SecretAccessKey>";
        if (with_token)
            xml += "<SessionToken>tok-" + key_id + "</SessionToken>";
        xml += "<Expiration>" + expiration + "</Expiration></Credentials></AssumeRoleResponse>";
        return StubAnswer{200, {{"Content-Type", "text/xml"}}, xml};
    }

    // Without a role this leads to a plain session request. The role variant adds the ARN and
    // external id, which also lowers the longest duration that may be asked for.
    protocols::AwsConfig config(bool role = false) {
        protocols::AwsConfig c;
        c.access_key_id = "AKIAEXAMPLEKEY000001";
        c.region = "us-east-1";
        c.role_session_name = "corsanth";
        c.duration_seconds = 7200;
        if (role) {
            c.role_arn = "arn:aws:iam::123456789012:role/dev";
            c.external_id = "ext-1";
        }
        return c;
    }
    void add_aws(const std::string& name, const protocols::AwsConfig& c) {
        add(name, Kind::aws, protocols::to_json(c), {{"secret_access_key", SecretString(kLongTermSecret)}});
    }
    // Stores the TOTP credential as "t/mfa" and links the AWS one to it, so name must not be "mfa"
    // itself: add() overwrites.
    void add_mfa_aws(const std::string& name) {
        auto checked = protocols::validate_totp_credential(json("{}"), json(R"({"secret":")" + std::string(kTotpKey) + "\"}"));
        ASSERT_TRUE(checked.ok());
        add("mfa", Kind::totp, protocols::to_json(checked->config), std::move(checked->secrets));
        protocols::AwsConfig c = config();
        c.mfa_serial = "arn:aws:iam::123456789012:mfa/me";
        c.mfa_totp = protocols::MfaTotpRef{"t", "mfa"};
        add_aws(name, c);
    }
    // Uses a clock of its own, so looking up the code for another moment does not move the test's
    // clock. It reads "t/mfa", which must have been stored first.
    std::string code_at(std::int64_t ms) {
        test::ManualClock at(ms);
        auto codes = protocols::totp_codes(vault, at, "t", "mfa");
        return codes.ok() ? codes->code : "(none)";
    }
    // The expiry counts from kNow and not from the current position of the clock. Any remembered
    // MFA code is lost, since the state is replaced as a whole.
    void store_session(const std::string& name, const std::string& key_id, std::int64_t expires_in_ms) {
        set_state(name, R"({"session":{"access_key_id":")" + key_id + R"(","secret_access_key":"s-)" + key_id +
                            R"(","session_token":"t-)" + key_id + R"(","expiration":)" +
                            std::to_string(kNow + expires_in_ms) + "}}");
    }
    // Looks at the latest request only, and at least one must have been made.
    std::string sent(std::string_view field) {
        for (const auto& [name, value] : form_of(stub.requests().back().body))
            if (name == field)
                return value;
        return "(none)";
    }
    // Tells which session is stored by its key id; "(none)" covers both a record without state and
    // a state without a session.
    std::string session_key_id(const std::string& name) {
        const auto r = record("t", name);
        const Json* session = r.state ? base::json::find_member(r.state->get(), "session") : nullptr;
        return session ? base::json::to_std((*session)["access_key_id"].get_ref<const base::json::String&>()) : "(none)";
    }

    StubAnswer sts_answer = sts_success("ASIANEW1");
    std::function<void()> during_request;
    bool signature_matched = false;
    std::string region_seen;
};

TEST_F(DispatchAws, TheRequestedDurationIsBoundedAndNeitherUsesNorReplacesTheStoredSession) {
    add_aws("plain", config());
    add_aws("role", config(true));
    // This session has an hour left and would normally be served, so a request in each round shows
    // that an explicit duration goes past it.
    store_session("plain", "ASIAKEPT", 3600000);
    // Durations are cut to whole seconds and kept from 900 up to 129600 for a plain session or
    // 43200 for a role: 1234.9 is sent as 1234, 60 as 900. The huge values of both signs must also
    // end at a limit, so the bounding has to come before any conversion to an integer.
    struct Case {
        std::string name, duration;
        std::string expected;
    } cases[] = {
        {"plain", "60", "900"},          {"plain", "-5", "900"},          {"plain", "1234.9", "1234"},
        {"plain", "200000", "129600"},   {"role", "200000", "43200"},     {"plain", "1e300", "129600"},
        {"role", "-1e300", "900"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.duration);
        const std::size_t before = stub.requests().size();
        // The first 27 characters are the opening brace, the key and the quoted "ASIANEW1": enough
        // to see whose session came back.
        EXPECT_EQ(ask(DispatchOp::aws, R"({"type":"t","name":")" + c.name + R"(","duration_seconds":)" + c.duration + "}")
                      .substr(0, 27),
                  R"({"access_key_id":"ASIANEW1")");
        ASSERT_EQ(stub.requests().size(), before + 1);
        EXPECT_TRUE(signature_matched);
        EXPECT_EQ(sent("DurationSeconds"), c.expected);
    }
    // Sessions of a requested length are handed out but not kept: the old one is still there, and
    // the role credential has none.
    EXPECT_EQ(session_key_id("plain"), "ASIAKEPT");
    EXPECT_EQ(session_key_id("role"), "(none)");

    // A text is no duration: the stored session is used as it is.
    EXPECT_EQ(ask(DispatchOp::aws, R"({"type":"t","name":"plain","duration_seconds":"3600"})").substr(0, 27),
              R"({"access_key_id":"ASIAKEPT")");
    // ...and without one, the configured duration is sent and the new session stored.
    EXPECT_EQ(ask(DispatchOp::aws, R"({"type":"t","name":"role","duration_seconds":"3600"})").substr(0, 27),
              R"({"access_key_id":"ASIANEW1")");
    EXPECT_EQ(sent("DurationSeconds"), "7200");
    EXPECT_EQ(session_key_id("role"), "ASIANEW1");
}

TEST_F(DispatchAws, AStoredSessionServesWhileMoreThanFiveMinutesRemainUnlessForced) {
    add_aws("n", config());
    // One second more than five minutes. The expiry shown below follows from it: 09:03:44.123 plus
    // 301 s is 09:08:45.123.
    store_session("n", "ASIAKEPT", 301000);
    const DispatchResult cached = run(DispatchOp::aws, json(R"({"type":"t","name":"n"})"));
    ASSERT_TRUE(cached.ok()) << cached.error().message;
    EXPECT_EQ(compact(cached->get()),
              R"({"access_key_id":"ASIAKEPT","expiration":"2026-12-17T09:08:45.123Z","region":"us-east-1","role_arn":null,"secret_access_key":"s-ASIAKEPT","session_token":"t-ASIAKEPT"})");
    EXPECT_EQ(stub.requests().size(), 0u);

    // Exactly five minutes is no longer enough, so the comparison is strict and a new session is
    // fetched.
    store_session("n", "ASIAKEPT", 300000);
    const DispatchResult fresh = run(DispatchOp::aws, json(R"({"type":"t","name":"n"})"));
    ASSERT_TRUE(fresh.ok()) << fresh.error().message;
    EXPECT_EQ(compact(fresh->get()),
              R"({"access_key_id":"ASIANEW1","expiration":"2026-12-17T10:03:44.000Z","region":"us-east-1","role_arn":null,"secret_access_key":"tmp-secret-ASIANEW1","session_token":"tok-ASIANEW1"})");
    // The long-term secret signs the request but must never appear in what the caller receives.
    EXPECT_EQ(compact(fresh->get()).find(kLongTermSecret), std::string::npos);
    EXPECT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(session_key_id("n"), "ASIANEW1");

    sts_answer = sts_success("ASIAFORCED");
    // The session just stored has almost an hour left, so only force explains this request. Unlike
    // one of a requested length, the forced session replaces the stored one.
    EXPECT_EQ(ask(DispatchOp::aws, R"({"type":"t","name":"n","force":true})").substr(0, 29), R"({"access_key_id":"ASIAFORCED")");
    EXPECT_EQ(stub.requests().size(), 2u);
    EXPECT_EQ(session_key_id("n"), "ASIAFORCED");
}

TEST_F(DispatchAws, TheSignedQueryHoldsItsPairsInOrderForTheRegionalHost) {
    protocols::AwsConfig c = config(true);
    c.mfa_serial = "arn:aws:iam::123456789012:mfa/me";
    c.mfa_totp = protocols::MfaTotpRef{"t", "mfa"};
    auto checked = protocols::validate_totp_credential(json("{}"), json(R"({"secret":")" + std::string(kTotpKey) + "\"}"));
    ASSERT_TRUE(checked.ok());
    add("mfa", Kind::totp, protocols::to_json(checked->config), std::move(checked->secrets));
    add_aws("n", c);
    // The same config object is changed and stored under a second name. The first credential was
    // stored above and keeps its own values; clearing the MFA fields and external id lets the
    // second check that unset values send no field.
    c.region = "cn-north-1";
    c.role_arn = "arn:aws-cn:iam::123456789012:role/dev";
    c.external_id.reset();
    c.mfa_serial.reset();
    c.mfa_totp.reset();
    add_aws("china", c);

    ASSERT_EQ(ask(DispatchOp::aws, R"({"type":"t","name":"n"})").substr(0, 27), R"({"access_key_id":"ASIANEW1")");
    EXPECT_TRUE(signature_matched);
    const StubRequest seen = stub.requests().back();
    EXPECT_EQ(header_value(seen, "Host"), "sts.us-east-1.amazonaws.com");
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/");
    // The date is kNow in UTC to the second, with the 123 ms dropped.
    EXPECT_EQ(header_value(seen, "x-amz-date"), "20261217T090344Z");
    EXPECT_EQ(header_value(seen, "content-type"), "application/x-www-form-urlencoded; charset=utf-8");
    // Accept is sent as two separate fields, and header_value would show only the first.
    std::vector<std::string> accept;
    for (const auto& [name, value] : seen.headers)
        if (name == "Accept")
            accept.push_back(value);
    EXPECT_EQ(accept, (std::vector<std::string>{"application/json", "application/xml"}));
    // The comparison covers order as well: version and duration first, then the action with its
    // role fields, then the MFA pair. The token code is the one for kNow, because nothing had to
    // wait.
    EXPECT_EQ(form_of(seen.body), (Form{{"Version", "2011-06-15"},
                                        {"DurationSeconds", "7200"},
                                        {"Action", "AssumeRole"},
                                        {"RoleArn", "arn:aws:iam::123456789012:role/dev"},
                                        {"RoleSessionName", "corsanth"},
                                        {"ExternalId", "ext-1"},
                                        {"SerialNumber", "arn:aws:iam::123456789012:mfa/me"},
                                        {"TokenCode", code_at(kNow)}}));
    EXPECT_EQ(seen.body.find(kLongTermSecret), std::string::npos);

    ASSERT_EQ(ask(DispatchOp::aws, R"({"type":"t","name":"china"})").substr(0, 27), R"({"access_key_id":"ASIANEW1")");
    EXPECT_TRUE(signature_matched);
    EXPECT_EQ(region_seen, "cn-north-1");
    EXPECT_EQ(header_value(stub.requests().back(), "Host"), "sts.cn-north-1.amazonaws.com.cn");
    EXPECT_EQ(sent("Action"), "AssumeRole");
    EXPECT_EQ(sent("ExternalId"), "(none)");
    EXPECT_EQ(sent("TokenCode"), "(none)");

    EXPECT_EQ(sts_endpoint_host("us-east-1"), "sts.us-east-1.amazonaws.com");
    EXPECT_EQ(sts_endpoint_host("cn-north-1"), "sts.cn-north-1.amazonaws.com.cn");
    // The Chinese domain depends on the prefix "cn-": "cn" alone gets the ordinary one, and a
    // single letter must work too, although it is shorter than the prefix.
    EXPECT_EQ(sts_endpoint_host("cn"), "sts.cn.amazonaws.com");
    EXPECT_EQ(sts_endpoint_host("c"), "sts.c.amazonaws.com");
}

TEST_F(DispatchAws, AnMfaCodeIsNeverSentTwice) {
    add_mfa_aws("n");
    // 09:03:44 is 14 s into its 30-second period, which leaves 16.
    const std::int64_t remaining = 30 - kNow / 1000 % 30;
    const std::string first = code_at(kNow);
    set_state("n", R"({"last_mfa_code":")" + first + "\"}");
    // A given duration makes every call go to STS. Without it the first success would be stored
    // and the later calls served from the vault, with no code sent.
    const std::string request = R"({"type":"t","name":"n","duration_seconds":900})";

    // The code sent last is due again: the request waits for the next period. A refusal keeps
    // the last code as it was.
    sts_answer = StubAnswer{403, {}, "<Error><Code>AccessDenied</Code></Error>"};
    EXPECT_EQ(ask(DispatchOp::aws, request), "error: AWS STS returned an error (HTTP 403): AccessDenied");
    ASSERT_EQ(sleeper.waits().size(), 1u);
    // 16 s to the end of the period plus one more, 17 in all, which lands at 09:04:01.123, clearly
    // inside the next period.
    EXPECT_EQ(sleeper.waits()[0], std::chrono::seconds(remaining + 1));
    // The sleeper has moved the clock, so this is the code that was due when the request went out.
    const std::string next = code_at(clock.now_unix_millis());
    EXPECT_NE(next, first);
    EXPECT_EQ(sent("TokenCode"), next);
    EXPECT_EQ(state_of("n"), R"({"last_mfa_code":")" + first + "\"}");

    // A success sends the current code at once and remembers it; the next call in the same
    // period waits again.
    sts_answer = sts_success("ASIANEW1");
    ASSERT_EQ(ask(DispatchOp::aws, request).substr(0, 27), R"({"access_key_id":"ASIANEW1")");
    EXPECT_EQ(sleeper.waits().size(), 1u);
    EXPECT_EQ(sent("TokenCode"), next);
    // The state holds the code and nothing else: with a requested duration the code is remembered
    // but the session is not.
    EXPECT_EQ(state_of("n"), R"({"last_mfa_code":")" + next + "\"}");
    ASSERT_EQ(ask(DispatchOp::aws, request).substr(0, 27), R"({"access_key_id":"ASIANEW1")");
    // The clock has not moved since the last success, so the same code is due again and the call
    // has to wait for another period.
    EXPECT_EQ(sleeper.waits().size(), 2u);
    EXPECT_NE(sent("TokenCode"), next);

    protocols::AwsConfig unlinked = config();
    unlinked.mfa_serial = "arn:aws:iam::123456789012:mfa/me";
    add_aws("unlinked", unlinked);
    // A serial without a linked TOTP credential is refused, since there is nothing to make a code
    // from.
    EXPECT_EQ(ask(DispatchOp::aws, R"({"type":"t","name":"unlinked"})"),
              "error: mfa_serial is configured but no TOTP credential is linked (mfa_totp)");
    EXPECT_EQ(ask(DispatchOp::aws, R"({"type":"t","name":"mfa"})"), "error: \"t/mfa\" is not an AWS credential");
}

TEST_F(DispatchAws, ADroppedRequestNeitherWaitsNorSendsNorStores) {
    add_mfa_aws("n");
    // The code for the current period is marked as sent, so without the drop this request would
    // have to wait.
    set_state("n", R"({"last_mfa_code":")" + code_at(kNow) + "\"}");
    const std::string before = stored_record("n");
    // Dropped once the MFA code has been read: no wait for the next one, no request.
    blocking = [this](const std::function<void()>& job, async::LaneWork) -> boost::asio::awaitable<bool> {
        // The step finishes first and the flag is set afterwards, so the operation gets its data
        // and has to notice the drop by itself before waiting.
        job();
        let_go = true;
        co_return true;
    };
    EXPECT_EQ(run(DispatchOp::aws, json(R"({"type":"t","name":"n"})")).error().code, std::string(kAbandonedCode));
    EXPECT_TRUE(sleeper.waits().empty());
    EXPECT_TRUE(stub.requests().empty());

    // Dropped while STS answers: the session is not stored.
    blocking = nullptr;
    let_go = false;
    // Clears the remembered code; otherwise the request would wait for the next period instead of
    // going straight to STS.
    set_state("n", "{}");
    const std::string empty_state = stored_record("n");
    during_request = [this] { let_go = true; };
    EXPECT_EQ(run(DispatchOp::aws, json(R"({"type":"t","name":"n"})")).error().code, std::string(kAbandonedCode));
    EXPECT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(stored_record("n"), empty_state);
    // The two records differ only in their state, which confirms that stored_record reveals a
    // change of state and that the equality checks mean something.
    EXPECT_NE(before, empty_state);
}

TEST_F(DispatchAws, FailuresShowOnlyTheirOwnTextsAndStoreNothing) {
    add_aws("n", config());
    // This session ends at kNow itself, so every call has to ask STS, and the old session must
    // still be there after each failure.
    store_session("n", "ASIAOLD", 0);
    const std::string before = stored_record("n");
    const std::string request = R"({"type":"t","name":"n"})";
    // STS error text is passed on only as a code of limited shape: the message with its key
    // material is dropped, and so is a code of 65 characters or one with a space. A success
    // without a token, with an unreadable expiration or with the year 10000 counts as incomplete.
    struct Case {
        StubAnswer answer;
        std::string expected;
    } cases[] = {
        {StubAnswer{403, {}, "<Error><Code>ExpiredToken</Code><Message>key AKIA wJal</Message></Error>"},
         "error: AWS STS returned an error (HTTP 403): ExpiredToken"},
        {StubAnswer{403, {}, "<Code>" + repeat("A", 65) + "</Code>"}, "error: AWS STS returned an error (HTTP 403)"},
        {StubAnswer{403, {}, "<Code>Expired Token</Code>"}, "error: AWS STS returned an error (HTTP 403)"},
        {sts_success("ASIANEW1", "2026-12-17T10:03:44Z", false), "error: AWS STS response is missing credential fields"},
        {sts_success("ASIANEW1", "tomorrow"), "error: AWS STS response is missing credential fields"},
        {sts_success("ASIANEW1", "10000-01-01T00:00:00Z"), "error: AWS STS response is missing credential fields"},
    };
    for (const Case& c : cases) {
        sts_answer = c.answer;
        EXPECT_EQ(ask(DispatchOp::aws, request), c.expected) << c.answer.body;
        EXPECT_EQ(stored_record("n"), before);
    }
    i18n::set_language("zh");
    // The first two cases again, with and without a usable code, to cover both forms of the
    // Chinese text.
    sts_answer = cases[0].answer;
    EXPECT_EQ(ask(DispatchOp::aws, request), "error: AWS STS 返回错误（HTTP 403）：ExpiredToken");
    sts_answer = cases[1].answer;
    EXPECT_EQ(ask(DispatchOp::aws, request), "error: AWS STS 返回错误（HTTP 403）");
    i18n::set_language("en");

    // The credential is set up again while STS is answering: the fresh session is neither
    // stored nor handed out.
    sts_answer = sts_success("ASIANEW1");
    // add() overwrites, so the record read at the start is replaced before the answer arrives. The
    // write must notice this, or a session made with the old settings would end up in the new
    // credential.
    during_request = [&] { add_aws("n", config()); };
    EXPECT_EQ(ask(DispatchOp::aws, request),
              "error: Credential \"t/n\" was modified during the operation; write aborted, please retry");
    // The credential was set up afresh, so even the old session is gone and nothing from STS took
    // its place.
    EXPECT_EQ(session_key_id("n"), "(none)");

    // A stored region that is no region name never becomes part of a host.
    during_request = nullptr;
    edit("n", [](vault::CredentialRecord& r) {
        Json c = r.config->get();
        // Put into the host pattern unchecked, this value would move the request to
        // "sts.evil.example" with the rest as a path. It is planted by edit, so the check has to
        // happen when the config is read.
        c["region"] = "evil.example/x";
        r.config = JsonBox(std::move(c));
    });
    const std::size_t sent_before = stub.requests().size();
    EXPECT_EQ(ask(DispatchOp::aws, request), "error: AWS configuration is corrupted");
    // The refusal comes before any connection, so the signed request never leaves for the altered
    // host.
    EXPECT_EQ(stub.requests().size(), sent_before);
}

#endif

}  // namespace
}  // namespace ct::core

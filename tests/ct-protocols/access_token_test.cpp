// The access-token engine against a local TLS stub that answers under the real host names of
// the token endpoints (idp.test, login.microsoftonline.com, oauth2.googleapis.com,
// api.github.com), with real vaults in temporary folders, keys made by openssl and a clock set
// by hand. Assertions the engine signs are part_text here and verified with OpenSSL directly.
#include "ct-protocols/index.hpp"

#include <filesystem>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "ct-base/base64url.hpp"
#include "ct-i18n/language.hpp"
#include "ct-protocols/github_app.hpp"
#include "ct-protocols/google_sa.hpp"
#include "ct-protocols/oauth2.hpp"
#include "ct-protocols/records.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/protocol_credentials.hpp"
#include "ct-vault/temp_dir.hpp"
#include "ct-vault/vault_fixture.hpp"
#include "ct-vault/write_lock.hpp"
#include "support/https_stub.hpp"
#include "support/json_text.hpp"
#include "support/manual_clock.hpp"
#include "support/manual_sleeper.hpp"
#include "support/openssl_cli.hpp"
#include "support/test_ca.hpp"

namespace ct::protocols {
namespace {

#ifdef CT_TEST_HOOKS

namespace asio = boost::asio;
using ct::base::Result;
using ct::base::SecretString;
using ct::base::json::Json;
using ct::test::parsed;
using ct::test::compact;
using ct::base::json::JsonBox;
using ct::test::HttpsStub;
using ct::test::StubAnswer;
using ct::test::StubRequest;
using ct::vault::Kind;

constexpr std::int64_t kNow = 1797498224123;  // 2026-12-17T09:03:44.123Z
// Integer division drops the 123 ms and leaves 1797498224, the whole-second base for the iat and
// exp claims. The odd milliseconds in kNow show in an expected text whether a value was cut to
// seconds or kept in full.
constexpr std::int64_t kNowSecs = kNow / 1000;
// The same list is given to the stub and to the connect_to overrides in env(). A token endpoint
// under a new host name has to be added here, or the client gets no override for it.
const std::vector<std::string> kHosts = {"idp.test", "login.microsoftonline.com", "oauth2.googleapis.com",
                                         "api.github.com"};

// The key is generated on first use and then kept for the whole run, as making a 2048-bit RSA key
// is slow. Tests store this text as the private key and also verify with it, so both halves match.
const std::string& rsa_key() {
    static const std::string pem =
        ct::test::openssl_genpkey({"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
    return pem;
}

std::string part_text(std::string_view part) {
    // EXPECT is used because ASSERT can't appear in a function that returns a value. A part that
    // doesn't decode records a failure and goes on as empty text.
    const auto raw = ct::base::base64url_decode(part);
    EXPECT_TRUE(raw.has_value()) << part;
    return raw ? std::string(raw->begin(), raw->end()) : std::string();
}

// A compact JWS taken apart: header and claims as text, and whether its RS256 signature
// verifies with the public half of `pem` (OpenSSL's own verifier).
struct Jws {
    // Header and claims stay as raw text, so comparisons also cover key order, spacing and
    // unexpected extra claims.
    std::string header;
    std::string claims;
    // Starts as false, so a malformed token, an unreadable key or a failed setup all count as not
    // verified. It has no meaning for the ES256 tokens below: a JWS carries ECDSA signatures as
    // raw r and s, while OpenSSL expects DER.
    bool rs256_verifies = false;
};

Jws open_jws(std::string_view token, const std::string& pem) {
    Jws out;
    const auto first = token.find('.');
    const auto second = token.rfind('.');
    // No dot, or a single one found by both searches, means there aren't three parts. The empty
    // Jws returned then fails the caller's comparisons.
    if (first == std::string_view::npos || second == first)
        return out;
    out.header = part_text(token.substr(0, first));
    out.claims = part_text(token.substr(first + 1, second - first - 1));
    const auto signature = ct::base::base64url_decode(token.substr(second + 1));
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The signature covers the encoded text of the first two parts with the dot between them, not
    // the decoded JSON. For aaa.bbb.ccc, second is 7 and the input is aaa.bbb.
    const std::string_view input = token.substr(0, second);
    // The order of the && terms keeps a null key or a missing signature from reaching the verify
    // calls. Comparing with 1 matters because OpenSSL reports a mismatch as 0 and some other
    // errors as negative numbers, which would count as true in a plain test.
    out.rs256_verifies = key && signature && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                         EVP_DigestVerify(ctx, signature->data(), signature->size(),
                                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    // The early return above comes before the first allocation, so this is the one place that
    // frees. These OpenSSL functions accept null, so a key that failed to parse needs no branch.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    BIO_free(bio);
    return out;
}

// Matches the name exactly, including case, and returns the first hit; a GitHub request has two
// Accept headers and this would give the first. "(none)" tells an absent header from an empty one.
std::string header_value(const StubRequest& request, std::string_view name) {
    for (const auto& [field, value] : request.headers)
        if (field == name)
            return value;
    return "(none)";
}

StubAnswer json_answer(unsigned status, std::string body) {
    StubAnswer answer;
    answer.status = status;
    answer.headers = {{"Content-Type", "application/json"}};
    answer.body = std::move(body);
    return answer;
}

// An id_token whose payload is `claims` (the signature is not read).
std::string id_token(const std::string& claims) {
    // A view of the caller's string as unsigned bytes, without a copy. It is valid here because
    // claims outlives the encoding call.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(claims.data()), claims.size());
    return "eyJhbGciOiJub25lIn0." + ct::base::base64url_encode(bytes) + ".sig";
}

// What the engine tests share: a vault in its own temporary folder, a clock that moves when told
// to, and the TLS stub. GoogleTest builds a new fixture object for each test, so records, routes
// and request counts start afresh. Tests put a credential in with add, shape it with edit or
// set_state, ask through token or answer, then read the folder back with stored or state.
class AccessTokenKit : public ::testing::Test {
  protected:
    // The language is global and outlives a test. Setting it before and after keeps a test that
    // stops early in "zh" from changing the messages of the next.
    void SetUp() override { ct::i18n::set_language("en"); }
    void TearDown() override { ct::i18n::set_language("en"); }

    // Built anew for each request. The client trusts the CA that the stub was constructed with, so
    // it can accept the stub's certificates under the real host names, and connect_to leads those
    // names to the stub.
    ProtocolEnv env() const {
        ct::net::HttpsClientSettings s;
        s.trust_anchors_pem = ct::test::shared_test_ca().certificate_pem();
        for (const std::string& host : kHosts)
            s.connect_to.push_back(stub.connect_to(host));
        return ProtocolEnv{clock, sleeper, std::move(s)};
    }

    Result<JsonBox> token(const std::string& name, const AccessTokenRequest& request = {}) const {
        return token_from(vault, name, request);
    }
    // Runs the coroutine to its end on a private io_context, so tests can call it like a plain
    // function. The handle is a parameter so that a snapshot can take the place of the fixture's
    // own vault.
    Result<JsonBox> token_from(const ct::vault::Vault& handle, const std::string& name,
                               const AccessTokenRequest& request = {}) const {
        const ProtocolEnv e = env();
        const std::string type = "t";
        asio::io_context io;
        // Optional, because the result doesn't exist until the coroutine finishes and emplaces it.
        std::optional<Result<JsonBox>> out;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> { out.emplace(co_await get_access_token(e, handle, type, name, request)); },
            asio::detached);
        // Blocks until the coroutine has no work left. The lambda holds e, type, io's other locals
        // and the arguments by reference, so returning before this point would leave it with
        // dangling references and out without a value.
        io.run();
        return std::move(*out);
    }
    // The answer as compact text, or the failure's message.
    std::string answer(const std::string& name, const AccessTokenRequest& request = {}) const {
        // Success and failure come back as the same type, so one table can hold both kinds of
        // expectation. The expected JSON texts in these tests list their keys alphabetically.
        const auto got = token(name, request);
        return got ? compact(**got) : got.error().message;
    }

    // Every record goes under type "t", the type that token_from asks for. A failed ASSERT in here
    // ends this helper and not the calling test.
    void add(const std::string& name, Kind kind, JsonBox config, std::map<std::string, SecretString> secrets) {
        ct::vault::ProtocolCredentialInput input;
        input.type = "t";
        input.name = name;
        input.kind = kind;
        input.config = std::move(config);
        input.secrets = std::move(secrets);
        // Lets a loop add the same name again for each row, and lets one test play a second writer
        // who sets the credential up anew.
        input.overwrite = true;
        ASSERT_TRUE(ct::vault::add_protocol_credential(vault, input).ok());
    }
    // Changes the stored record directly, without the engine, to put it into states that would
    // otherwise take several requests to reach.
    void edit(const std::string& name, const std::function<void(ct::vault::CredentialRecord&)>& change) {
        auto edited = ct::vault::update_vault(vault, [&](ct::vault::VaultData& data) -> ct::base::Status {
            // at() throws on an unknown name instead of creating an empty record, so a misspelt
            // name can't go unnoticed.
            change(data.credentials.at("t").at(name));
            return {};
        });
        ASSERT_TRUE(edited.ok());
    }
    // Takes any JSON value, not just objects; one case stores a plain string to see how the engine
    // treats an unusable state.
    void set_state(const std::string& name, std::string_view state) {
        edit(name, [&](auto& r) { ct::vault::set_state(r, parsed(state)); });
    }
    // Reads from the folder rather than through the vault handle, so the tests see what was really
    // written.
    ct::vault::CredentialRecord stored(const std::string& name) const {
        return ct::vault::testing::read_stored_vault(tmp.path()).credentials.at("t").at(name);
    }
    // A record just added or set up again reads as "{}", which tests compare with to show that
    // nothing was stored.
    std::string state(const std::string& name) const {
        const auto record = stored(name);
        return record.state ? compact(record.state->get()) : "(none)";
    }

    // The order of these members matters: the vault is made inside tmp's folder and the sleeper
    // takes the clock, so each must come after what it uses. Destruction runs in reverse, which
    // removes the folder after the vault handle is gone.
    ct::vault::testing::TempDir tmp;
    ct::vault::Vault vault = ct::vault::testing::make_unlocked_vault(tmp.path());
    ct::test::ManualClock clock{kNow};
    ct::test::ManualSleeper sleeper{clock};
    HttpsStub stub{ct::test::shared_test_ca(), kHosts};
};

// ---- oauth2 ----------------------------------------------------------------------------

class AccessTokenEngine : public AccessTokenKit {
  protected:
    // The defaults describe a plain authorization-code credential with a refresh token, so a call
    // names just what its case is about. The values C, S and R are short so that whole form bodies
    // can be written out in the expectations.
    void add_oauth2(const std::string& name, const std::string& token_url, const std::string& method = "client_secret_post",
                    const std::string& flow = "authorization_code", std::vector<std::string> scopes = {"a", "b"},
                    bool refresh = true, const std::string& provider = "custom", const std::string& client_id = "C",
                    const std::string& client_secret = "S") {
        OAuth2Config c;
        c.provider = provider;
        c.flow = flow;
        c.client_id = client_id;
        c.token_url = token_url;
        c.authorization_url = "https://idp.test/authorize";
        c.scopes = std::move(scopes);
        c.token_auth_method = method;
        std::map<std::string, SecretString> secrets = {{"client_secret", SecretString(client_secret)}};
        // This doesn't depend on the flow: a client_credentials record gets a refresh token too,
        // and the grant table expects the engine to leave it out of the request.
        if (refresh)
            secrets.emplace("refresh_token", SecretString("R"));
        add(name, Kind::oauth2, to_json(c), std::move(secrets));
    }
    // The whole record "o" as text, configuration and secrets included, so a write-back that
    // touched some field would show up in a comparison.
    std::string compact_record() const {
        return ct::base::json::to_std(ct::base::json::write_compact(ct::vault::serialize_credential_record(stored("o"))));
    }
    std::string refresh_token(const std::string& name) const {
        const auto record = stored(name);
        const auto it = record.secrets->find("refresh_token");
        // The copy into a string is needed: the view points into record, which is destroyed when
        // this function returns.
        return it == record.secrets->end() ? "(none)" : std::string(it->second.view());
    }
};

TEST_F(AccessTokenEngine, RefreshesOnlyInsideTheMarginAndKeepsWhatTheResponseLeavesOut) {
    add_oauth2("o", "https://idp.test/token");
    // The state carries needs_reauth with a token that still has 120000 ms to live. The flag
    // doesn't stop that token from being answered, and the successful refresh further down resets
    // it to false.
    set_state("o", R"({"access_token":"OLD","expires_at":)" + std::to_string(kNow + 120000) +
                       R"(,"scope":"granted","account":"me@x","authorized_at":"2026-01-01T00:00:00.000Z",)"
                       R"("needs_reauth":true})");
    stub.route("/token", json_answer(200, R"({"access_token":"NEW","expires_in":3600,"id_token":")" +
                                              id_token(R"({"email":"other@x"})") + "\"}"));

    // Two minutes ahead: the stored token, no request.
    EXPECT_EQ(answer("o"), R"({"access_token":"OLD","account":"me@x","expires_at":"2026-12-17T09:05:44.123Z",)"
                           R"("scope":"granted","token_type":"Bearer"})");
    EXPECT_EQ(stub.hits("/token"), 0u);

    // 30 s ahead: a refresh, without scope at a non-Microsoft endpoint.
    edit("o", [](auto& r) { ct::vault::set_json_field(r, "expires_at", kNow + 30000); });
    // The answer and the stored state differ on purpose. The response names no scope, so the
    // answer has null while the state keeps "granted"; the answer gives the account from before
    // the request, while the state takes the new one from the id_token.
    EXPECT_EQ(answer("o"), R"({"access_token":"NEW","account":"me@x","expires_at":"2026-12-17T10:03:44.123Z",)"
                           R"("scope":null,"token_type":"Bearer"})");
    ASSERT_EQ(stub.hits("/token"), 1u);
    // The exact text fixes the field order as well: first the grant's fields, then the client's id
    // and secret. With this method nothing goes into an Authorization header.
    EXPECT_EQ(stub.requests()[0].body, "grant_type=refresh_token&refresh_token=R&client_id=C&client_secret=S");
    EXPECT_EQ(header_value(stub.requests()[0], "Authorization"), "(none)");
    // An expires_in of 3600 is stored as an absolute time in milliseconds: 1797498224123 + 3600000
    // = 1797501824123. Fields the response doesn't mention, such as authorized_at, survive the
    // update.
    EXPECT_EQ(state("o"), R"({"access_token":"NEW","account":"other@x","authorized_at":"2026-01-01T00:00:00.000Z",)"
                          R"("expires_at":1797501824123,"needs_reauth":false,"scope":"granted","token_type":"Bearer"})");
    EXPECT_EQ(refresh_token("o"), "R");  // the response brought none

    // A response with a refresh token replaces the stored one; with force it refreshes though
    // the token is fresh. The account answered is the one stored before this request.
    stub.route("/token", json_answer(200, R"({"access_token":"N2","refresh_token":"R2","scope":"s2"})"));
    AccessTokenRequest force;
    force.force = true;
    // The response has no expires_in, so the expiry is null rather than a guess or the old value.
    EXPECT_EQ(answer("o", force), R"({"access_token":"N2","account":"other@x","expires_at":null,"scope":"s2",)"
                                  R"("token_type":"Bearer"})");
    EXPECT_EQ(stub.hits("/token"), 2u);
    EXPECT_EQ(refresh_token("o"), "R2");
}

TEST_F(AccessTokenEngine, GrantFormsFollowTheFlowTheEndpointAndTheClientAuthentication) {
    struct Case {
        std::string token_url;
        std::string method;
        std::string flow;
        std::vector<std::string> scopes;
        std::string client_id, client_secret;
        std::string body;
        std::string authorization;
    };
    // A refresh sends scope to the Microsoft endpoint but not to idp.test, while
    // client_credentials sends it whenever the list isn't empty. The space between scopes is
    // form-encoded as +. With client_secret_basic the id and secret leave the body and travel in
    // the Authorization header.
    const Case cases[] = {
        {"https://idp.test/token", "client_secret_post", "authorization_code", {"a", "b"}, "C", "S",
         "grant_type=refresh_token&refresh_token=R&client_id=C&client_secret=S", "(none)"},
        {"https://login.microsoftonline.com/common/oauth2/v2.0/token", "client_secret_post", "authorization_code",
         {"a", "b"}, "C", "S", "grant_type=refresh_token&refresh_token=R&scope=a+b&client_id=C&client_secret=S",
         "(none)"},
        {"https://idp.test/token", "client_secret_basic", "device_code", {}, "s6BhdRkqt3", "gX1fBat3bV",
         "grant_type=refresh_token&refresh_token=R", "Basic czZCaGRSa3F0MzpnWDFmQmF0M2JW"},
        {"https://idp.test/token", "client_secret_post", "client_credentials", {}, "C", "S",
         "grant_type=client_credentials&client_id=C&client_secret=S", "(none)"},
        {"https://idp.test/token", "client_secret_post", "client_credentials", {"a", "b"}, "C", "S",
         "grant_type=client_credentials&scope=a+b&client_id=C&client_secret=S", "(none)"},
    };
    // Routes go by path, not by host, so the longer Microsoft path needs a route of its own.
    stub.route("/token", json_answer(200, R"({"access_token":"T","expires_in":60})"));
    stub.route("/common/oauth2/v2.0/token", json_answer(200, R"({"access_token":"T","expires_in":60})"));
    std::size_t seen = 0;
    for (const Case& c : cases) {
        // Adding the record again also clears its state, so the token from the row before can't
        // answer this one and each row makes a request.
        add_oauth2("o", c.token_url, c.method, c.flow, c.scopes, true, "custom", c.client_id, c.client_secret);
        const auto got = token("o");
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ((**got)["access_token"], "T");
        const auto requests = stub.requests();
        // The stub's log grows across rows, so the first row expects 1 request and the fifth
        // expects 5. ASSERT stops here because back() would otherwise show an earlier row's
        // request.
        ASSERT_EQ(requests.size(), ++seen) << c.body;
        EXPECT_EQ(requests.back().body, c.body);
        EXPECT_EQ(header_value(requests.back(), "Authorization"), c.authorization) << c.body;
        EXPECT_EQ(header_value(requests.back(), "Content-Type"), "application/x-www-form-urlencoded");
    }
}

TEST_F(AccessTokenEngine, WithoutAWayToRefreshOnlyATokenWithoutExpiryIsStillAnswered) {
    // The last argument leaves the refresh token out, so the engine has nothing to renew with.
    add_oauth2("o", "https://idp.test/token", "client_secret_post", "authorization_code", {"a"}, false);
    const std::string not_authorized =
        R"("t/o" is not authorized or its authorization has expired; call credential_oauth_login to authorize.)";
    AccessTokenRequest force;
    force.force = true;
    struct Case {
        std::string state;
        bool force;
        std::string expected;
    };
    // A token without expiry is answered even under force, and its empty token_type is kept rather
    // than replaced with Bearer. A token with a known expiry isn't enough once a refresh is due,
    // be it by force with an hour left or with 59000 ms left. A state that isn't an object counts
    // as holding no token.
    const Case cases[] = {
        {R"({"access_token":"A","token_type":""})", true,
         R"({"access_token":"A","account":null,"expires_at":null,"scope":null,"token_type":""})"},
        {R"({"access_token":"A","expires_at":)" + std::to_string(kNow + 3600000) + "}", true, not_authorized},
        {R"({"access_token":"A","expires_at":)" + std::to_string(kNow + 59000) + "}", false, not_authorized},
        {R"({"needs_reauth":true})", false, not_authorized},
        {R"("not a state")", false, not_authorized},
    };
    for (const Case& c : cases) {
        set_state("o", c.state);
        EXPECT_EQ(answer("o", c.force ? force : AccessTokenRequest{}), c.expected) << c.state;
    }
    // The refusals are decided from the record alone, with no attempt at the endpoint.
    EXPECT_EQ(stub.requests().size(), 0u);
}

TEST_F(AccessTokenEngine, ARefusedRefreshTokenMarksTheCredentialAndNoMessageCarriesTheServiceText) {
    // The error code may appear in a message, but the description is free text from the service
    // and has to stay out of it.
    stub.route("/token", json_answer(400, R"({"error":"invalid_grant","error_description":"leak-me"})"));
    struct Case {
        std::string provider;
        std::string flow;
        std::string language;
        std::string message;
        bool marked;
    };
    // With a refresh token in play, invalid_grant means the user has to authorize again, so the
    // record is marked. Under client_credentials there is no user to ask, so the same code is an
    // ordinary endpoint error and the state stays as it was.
    const Case cases[] = {
        {"custom", "authorization_code", "en",
         R"(Authorization for "t/o" is no longer valid (the refresh token was revoked or expired). Call )"
         "credential_oauth_login to re-authorize.",
         true},
        {"google", "authorization_code", "en",
         R"(Authorization for "t/o" is no longer valid (the refresh token was revoked or expired; Google apps in )"
         "Testing status expire after 7 days). Call credential_oauth_login to re-authorize.",
         true},
        {"google", "device_code", "zh",
         R"("t/o" 的授权已失效（refresh token 被撤销或过期；Testing 状态的 Google 应用 7 天过期）。)"
         "请调用 credential_oauth_login 重新授权。",
         true},
        {"custom", "client_credentials", "en",
         "idp.test returned an error (HTTP 400): invalid_grant; upstream diagnostics were omitted to protect "
         "credentials",
         false},
    };
    for (const Case& c : cases) {
        add_oauth2("o", "https://idp.test/token", "client_secret_post", c.flow, {"a"}, true, c.provider);
        // An expiry of 1 ms after the epoch is long past, so the stored token can't be used and
        // the request is made.
        set_state("o", R"({"access_token":"A","expires_at":1,"scope":"s"})");
        const std::string before = state("o");
        // The switch covers just the call that builds the message. Going back to "en" before the
        // checks keeps a failure from leaving the language changed.
        ct::i18n::set_language(c.language);
        const std::string message = answer("o");
        ct::i18n::set_language("en");
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(message.find("leak-me"), std::string::npos);
        // Marking removes the access token and sets needs_reauth but leaves the other fields
        // alone. The refresh token stays in the secrets even though the endpoint refused it.
        EXPECT_EQ(state("o"), c.marked ? R"({"expires_at":1,"needs_reauth":true,"scope":"s"})" : before);
        EXPECT_EQ(refresh_token("o"), "R");
    }
    // Another error code at a refresh is the endpoint's error, and nothing is marked.
    stub.route("/token", json_answer(401, R"({"error":"invalid_client"})"));
    // Setting the credential up again wipes the mark and the old state, so "{}" below shows that
    // this failure wrote nothing.
    add_oauth2("o", "https://idp.test/token");
    EXPECT_EQ(answer("o"),
              "idp.test returned an error (HTTP 401): invalid_client; upstream diagnostics were omitted to protect "
              "credentials");
    EXPECT_EQ(state("o"), "{}");
}

// The stub holds the token response back while the test acts on the vault as another writer.
TEST_F(AccessTokenEngine, AWriteBackRefusesACredentialChangedWhileItsRequestRan) {
    add_oauth2("o", "https://idp.test/token");
    // Declared before the route because the handler captures it by reference. Each scenario fills
    // it before asking for a token; calling it while empty would throw.
    std::function<void()> meanwhile;
    bool lock_seen = false;
    stub.route("/token", [&](const StubRequest&) {
        // Looked at before meanwhile() runs, since that call writes to the vault itself. The lock
        // must not be held while a request is under way, or a slow endpoint would block other
        // writers.
        lock_seen = std::filesystem::exists(vault.lock_path);
        meanwhile();
        return json_answer(200, R"({"access_token":"NEW","expires_in":60})");
    });

    // Set up again: the new record stays exactly as it was written.
    std::string rewritten;
    // The replacement has the same type and name but another scope. Its text is taken right after
    // the write, inside the handler, before the engine gets its response and tries to store the
    // token.
    meanwhile = [&] {
        add_oauth2("o", "https://idp.test/token", "client_secret_post", "authorization_code", {"x"});
        rewritten = compact_record();
    };
    // The endpoint did issue a token, but the caller gets the error and not the token.
    EXPECT_EQ(answer("o"),
              R"(Credential "t/o" was modified during the operation; write aborted, please retry)");
    EXPECT_FALSE(lock_seen);
    EXPECT_EQ(compact_record(), rewritten);

    // Deleted.
    meanwhile = [&] { ASSERT_TRUE(ct::vault::delete_credential(vault, "t", "o").ok()); };
    EXPECT_EQ(answer("o"), R"(Credential "t/o" not found)");
    EXPECT_FALSE(lock_seen);
}

TEST_F(AccessTokenEngine, ASnapshotHandleReadsTheSnapshotAndWritesToTheVaultFile) {
    add_oauth2("o", "https://idp.test/token");
    stub.route("/token", json_answer(200, R"({"access_token":"NEW","expires_in":60})"));
    auto snapshot = ct::vault::snapshot_credential(vault, "t", "o");
    ASSERT_TRUE(snapshot.ok());
    // The vault's record gains a token (same generation) after the snapshot was taken: the
    // snapshot still has none, so the engine refreshes, and the write-back reaches the file.
    set_state("o", R"({"access_token":"IN-FILE"})");
    add_oauth2("other", "https://idp.test/token");
    const auto got = token_from(*snapshot, "o");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((**got)["access_token"], "NEW");
    EXPECT_EQ(stub.hits("/token"), 1u);
    // The write-back replaces IN-FILE. A change of state alone doesn't make it abort, unlike
    // setting the credential up again in the test above.
    EXPECT_EQ(parsed(state("o"))["access_token"], "NEW");
    // The snapshot answers for its own credential only.
    EXPECT_FALSE(token_from(*snapshot, "other"));
}

// ---- Google service accounts -----------------------------------------------------------

class GoogleTokens : public AccessTokenKit {
  protected:
    // With no subject the account in the answers is the client_email. The key id is stored among
    // the secrets, and an empty one leaves kid out of the header. The token_uri serves as both the
    // request's address and the aud claim.
    void add_sa(const std::string& name, std::optional<std::string> subject, const std::string& key_id) {
        SaConfig c;
        c.client_email = "sa@p.iam.gserviceaccount.com";
        c.token_uri = "https://oauth2.googleapis.com/token";
        c.scopes = {"a", "b"};
        c.subject = std::move(subject);
        add(name, Kind::google_service_account, to_json(c),
            {{"private_key", SecretString(rsa_key())}, {"private_key_id", SecretString(key_id)}});
    }
    // Scopes for a single request, which may narrow the credential's own list of a and b but not
    // go beyond it.
    AccessTokenRequest scopes(std::vector<std::string> list) const {
        AccessTokenRequest r;
        r.scopes = std::move(list);
        return r;
    }
};

TEST_F(GoogleTokens, TheAssertionIsSignedAndTheTokenCachedPerScopeSet) {
    add_sa("sa", std::nullopt, "kid1");
    stub.route("/token", json_answer(200, R"({"access_token":"G1","expires_in":3599.5,"token_type":"Bearer"})"));
    // The request's b, a, a is sorted and stripped of duplicates to "a b", so the order of asking
    // doesn't matter. A fractional lifetime keeps its milliseconds: 3599.5 s is 3599500 ms, and
    // 1797498224123 + 3599500 = 1797501823623, or 10:03:43.623.
    EXPECT_EQ(answer("sa", scopes({"b", "a", "a"})),
              R"({"access_token":"G1","account":"sa@p.iam.gserviceaccount.com","expires_at":"2026-12-17T10:03:43.623Z",)"
              R"("scope":"a b","token_type":"Bearer"})");
    ASSERT_EQ(stub.hits("/token"), 1u);
    const std::string body = stub.requests()[0].body;
    const std::string prefix = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
    // ASSERT guards the cut below, which takes everything after the prefix as the token. That
    // works without decoding because base64url text and dots need no percent-encoding in a form.
    ASSERT_EQ(body.substr(0, prefix.size()), prefix);
    const Jws jws = open_jws(body.substr(prefix.size()), rsa_key());
    EXPECT_EQ(jws.header, R"({"alg":"RS256","kid":"kid1","typ":"JWT"})");
    // The claims use whole seconds and run for 3600 of them. There is no sub claim, as this
    // account acts for no other user.
    EXPECT_EQ(jws.claims, R"({"aud":"https://oauth2.googleapis.com/token","exp":)" + std::to_string(kNowSecs + 3600) +
                              R"(,"iat":)" + std::to_string(kNowSecs) +
                              R"(,"iss":"sa@p.iam.gserviceaccount.com","scope":"a b"})");
    EXPECT_TRUE(jws.rs256_verifies);
    // The normalised scope text is the cache key. The account isn't stored with the token, as the
    // answer can take it from the configuration.
    EXPECT_EQ(state("sa"), R"({"tokens":{"a b":{"access_token":"G1","expires_at":1797501823623}}})");

    // The same set, asked for as the credential's own scopes, within the margin: no request.
    clock.advance(3599500 - 61000);
    EXPECT_EQ(parsed(answer("sa"))["access_token"], "G1");
    EXPECT_EQ(stub.hits("/token"), 1u);
    clock.advance(1000);  // now inside the last minute
    // The answer names the set that was asked for, a, and not the credential's full list.
    EXPECT_EQ(parsed(answer("sa", scopes({"a"})))["scope"], "a");
    EXPECT_EQ(stub.hits("/token"), 2u);
}

TEST_F(GoogleTokens, SubjectKeyIdAndExpiryRules) {
    add_sa("sa", std::string("user@x"), "");
    // No expires_in: an hour; the subject is the account and there is no kid.
    stub.route("/token", json_answer(200, R"({"access_token":"G2"})"));
    EXPECT_EQ(answer("sa"), R"({"access_token":"G2","account":"user@x","expires_at":"2026-12-17T10:03:44.123Z",)"
                            R"("scope":"a b","token_type":"Bearer"})");
    const std::string body = stub.requests().back().body;
    // The 10 is the length of "assertion=", so the cut starts at the token itself.
    const Jws jws = open_jws(body.substr(body.find("assertion=") + 10), rsa_key());
    EXPECT_EQ(jws.header, R"({"alg":"RS256","typ":"JWT"})");
    EXPECT_EQ(parsed(jws.claims)["sub"], "user@x");
    EXPECT_TRUE(jws.rs256_verifies);

    // Holds the G2 entry. The failures that follow must leave it in place, and since it is still
    // fresh they need force to reach the endpoint at all.
    const std::string before = state("sa");
    AccessTokenRequest force;
    force.force = true;
    // Each text is pasted into the JSON as it stands, so the second is a string and not a number.
    // A missing expires_in means an hour, but one that is present and is zero, negative, of the
    // wrong type or too large is refused instead of falling back to that hour.
    for (const std::string expires_in : {"0", "\"3600\"", "-1", "1e300"}) {
        stub.route("/token", json_answer(200, R"({"access_token":"G3","expires_in":)" + expires_in + "}"));
        EXPECT_EQ(answer("sa", force), "Token response expires_in is invalid or outside the supported range")
            << expires_in;
    }
    stub.route("/token", json_answer(403, R"({"error":"access_denied","error_description":"leak-me"})"));
    EXPECT_EQ(answer("sa", force),
              "oauth2.googleapis.com returned an error (HTTP 403): access_denied; upstream diagnostics were omitted "
              "to protect credentials");
    // Status 200 isn't enough: without a string access_token the answer counts as an endpoint
    // error, and there is no error code to add to the message.
    stub.route("/token", json_answer(200, R"({"access_token":5})"));
    EXPECT_EQ(answer("sa", force),
              "oauth2.googleapis.com returned an error (HTTP 200); upstream diagnostics were omitted to protect "
              "credentials");
    EXPECT_EQ(state("sa"), before);

    // Scopes are checked against the credential before a request is made. The message lists the
    // refused ones as given, so the doubled c appears twice.
    const std::size_t requests = stub.requests().size();
    EXPECT_EQ(answer("sa", scopes({"a", "c", "c"})),
              "Requested scopes are not allowed for this credential: c c (allowed: a b)");
    EXPECT_EQ(stub.requests().size(), requests);
}

TEST_F(GoogleTokens, ANewScopeSetBeyondTwentyDropsExpiredEntriesFirst) {
    add_sa("sa", std::nullopt, "k");
    Json tokens = Json::object();
    // Twenty entries, s0 to s19, of which s5 ran out 1 ms ago and the rest have at least 100000 ms
    // left. Adding "b" would make 21, so one has to go: dropping s5 leaves 19 and "b" brings the
    // count back to 20.
    for (int i = 0; i < 20; ++i)
        tokens[("s" + std::to_string(i)).c_str()] =
            parsed(R"({"access_token":"x","expires_at":)" + std::to_string(i == 5 ? kNow - 1 : kNow + 100000 + i) + "}");
    // Sets the one field inside the state, which is faster than filling the cache through twenty
    // requests.
    edit("sa", [&](auto& r) { ct::vault::set_json_field(r, "tokens", tokens); });
    stub.route("/token", json_answer(200, R"({"access_token":"G4","expires_in":60})"));
    ASSERT_TRUE(token("sa", scopes({"b"})));
    const Json stored_tokens = parsed(state("sa"))["tokens"];
    EXPECT_EQ(stored_tokens.size(), 20u);
    EXPECT_TRUE(stored_tokens.contains("b"));
    EXPECT_FALSE(stored_tokens.contains("s5"));
}

// ---- GitHub Apps -------------------------------------------------------------------------

class GitHubTokens : public AccessTokenKit {
  protected:
    // The base version has to be called by hand, since this override replaces it. The App is added
    // without an installation_id, so the engine must look its installation up unless a test puts
    // one into the configuration.
    void SetUp() override {
        AccessTokenKit::SetUp();
        GitHubAppConfig c;
        c.app_id = "123";
        c.api_base_url = "https://api.github.com";
        add("gh", Kind::github_app, to_json(c), {{"private_key", SecretString(rsa_key())}});
    }
    // The path contains installation 7, so a token request for another id would miss this route
    // and not be counted by token_hits. The status is 201, as a token is created.
    void route_token(const std::string& body) {
        stub.route("/app/installations/7/access_tokens", json_answer(201, body));
    }
    void route_installations(const std::string& list) { stub.route("/app/installations", json_answer(200, list)); }
    std::size_t token_hits() const { return stub.hits("/app/installations/7/access_tokens"); }
};

TEST_F(GitHubTokens, TheOnlyInstallationIsUsedAndStoredAndTheRequestsCarryTheAppJwt) {
    route_installations(R"([{"id":7,"account":{"login":"octo"}}])");
    route_token(R"({"token":"ghs_1","expires_at":"2026-12-17T10:00:00Z"})");
    EXPECT_EQ(answer("gh"), R"({"access_token":"ghs_1","api_base_url":"https://api.github.com",)"
                            R"("expires_at":"2026-12-17T10:00:00.000Z","permissions":null,)"
                            R"("repository_selection":null,"token_type":"token"})");
    // The numeric id 7 is stored as text, and the expiry as milliseconds. The absent permissions
    // and repository_selection are null in the answer but aren't stored.
    EXPECT_EQ(state("gh"), R"({"installation_id":"7","token":{"expires_at":1797501600000,"token":"ghs_1"}})");

    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const StubRequest& seen = requests[i];
        // The list fixes the order of the headers and allows two Accept entries. Authorization is
        // filled from the request itself, so this comparison checks its position and leaves its
        // content to the JWT checks below.
        std::vector<std::pair<std::string, std::string>> expected = {
            {"Host", "api.github.com"},
            {"User-Agent", "corsanth/0.1"},
            {"Accept", "application/json"},
            {"Accept-Encoding", "identity"},
            {"Accept", "application/vnd.github+json"},
            {"Authorization", header_value(seen, "Authorization")},
            {"X-GitHub-Api-Version", "2022-11-28"},
        };
        // Request 1 is the POST, which has a body; the GET at index 0 must not send this header.
        if (i == 1)
            expected.emplace_back("Content-Type", "application/json");
        // Compares just the leading headers, so others may follow. The min keeps the range inside
        // the vector when fewer arrive, and the shorter list then fails the comparison.
        std::vector<std::pair<std::string, std::string>> got(seen.headers.begin(),
                                                             seen.headers.begin() + std::min(seen.headers.size(),
                                                                                             expected.size()));
        EXPECT_EQ(got, expected) << i;
        const std::string authorization = header_value(seen, "Authorization");
        // Stops here on a short or different value, because substr(7) throws when the text has
        // fewer than seven characters.
        ASSERT_EQ(authorization.substr(0, 7), "Bearer ");
        const Jws jws = open_jws(authorization.substr(7), rsa_key());
        EXPECT_EQ(jws.header, R"({"alg":"RS256","typ":"JWT"})");
        // The issue time is set 60 s back, which tolerates a server clock that runs a little
        // behind. With the expiry 540 s ahead the JWT spans 600 s, the ten minutes that GitHub
        // allows.
        EXPECT_EQ(jws.claims, R"({"exp":)" + std::to_string(kNowSecs + 540) + R"(,"iat":)" +
                                  std::to_string(kNowSecs - 60) + R"(,"iss":"123"})");
        EXPECT_TRUE(jws.rs256_verifies);
    }
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, "{}");

    // Cached: no request while more than five minutes remain, then a new one.
    clock.set(1797501600000 - 300001);
    EXPECT_EQ(parsed(answer("gh"))["access_token"], "ghs_1");
    EXPECT_EQ(token_hits(), 1u);
    clock.advance(1);
    // This response has no expires_at, so the token gets an hour from the clock, which now stands
    // at 09:55:00; hence 10:55:00.000.
    route_token(R"({"token":"ghs_2","permissions":{"contents":"read"},"repository_selection":"all"})");
    EXPECT_EQ(answer("gh"), R"({"access_token":"ghs_2","api_base_url":"https://api.github.com",)"
                            R"("expires_at":"2026-12-17T10:55:00.000Z","permissions":{"contents":"read"},)"
                            R"("repository_selection":"all","token_type":"token"})");
    EXPECT_EQ(token_hits(), 2u);
    // The id kept in the state didn't spare the second lookup: the list was fetched again for the
    // new token.
    EXPECT_EQ(stub.hits("/app/installations"), 2u);
}

TEST_F(GitHubTokens, NotExactlyOneInstallationNamesThemAll) {
    struct Case {
        std::string list;
        std::string language;
        std::string message;
    };
    // A missing or non-text login is shown as ?, and an entry without an id keeps its place with
    // the id left blank. An empty list reads "none" or its Chinese counterpart, and the Chinese
    // text has its own brackets and separator.
    const Case cases[] = {
        {R"([{"id":1,"account":{"login":"octo"}},{"id":2}])", "en",
         "This App has 2 installation(s): 1 (octo), 2 (?). Set it up again and specify installation_id."},
        {R"([{"id":1,"account":{"login":"octo"}},{"account":{"login":5}}])", "zh",
         "该 App 有 2 个 installation：1（octo）、（?）。请重新设置并指定 installation_id。"},
        {"[]", "en", "This App has 0 installation(s): none. Set it up again and specify installation_id."},
        {"[]", "zh", "该 App 有 0 个 installation：无。请重新设置并指定 installation_id。"},
    };
    for (const Case& c : cases) {
        route_installations(c.list);
        ct::i18n::set_language(c.language);
        EXPECT_EQ(answer("gh"), c.message);
        ct::i18n::set_language("en");
    }
    // An object where a list is expected is reported as an endpoint error despite status 200, and
    // isn't read as a single installation.
    stub.route("/app/installations", json_answer(200, R"({"id":7})"));
    EXPECT_EQ(answer("gh"),
              "api.github.com returned an error (HTTP 200); upstream diagnostics were omitted to protect credentials");
    EXPECT_EQ(token_hits(), 0u);
    // None of the failed lookups left an installation_id behind.
    EXPECT_EQ(state("gh"), "{}");
}

TEST_F(GitHubTokens, CustomRequestsBypassTheCacheAndExpiriesAreChecked) {
    // An installation_id in the configuration makes the lookup unnecessary, which the last check
    // of this test confirms. The cached token has more than three hours left, so a new request
    // means that the cache was passed over.
    edit("gh", [](auto& r) {
        r.config->get()["installation_id"] = "7";
        ct::vault::set_json_field(r, "token", parsed(R"({"token":"cached","expires_at":1797509999000})"));
    });
    const std::string before = state("gh");
    route_token(R"({"token":"custom","permissions":{"contents":"read"},"repository_selection":"selected"})");

    AccessTokenRequest custom;
    custom.permissions = JsonBox(parsed(R"({"contents":"read"})"));
    custom.repositories = {"r"};
    EXPECT_EQ(parsed(answer("gh", custom))["access_token"], "custom");
    EXPECT_EQ(stub.requests().back().body, R"({"permissions":{"contents":"read"},"repositories":["r"]})");
    // Naming repositories is enough to make a request custom, and the body then has no permissions
    // field at all.
    AccessTokenRequest only_repositories;
    only_repositories.repositories = {"r"};
    EXPECT_EQ(parsed(answer("gh", only_repositories))["access_token"], "custom");
    EXPECT_EQ(stub.requests().back().body, R"({"repositories":["r"]})");
    EXPECT_EQ(state("gh"), before);  // custom tokens are never stored
    // The plain request still gets the cached token, so the two hits counted below are the two
    // custom ones.
    EXPECT_EQ(parsed(answer("gh"))["access_token"], "cached");
    EXPECT_EQ(token_hits(), 2u);

    // An explicit null is refused like an array or a string; it isn't the same as leaving
    // permissions out. The unchanged count below shows that the check comes before the request.
    for (const char* permissions : {"null", "[]", "\"contents\""}) {
        AccessTokenRequest bad;
        bad.permissions = JsonBox(parsed(permissions));
        EXPECT_EQ(answer("gh", bad), R"(permissions must be an object, e.g. {"contents": "read"})") << permissions;
    }
    EXPECT_EQ(token_hits(), 2u);

    AccessTokenRequest force;
    force.force = true;
    // The first time is one second before the epoch. The second has an offset of minus one minute,
    // so in UTC it is 10000-01-01T00:00:59, past the last year with four digits, although its text
    // still says 9999.
    for (const char* expires_at : {R"("1969-12-31T23:59:59Z")", R"("9999-12-31T23:59:59-00:01")"}) {
        route_token(std::string(R"({"token":"t","expires_at":)") + expires_at + "}");
        EXPECT_EQ(answer("gh", force), "Token response expires_at is invalid") << expires_at;
    }
    EXPECT_EQ(state("gh"), before);
    // An unreadable expires_at counts as none: an hour from now.
    route_token(R"({"token":"t","expires_at":"soon"})");
    EXPECT_EQ(parsed(answer("gh", force))["expires_at"], "2026-12-17T10:03:44.123Z");
    EXPECT_EQ(stub.hits("/app/installations"), 0u);
}

// ---- jwt, kinds and answers --------------------------------------------------------------

class JwtTokens : public AccessTokenKit {
  protected:
    // A configuration with a claim and a key id of its own and an empty extra header, so the tests
    // can see what the engine adds by itself. The lifetime is 300 s.
    void add_jwt(const std::string& name, const std::string& key) {
        JwtConfig c;
        c.algorithm = "ES256";
        c.issuer = "me";
        c.key_id = "k1";
        c.lifetime_seconds = 300;
        c.claims = JsonBox(parsed(R"({"custom":true})"));
        c.header = JsonBox(Json::object());
        add(name, Kind::jwt, to_json(c), {{"key", SecretString(key)}});
    }
};

TEST_F(JwtTokens, MintedTokensCarryTheConfiguredHeaderAndLifetime) {
    const std::string key =
        ct::test::openssl_genpkey({"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
    add_jwt("j", key);
    const auto first = token("j");
    ASSERT_TRUE(first) << first.error().message;
    // The expiry comes from the whole-second exp claim, 1797498224 + 300, so it ends in .000 and
    // not in the clock's .123.
    EXPECT_EQ((**first)["expires_at"], "2026-12-17T09:08:44.000Z");
    EXPECT_EQ((**first)["token_type"], "Bearer");
    // Just access_token, expires_at and token_type; a minted token has no account or scope to
    // report.
    EXPECT_EQ((**first).size(), 3u);
    const std::string text = (**first)["access_token"].get<std::string>();
    const Jws jws = open_jws(text, key);
    EXPECT_EQ(jws.header, R"({"alg":"ES256","kid":"k1","typ":"JWT"})");
    EXPECT_EQ(jws.claims, R"({"custom":true,"exp":)" + std::to_string(kNowSecs + 300) + R"(,"iat":)" +
                              std::to_string(kNowSecs) + R"(,"iss":"me"})");
    // 123 + 500 = 623 ms, so iat and exp don't change.
    clock.advance(500);  // the same second: the same token (deterministic ECDSA)
    EXPECT_EQ((**token("j"))["access_token"], text);
    // JWTs are signed locally, without a call to an endpoint.
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(JwtTokens, KindsWithoutTokensAndProxyOnlyCredentialsAreRefused) {
    add_jwt("j", ct::test::openssl_genpkey({"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}));
    add("totp", Kind::totp, JsonBox(Json::object()), {});
    add("aws", Kind::aws, JsonBox(Json::object()), {});
    add("plain", Kind::jwt, JsonBox(Json::object()), {});
    // A record without a kind is reported as static. It is added as a jwt first because the add
    // helper requires a kind.
    edit("plain", [](auto& r) { r.kind.reset(); });
    EXPECT_EQ(answer("totp"), R"("t/totp" is a totp credential and cannot be used to get an access token)");
    EXPECT_EQ(answer("aws"), R"("t/aws" is a aws credential and cannot be used to get an access token)");
    EXPECT_EQ(answer("plain"), R"("t/plain" is a static credential and cannot be used to get an access token)");
    EXPECT_EQ(answer("missing"), R"(Credential "t/missing" not found)");
    ct::i18n::set_language("zh");
    EXPECT_EQ(answer("totp"), R"("t/totp" 是 totp 凭证，不能用于获取 access token)");
    ct::i18n::set_language("en");

    edit("j", [](auto& r) {
        ct::vault::HttpConfig http;
        http.proxy_only = true;
        r.http = http;
    });
    EXPECT_EQ(answer("j"), R"("t/j" is proxy-only; its access token cannot be retrieved. Use )"
                           "credential_http_request instead");
    // The flag marks a request made on behalf of the proxy, which may use the token that a direct
    // caller is refused.
    AccessTokenRequest proxied;
    proxied.proxied = true;
    EXPECT_TRUE(token("j", proxied));

    // A stored lifetime no answer can write is refused, not overflowed.
    edit("j", [](auto& r) { r.config->get()["lifetime_seconds"] = INT64_MAX; });
    // Uses the proxied request because the record is still proxy-only, and a direct one would be
    // turned away before its lifetime was looked at.
    EXPECT_EQ(answer("j", proxied), "JWT configuration is corrupted");
}

TEST_F(JwtTokens, AnswersWriteNullForExpiriesNoTextCanHold) {
    // The first value is the first millisecond of the year 10000 and the second is one millisecond
    // before the epoch, so each lies just outside the range that can be written. The answer
    // functions are called directly, as the engine wouldn't store such values.
    for (const std::int64_t expires_at : {std::int64_t{253402300800000}, std::int64_t{-1}}) {
        OAuth2State state;
        state.access_token = SecretString("A");
        state.expires_at = expires_at;
        // A state without a token_type is answered as Bearer, while an empty one, as in the table
        // further up, is kept.
        EXPECT_EQ(compact(*oauth2_token_answer(state)),
                  R"({"access_token":"A","account":null,"expires_at":null,"scope":null,"token_type":"Bearer"})");
        SaConfig sa;
        sa.client_email = "e";
        EXPECT_EQ(compact(*service_account_token_answer(SaCachedToken{SecretString("G"), expires_at}, "a", sa)),
                  R"({"access_token":"G","account":"e","expires_at":null,"scope":"a","token_type":"Bearer"})");
        GitHubAppConfig gh;
        gh.api_base_url = "https://api.github.com";
        // The two empty fields come out as explicit nulls, so the answer has the same keys
        // whatever the service sent.
        GitHubCachedToken cached{SecretString("T"), expires_at, std::nullopt, std::nullopt};
        EXPECT_EQ(compact(*github_token_answer(cached, gh)),
                  R"({"access_token":"T","api_base_url":"https://api.github.com","expires_at":null,)"
                  R"("permissions":null,"repository_selection":null,"token_type":"token"})");
    }
    OAuth2State last;
    // One millisecond below the first value in the loop, and the last one that still gets a text.
    last.expires_at = 253402300799999;
    EXPECT_EQ(compact((*oauth2_token_answer(last))["expires_at"]), R"("9999-12-31T23:59:59.999Z")");
}

#endif  // CT_TEST_HOOKS

}  // namespace
}  // namespace ct::protocols

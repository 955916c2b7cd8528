// Token freshness, the millisecond time text, and the write-backs into real vaults in temporary
// folders: what each one changes, the scope-set limit, and the refusals that leave the file as
// it was.
#include "ct-protocols/token_store.hpp"
#include "ct-protocols/aws.hpp"
#include "ct-protocols/oauth2.hpp"
#include "ct-base/base64url.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-i18n/language.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/names.hpp"
#include "ct-vault/protocol_credentials.hpp"
#include "ct-vault/temp_dir.hpp"
#include "ct-vault/vault_fixture.hpp"
#include "ct-vault/write_lock.hpp"
#include "support/json_text.hpp"
#include "support/manual_clock.hpp"

namespace ct::protocols {
namespace {

using ct::base::json::Json;
using ct::test::parsed;
using ct::test::compact;
using ct::base::json::JsonBox;
using ct::vault::Kind;

// The last three digits are not zero, so a conversion that dropped the milliseconds would show up
// in the expected texts.
constexpr std::int64_t kNowTokenStore = 1797498224123;  // 2026-12-17T09:03:44.123Z

TEST(TokenTimes, FreshnessRefusesOutOfRangeAndOverflow) {
    // Time stands still unless a test sets it, so the expiries can be written as exact distances
    // from this instant.
    const ct::test::ManualClock clock(kNowTokenStore);
    struct Case {
        std::int64_t expires_at;
        std::int64_t margin;
        bool fresh;
    };
    // A token is fresh while now < expires_at - margin: 61000 ms left with a margin of 60000
    // leaves 1000, and 59000 falls short. expires_at must also lie between 0 and 253402300799999,
    // whatever the margin; with -1 and a hugely negative margin the subtraction alone would say
    // fresh. The last row shows that only expires_at has this range, because its difference is one
    // past the limit and still passes.
    const Case cases[] = {
        {kNowTokenStore + 61000, 60000, true},
        {kNowTokenStore + 59000, 60000, false},
        {kNowTokenStore + 1, 0, true},
        {kNowTokenStore, 0, false},  // strictly earlier
        {-1, 0, false},
        {-1, -kNowTokenStore * 2, false},
        {253402300800000, 0, false},
        {253402300800000, 253402300000000, false},
        {253402300799999, INT64_MIN, false},  // expires_at - margin overflows
        {kNowTokenStore + 1000, INT64_MIN + 1, false},  // overflow again, not "fresh forever"
        {253402300799999, -1, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_token_fresh(clock, c.expires_at, c.margin), c.fresh) << c.expires_at << " " << c.margin;
    EXPECT_EQ(now_millis(clock), kNowTokenStore);
}

TEST(TokenTimes, DatetimeFromMillisCoversYearsZeroToNineThousandNineHundredNinetyNine) {
    EXPECT_EQ(datetime_from_millis(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(datetime_from_millis(253402300799999), "9999-12-31T23:59:59.999Z");
    EXPECT_EQ(datetime_from_millis(kNowTokenStore), "2026-12-17T09:03:44.123Z");
    // 2000 is a century year that does have a leap day, which a rule of "divisible by 100 means no
    // leap day" would get wrong.
    EXPECT_EQ(datetime_from_millis(951782400000), "2000-02-29T00:00:00.000Z");
    // One millisecond past the year 9999, and anything negative, gives no text at all, so callers
    // have to handle the empty case.
    EXPECT_FALSE(datetime_from_millis(253402300800000).has_value());
    EXPECT_FALSE(datetime_from_millis(-1).has_value());
    EXPECT_FALSE(datetime_from_millis(INT64_MAX).has_value());
}

// Gives each test its own folder and unlocked vault with three credentials of type "t": "sa", "gh"
// and "o". Tests write through `vault` and check through `stored`, `state` and `file_bytes`, which
// read the file again, so they see what was really saved.
class TokenWriteBack : public ::testing::Test {
  protected:
    void SetUp() override {
        // Refusal messages are compared as exact English texts.
        ct::i18n::set_language("en");
        add("t", "sa", Kind::google_service_account);
        add("t", "gh", Kind::github_app);
        add("t", "o", Kind::oauth2);
    }
    // Runs even when an ASSERT leaves the test body early, so a test that switched to Chinese
    // cannot pass that on to the next one.
    void TearDown() override { ct::i18n::set_language("en"); }

    // Stores a credential with an empty configuration, replacing any of the same type and name.
    // Tests reach it as type "t" plus its name.
    void add(const std::string& type, const std::string& name, Kind kind) {
        ct::vault::ProtocolCredentialInput input;
        input.type = type;
        input.name = name;
        input.kind = kind;
        input.config = JsonBox(Json::object());
        // The refresh token "R" lets the tests see whether a write-back kept, replaced or removed
        // the secret.
        if (kind == Kind::oauth2)
            input.secrets.emplace("refresh_token", ct::base::SecretString("R"));
        input.overwrite = true;
        // ASSERT returns only from this helper. When SetUp is the caller, gtest sees the fatal
        // failure and skips the test body.
        ASSERT_TRUE(ct::vault::add_protocol_credential(vault, input).ok());
    }
    // Edits the stored record as another writer would.
    void edit(const std::string& name, const std::function<void(ct::vault::CredentialRecord&)>& change) {
        // `change` gets the record inside the vault's own update. The empty status returned
        // afterwards means success and lets the update be saved.
        auto edited = ct::vault::update_vault(vault, [&](ct::vault::VaultData& data) -> ct::base::Status {
            change(data.credentials.at("t").at(name));
            return {};
        });
        ASSERT_TRUE(edited.ok());
    }
    // Reads the vault file on each call and returns a copy, so a record held from earlier does not
    // follow later writes.
    ct::vault::CredentialRecord stored(const std::string& name) const {
        return ct::vault::testing::read_stored_vault(tmp.path()).credentials.at("t").at(name);
    }
    // Tells a record without any state, "(none)", from one whose state is an empty object, "{}".
    // The text is compact with sorted keys, so it can be compared directly.
    std::string state(const std::string& name) const {
        const auto record = stored(name);
        return record.state ? compact(record.state->get()) : "(none)";
    }
    // Takes the generation that is in the file at this moment, so a write using it at once is
    // accepted. A test that needs an outdated read keeps an earlier target or builds its own.
    TokenWriteTarget target(const std::string& name) const { return {"t", name, stored(name).generation}; }
    // Binary mode keeps the platform from converting line ends; the refusal tests compare these
    // bytes before and after a write.
    std::string file_bytes() const {
        std::ifstream in(vault.vault_path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Must stay above `vault`: members are initialised in the order they are declared, and the
    // vault is created from this folder's path.
    ct::vault::testing::TempDir tmp;
    ct::vault::Vault vault = ct::vault::testing::make_unlocked_vault(tmp.path());
    ct::test::ManualClock clock{kNowTokenStore};
};

SaCachedToken sa_token(std::string_view text, std::int64_t expires_at) {
    return SaCachedToken{ct::base::SecretString(text), expires_at};
}

TEST_F(TokenWriteBack, ServiceAccountTokensAreAMapOfAtMostTwentyScopeSets) {
    // A "tokens" value that is not a map is replaced by one holding the new entry.
    edit("sa", [](auto& r) { ct::vault::set_json_field(r, "tokens", parsed("[1,2]")); });
    ASSERT_TRUE(store_service_account_token(vault, clock, target("sa"), "a b", sa_token("T1", kNowTokenStore + 3600000)).ok());
    // 1797501824123 is the clock's instant plus 3600000. The list [1,2] has left no trace.
    EXPECT_EQ(state("sa"), R"({"tokens":{"a b":{"access_token":"T1","expires_at":1797501824123}}})");

    // 22 entries already stored (one expired, k07 the soonest to expire) and one new one that
    // expires before all of them: three go, expired first, then the soonest; the new one stays.
    edit("sa", [](auto& r) {
        Json tokens = Json::object();
        for (int i = 0; i < 22; ++i) {
            // The two-digit number makes each key three characters plus the terminator, and keeps
            // key order equal to numeric order.
            char key[8];
            std::snprintf(key, sizeof key, "k%02d", i);
            // Expiries rise by a second per key: k00 at now + 10000, k01 at now + 11000. After k12
            // and k07, which are set apart below, k00 is therefore the next to go.
            std::int64_t expires = kNowTokenStore + 10000 + 1000 * i;
            if (i == 12)
                expires = kNowTokenStore - 1;
            if (i == 7)
                expires = kNowTokenStore + 5;
            tokens[key] = parsed(R"({"access_token":"x","expires_at":)" + std::to_string(expires) + "}");
        }
        ct::vault::set_json_field(r, "tokens", std::move(tokens));
    });
    // 22 stored entries and this one make 23, three above the limit. Judged by expiry alone, the
    // new entry at now + 1 would go before k07 at now + 5, so it has to be exempt from the
    // removal.
    ASSERT_TRUE(store_service_account_token(vault, clock, target("sa"), "new", sa_token("N", kNowTokenStore + 1)).ok());
    // `auto` copies the map. A reference would dangle, because `stored` returns a temporary record
    // that ends with this statement.
    auto tokens = stored("sa").state->get()["tokens"];
    ASSERT_EQ(tokens.size(), 20u);
    EXPECT_TRUE(tokens.contains("new"));
    for (const char* gone : {"k12", "k07", "k00"})
        EXPECT_FALSE(tokens.contains(gone)) << gone;
    // k01 is the next soonest after the three removed, so its presence shows that removal stops at
    // exactly 20.
    EXPECT_TRUE(tokens.contains("k01"));

    // Replacing a stored key keeps 20 and replaces its token.
    ASSERT_TRUE(store_service_account_token(vault, clock, target("sa"), "k01", sa_token("K", kNowTokenStore + 7)).ok());
    tokens = stored("sa").state->get()["tokens"];
    // Writing to an existing key does not raise the count, so nothing else is pushed out, although
    // k01 now expires sooner than most of the others.
    EXPECT_EQ(tokens.size(), 20u);
    EXPECT_EQ(compact(tokens["k01"]), R"({"access_token":"K","expires_at":1797498224130})");
}

TEST_F(TokenWriteBack, GitHubTokenKeepsAStoredInstallationIdWhenNoneIsGiven) {
    GitHubCachedToken token{ct::base::SecretString("gh1"), kNowTokenStore + 3600000, JsonBox(parsed(R"({"contents":"read"})")),
                            JsonBox(Json("all"))};
    // The installation id given with the token is stored beside it in the state, not inside the
    // token object, which is what lets it outlast the token.
    ASSERT_TRUE(store_github_token(vault, clock, target("gh"), token, std::string("42")).ok());
    EXPECT_EQ(state("gh"), R"({"installation_id":"42","token":{"expires_at":1797501824123,)"
                           R"("permissions":{"contents":"read"},"repository_selection":"all","token":"gh1"}})");

    // Has no permissions and no repository selection. The stored token object is replaced as a
    // whole, not merged, so the old values of both must be gone afterwards, while installation_id
    // "42" remains.
    GitHubCachedToken later{ct::base::SecretString("gh2"), kNowTokenStore + 1, std::nullopt, std::nullopt};
    ASSERT_TRUE(store_github_token(vault, clock, target("gh"), later, std::nullopt).ok());
    EXPECT_EQ(state("gh"), R"({"installation_id":"42","token":{"expires_at":1797498224124,"token":"gh2"}})");
}

TEST_F(TokenWriteBack, NeedsReauthDropsTheAccessTokenAndKeepsTheRefreshToken) {
    struct Case {
        std::string before;
        std::string after;
    };
    // Only access_token is removed and only needs_reauth is set; other members such as scope stay.
    // A state that is not an object cannot be kept, so a new object takes its place.
    const Case cases[] = {
        {R"({"access_token":"A","scope":"s","needs_reauth":false})", R"({"needs_reauth":true,"scope":"s"})"},
        {"{}", R"({"needs_reauth":true})"},  // no access_token: still written
        {R"("not an object")", R"({"needs_reauth":true})"},
    };
    for (const Case& c : cases) {
        // Each round sets the state afresh, so one case does not build on the result of the one
        // before.
        edit("o", [&](auto& r) { ct::vault::set_state(r, parsed(c.before)); });
        ASSERT_TRUE(mark_oauth2_needs_reauth(vault, clock, target("o")).ok()) << c.before;
        EXPECT_EQ(state("o"), c.after) << c.before;
        // The refresh token is kept among the secrets, not in the state, and has to survive so
        // that only the access token is lost.
        EXPECT_EQ(stored("o").secrets->at("refresh_token").view(), "R");
    }
}

TEST_F(TokenWriteBack, EveryWriteSetsUpdatedAtAndKeepsTheGeneration) {
    const auto before = stored("o");
    // Five milliseconds past the last instant that can be written as text.
    clock.set(253402300799999 + 5);  // a clock past the year 9999 writes the last instant
    ASSERT_TRUE(mark_oauth2_needs_reauth(vault, clock, target("o")).ok());
    EXPECT_EQ(stored("o").updated_at, "9999-12-31T23:59:59.999Z");
    clock.set(kNowTokenStore);
    ASSERT_TRUE(mark_oauth2_needs_reauth(vault, clock, target("o")).ok());
    const auto after = stored("o");
    EXPECT_EQ(after.updated_at, "2026-12-17T09:03:44.123Z");
    // A write-back must leave the generation alone, because the generation is what marks a
    // credential as set up again. Were it to change here, the second of two writes from one read
    // would be refused.
    EXPECT_EQ(after.generation, before.generation);
    EXPECT_EQ(after.created_at, before.created_at);
    // Two write-backs from the same read both succeed.
    const auto read = target("sa");
    // `read` was taken once, before both writes. The second write uses the same scope set and
    // replaces the first token, so one entry remains.
    ASSERT_TRUE(store_service_account_token(vault, clock, read, "a", sa_token("1", kNowTokenStore + 9)).ok());
    ASSERT_TRUE(store_service_account_token(vault, clock, read, "a", sa_token("2", kNowTokenStore + 9)).ok());
    EXPECT_EQ(state("sa"), R"({"tokens":{"a":{"access_token":"2","expires_at":1797498224132}}})");

    // A record without a generation matches a read without one.
    edit("gh", [](auto& r) { r.generation.reset(); });
    // This token expires at the current instant and so is no longer fresh, yet it is stored: the
    // write-back does not judge freshness.
    GitHubCachedToken token{ct::base::SecretString("g"), kNowTokenStore, std::nullopt, std::nullopt};
    EXPECT_TRUE(store_github_token(vault, clock, {"t", "gh", std::nullopt}, token, std::nullopt).ok());
}

TEST_F(TokenWriteBack, RefusalsLeaveTheFileAsItWas) {
    // Taken from a credential that is left unchanged, so this generation stays current. In the
    // cases below that borrow it, the refusal has to come from the name, the type or the kind.
    const auto sa_read = target("sa");
    // Gives "gh" a new generation, as setting it up again would. This has to happen before the
    // file bytes are recorded below, since it is itself a write.
    edit("gh", [](auto& r) { r.generation = "set up again"; });
    const TokenWriteTarget stale_gh{"t", "gh", std::string("an older generation")};
    // Stands for a read made when the record had no generation. The record has one now, and that
    // counts as a change too, not as "nothing to compare".
    const TokenWriteTarget gh_without{"t", "gh", std::nullopt};
    const TokenWriteTarget gone{"t", "gone", sa_read.generation};
    const TokenWriteTarget no_type{"other", "sa", sa_read.generation};
    // The slash is not allowed in a name, so this target is refused by the name rules and not as a
    // credential that was not found.
    const TokenWriteTarget bad_name{"t", "a/b", sa_read.generation};
    const std::string modified_gh =
        "Credential \"t/gh\" was modified during the operation; write aborted, please retry";
    GitHubCachedToken token{ct::base::SecretString("g"), kNowTokenStore, std::nullopt, std::nullopt};

    // `write` is held as a function so that it runs inside the loop, after the file has been
    // recorded. An empty `message` asks only for a refusal; that text is compared separately
    // below.
    struct Case {
        std::string label;
        std::function<ct::base::Status()> write;
        std::string message;
    };
    // A credential that is gone, or whose type is unknown, is "not found"; one that is there but
    // differs is "modified". The kind case names "sa" with its current generation: the OAuth2
    // write still refuses it, because the record is a service account.
    const Case cases[] = {
        {"generation changed", [&] { return store_github_token(vault, clock, stale_gh, token, std::nullopt); },
         modified_gh},
        {"generation now present", [&] { return store_github_token(vault, clock, gh_without, token, std::nullopt); },
         modified_gh},
        {"kind changed", [&] { return mark_oauth2_needs_reauth(vault, clock, {"t", "sa", sa_read.generation}); },
         "Credential \"t/sa\" was modified during the operation; write aborted, please retry"},
        {"deleted", [&] { return mark_oauth2_needs_reauth(vault, clock, gone); }, "Credential \"t/gone\" not found"},
        {"type missing",
         [&] { return store_service_account_token(vault, clock, no_type, "a", sa_token("x", kNowTokenStore)); },
         "Credential \"other/sa\" not found"},
        {"name refused", [&] { return mark_oauth2_needs_reauth(vault, clock, bad_name); }, ""},
    };
    // Recorded once, so each case is compared with the same starting bytes and an unwanted write
    // in one would also show in those after it.
    const std::string before = file_bytes();
    for (const Case& c : cases) {
        const auto result = c.write();
        ASSERT_FALSE(result.ok()) << c.label;
        if (!c.message.empty()) {
            EXPECT_EQ(result.error().message, c.message) << c.label;
        }
        EXPECT_EQ(file_bytes(), before) << c.label;
        // A refused write must also give up the vault lock, or the next writer would find its file
        // still there.
        EXPECT_FALSE(std::filesystem::exists(vault.lock_path)) << c.label;
    }
    // The name rules speak for themselves: their message is not replaced.
    auto named = ct::vault::validate_credential_name("a/b");
    // The expected text comes from the validator itself, so a new wording there needs no change
    // here.
    ASSERT_FALSE(named.ok());
    EXPECT_EQ(mark_oauth2_needs_reauth(vault, clock, bad_name).error().message, named.error().message);

    ct::i18n::set_language("zh");
    EXPECT_EQ(store_github_token(vault, clock, stale_gh, token, std::nullopt).error().message,
              "凭证 \"t/gh\" 在操作期间被修改，已放弃写入，请重试");
    EXPECT_EQ(mark_oauth2_needs_reauth(vault, clock, gone).error().message, "凭证 \"t/gone\" 不存在");
}

TEST_F(TokenWriteBack, ASnapshotHandleWritesIntoTheVaultFile) {
    // Taken while the state of "o" is still "{}". The edit below changes the file only.
    auto snapshot = ct::vault::snapshot_credential(vault, "t", "o");
    ASSERT_TRUE(snapshot.ok());
    edit("o", [](auto& r) { ct::vault::set_state(r, parsed(R"({"access_token":"A"})")); });
    // The write goes through the snapshot handle, but the target's generation is read from the
    // file now. The result must show that the write worked on the file's current record and
    // dropped the access token "A".
    ASSERT_TRUE(mark_oauth2_needs_reauth(*snapshot, clock, target("o")).ok());
    EXPECT_EQ(state("o"), R"({"needs_reauth":true})");
    // The snapshot still answers the record as it was taken.
    auto seen = ct::vault::get_credential(*snapshot, "t", "o");
    ASSERT_TRUE(seen.ok());
    // Still the empty state from before the edit: neither the edit nor the write made through this
    // very handle shows in it.
    EXPECT_EQ(compact(seen->record.state->get()), "{}");
}

// Adds an AWS credential to the three of the base fixture.
class AwsSession : public TokenWriteBack {
  protected:
    void SetUp() override {
        // Has to be called explicitly, because this override replaces the base version, which sets
        // the language and stores the other credentials.
        TokenWriteBack::SetUp();
        add("t", "aws", Kind::aws);
    }
    // The secrets are the same for each session, so the key id and the expiration tell the tests
    // which session was stored.
    static SessionCreds session(std::string_view key_id, std::int64_t expiration) {
        return SessionCreds{std::string(key_id), ct::base::SecretString("S"), ct::base::SecretString("T"), expiration};
    }
};

TEST_F(AwsSession, StoresTheSessionAndTheMfaCodeLastSent) {
    // The fifth argument says whether the request had its own duration. With false the session is
    // stored, together with the MFA code.
    ASSERT_TRUE(store_aws_session(vault, clock, target("aws"), Kind::aws, false, session("K1", 1000), "123456").ok());
    EXPECT_EQ(state("aws"), R"({"last_mfa_code":"123456","session":{"access_key_id":"K1","expiration":1000,)"
                            R"("secret_access_key":"S","session_token":"T"}})");
    // A request with its own duration keeps the stored session and still records the code.
    ASSERT_TRUE(store_aws_session(vault, clock, target("aws"), Kind::aws, true, session("K2", 2000), "654321").ok());
    // K2 was not stored, since a session of special length should not serve later ordinary
    // requests, but its code "654321" was recorded.
    EXPECT_EQ(state("aws"), R"({"last_mfa_code":"654321","session":{"access_key_id":"K1","expiration":1000,)"
                            R"("secret_access_key":"S","session_token":"T"}})");
    // Without a code the last one stays.
    ASSERT_TRUE(store_aws_session(vault, clock, target("aws"), Kind::aws, false, session("K3", 3000), std::nullopt).ok());
    // The session is replaced as a whole by K3. No code means "leave it", not "clear it".
    EXPECT_EQ(state("aws"), R"({"last_mfa_code":"654321","session":{"access_key_id":"K3","expiration":3000,)"
                            R"("secret_access_key":"S","session_token":"T"}})");
    EXPECT_EQ(stored("aws").updated_at, "2026-12-17T09:03:44.123Z");

    // Recorded after the three accepted writes; the two refusals below must add nothing to it.
    const std::string before = file_bytes();
    const TokenWriteTarget stale{"t", "aws", std::string("older")};
    EXPECT_EQ(store_aws_session(vault, clock, stale, Kind::aws, false, session("K4", 1), "1").error().message,
              "Credential \"t/aws\" was modified during the operation; write aborted, please retry");
    // The generation is current here, but the caller expects a TOTP record and finds an AWS one.
    // That gives the same message as a changed generation.
    EXPECT_EQ(store_aws_session(vault, clock, target("aws"), Kind::totp, false, session("K4", 1), "1").error().message,
              "Credential \"t/aws\" was modified during the operation; write aborted, please retry");
    EXPECT_EQ(file_bytes(), before);
}

TEST_F(AwsSession, AnswerWritesTheExpirationUpToTheYearNineThousandNineHundredNinetyNine) {
    AwsConfig config;
    config.region = "eu-west-1";
    // The last millisecond that the time text can express, so this is the upper edge that still
    // succeeds.
    auto answer = aws_credentials_result(session("K", 253402300799999), config);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->expiration, "9999-12-31T23:59:59.999Z");
    EXPECT_EQ(answer->access_key_id, "K");
    EXPECT_EQ(answer->secret_access_key.view(), "S");
    EXPECT_EQ(answer->session_token.view(), "T");
    EXPECT_EQ(answer->region, "eu-west-1");
    // Without a role in the configuration the answer has none, rather than an empty text.
    EXPECT_FALSE(answer->role_arn.has_value());

    config.role_arn = "arn:aws:iam::123456789012:role/r";
    // Expiration 0 is the lower edge. It lies far in the past and is still answered, since only
    // the range is checked here.
    answer = aws_credentials_result(session("K", 0), config);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->expiration, "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(answer->role_arn, "arn:aws:iam::123456789012:role/r");

    // The explicit std::int64_t values give the list one element type, which the loop needs. Out
    // of range means an error here, whereas a clock past the year 9999 is cut to the last instant
    // when updated_at is written.
    for (std::int64_t bad : {std::int64_t{253402300800000}, std::int64_t{-1}, INT64_MIN}) {
        auto refused = aws_credentials_result(session("K", bad), config);
        ASSERT_FALSE(refused.ok()) << bad;
        EXPECT_EQ(refused.error().message, "AWS credential expiration is invalid");
    }
}

std::string b64url(std::string_view text) {
    return ct::base::base64url_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Only the payload varies between tests. The first and last parts are fixed texts, as the tests
// look at nothing but the claims.
std::string token_store_id_token(std::string_view payload) { return "eyJhbGciOiJub25lIn0." + b64url(payload) + ".sig"; }

// Adds two short ways into the response reader: `expires` for the expiry rule alone, and `read`
// for a whole response including its write into credential "o".
class TokenResponses : public TokenWriteBack {
  protected:
    // `member` is raw JSON, so a number reaches the reader in the spelling a server would send,
    // such as 3599.5 or 1e300, and a text needs its own quotes. The answer is the instant in
    // milliseconds, the error message, or "(none)" when the reader succeeds without an expiry.
    std::string expires(const char* member) {
        const Json body = parsed(std::string(R"({"v":)") + member + "}");
        auto at = expires_at_from_expires_in(clock, ct::base::json::find_member(body, "v"), std::nullopt);
        if (!at)
            return at.error().message;
        return at->has_value() ? std::to_string(**at) : "(none)";
    }
    // Takes a fresh target on each call, so the generation matches and a refusal has to come from
    // the body. `new_authorization` false stands for a refresh, which merges with the stored
    // state; true starts over.
    ct::base::Result<ReadTokenResponse> read(std::string_view body, bool new_authorization) {
        ProtocolResponse response;
        response.status = 200;
        response.json = JsonBox(parsed(body));
        return parse_token_response(vault, clock, target("o"), response, new_authorization);
    }
};

TEST_F(TokenResponses, ExpiresInIsAPositiveFiniteNumberEndingByTheYear9999) {
    const std::string invalid = "Token response expires_in is invalid or outside the supported range";
    // Fractions of a second count: 3599.5 seconds are added as 3599500 ms.
    EXPECT_EQ(expires("3599.5"), std::to_string(kNowTokenStore + 3599500));
    EXPECT_EQ(expires("60"), std::to_string(kNowTokenStore + 60000));
    // The largest span that still ends in the year 9999, and one second more.
    EXPECT_EQ(expires("251604802575.876"), "253402300799999");
    EXPECT_EQ(expires("251604802576"), invalid);
    // null is refused when it is present; only a missing member means "no expiry given". Zero, in
    // either sign, is not a positive span.
    for (const char* bad : {"0", "-1", "null", "1e300", "true", "[60]", "-0.0"})
        EXPECT_EQ(expires(bad), invalid) << bad;
    // A text of plain digits is read as its number and passes the same range check.
    const std::pair<const char*, std::string> texts[] = {
        {R"("3600")", std::to_string(kNowTokenStore + 3600000)},
        {R"("3599")", std::to_string(kNowTokenStore + 3599000)},
        {R"("0060")", std::to_string(kNowTokenStore + 60000)},
        {R"("0")", invalid},
        {R"("251604802576")", invalid},
        {R"("99999999999999999999")", invalid},
        {R"("999999999999999999999")", invalid},
        {R"("+5")", invalid},
        {R"(" 60")", invalid},
        {R"("60 ")", invalid},
        {R"("1e3")", invalid},
        {R"("60.5")", invalid},
        {R"("-1")", invalid},
        {R"("")", invalid},
        {R"("\u0036\u0030")", std::to_string(kNowTokenStore + 60000)},
        {R"("٦٠")", invalid},
    };
    for (const auto& [text, expected] : texts)
        EXPECT_EQ(expires(text), expected) << text;
    // With no member the last argument decides: none gives no expiry, and 3600 gives now plus
    // 3600000 ms.
    EXPECT_EQ(expires_at_from_expires_in(clock, nullptr, std::nullopt).value(), std::nullopt);
    EXPECT_EQ(expires_at_from_expires_in(clock, nullptr, 3600).value(), kNowTokenStore + 3600000);
    // With the clock already past the last valid instant even one second is refused, since the
    // rule applies to the end of the span and not to its length.
    clock.set(ct::base::kMaxRfc3339Millis + 1);
    EXPECT_EQ(expires("1"), invalid);
    clock.set(INT64_MIN);
    // 1e15 seconds are 1e18 ms. Added to the lowest clock value this is still negative, so it
    // stays below the upper limit and is accepted.
    EXPECT_EQ(expires("1e15"), std::to_string(INT64_MIN + 1000000000000000000));  // no overflow
}

TEST_F(TokenResponses, IdTokenClaimsAreStrictBase64urlObjects) {
    EXPECT_EQ(compact(*id_token_claims("h.e30.s")), "{}");
    EXPECT_EQ(compact(*id_token_claims("h.e30")), "{}");  // no second "."
    // Each of these gives no claims rather than an error. The second differs from the accepted
    // text only by the "=", so padding is refused; "e30" alone has no "." and so no payload part,
    // and "h..s" has an empty one.
    for (const char* none : {"h.e31.s", "h.e30=.s", "e30", "h.WzFd.s", "h..s", "h.bm90IGpzb24.s"})
        EXPECT_FALSE(id_token_claims(none).has_value()) << none;
}

TEST_F(TokenResponses, RefreshMergesWithTheStoredStateAndNewAuthorizationStartsOver) {
    edit("o", [](auto& r) {
        ct::vault::set_state(r, parsed(R"({"access_token":"old","scope":"s0","account":"a@x",)"
                                       R"("authorized_at":"2020-01-01T00:00:00.000Z","needs_reauth":true})"));
    });
    auto refreshed = read(R"({"access_token":"N","expires_in":60,"id_token":")" + token_store_id_token(R"({"email":"b@x"})") + "\"}",
                          false);
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().message;
    // What the response brought wins: token, expiry at now + 60000, and account from the email
    // claim. scope and authorized_at stay as stored, needs_reauth is cleared, and the missing
    // token_type becomes "Bearer".
    EXPECT_EQ(state("o"), R"({"access_token":"N","account":"b@x","authorized_at":"2020-01-01T00:00:00.000Z",)"
                          R"("expires_at":1797498284123,"needs_reauth":false,"scope":"s0","token_type":"Bearer"})");
    EXPECT_EQ(stored("o").secrets->at("refresh_token").view(), "R");
    // No refresh token came back, so the stored "R" is kept and the flag tells the caller so.
    EXPECT_FALSE(refreshed->refresh_token_received);
    // The returned state holds this response only. The old scope and authorized_at are merged into
    // the vault but do not appear here.
    EXPECT_EQ(compact(*to_json(refreshed->state)),
              R"({"access_token":"N","account":"b@x","expires_at":1797498284123,"needs_reauth":false,"token_type":"Bearer"})");

    // Empty texts are values; the first account claim present decides alone; no expires_in
    // removes the stored expiry.
    refreshed = read(R"({"access_token":"","token_type":"","scope":"","refresh_token":"R2","id_token":")" +
                         token_store_id_token(R"({"email":5,"upn":"u"})") + "\"}",
                     false);
    ASSERT_TRUE(refreshed.ok());
    EXPECT_TRUE(refreshed->refresh_token_received);
    // The email claim is the number 5, so it gives no account, and "u" from upn is not tried
    // instead; the stored "b@x" stays. The empty token_type is kept as sent and does not become
    // "Bearer".
    EXPECT_EQ(state("o"), R"({"access_token":"","account":"b@x","authorized_at":"2020-01-01T00:00:00.000Z",)"
                          R"("needs_reauth":false,"scope":"","token_type":""})");
    EXPECT_EQ(stored("o").secrets->at("refresh_token").view(), "R2");

    // A new authorisation without a refresh token removes the stored one.
    ASSERT_TRUE(read(R"({"access_token":"A","id_token":")" + token_store_id_token(R"({"preferred_username":"p"})") + "\"}", true).ok());
    // Nothing is merged this time: scope is gone, the account comes from the new claims, and
    // authorized_at is the clock's instant.
    EXPECT_EQ(state("o"), R"({"access_token":"A","account":"p","authorized_at":"2026-12-17T09:03:44.123Z",)"
                          R"("needs_reauth":false,"token_type":"Bearer"})");
    EXPECT_FALSE(stored("o").secrets->contains("refresh_token"));
}

TEST_F(TokenResponses, AnExpiryGivenAsATextOfDigitsIsKept) {
    const auto result = read(R"({"access_token":"A","expires_in":"3600"})", false);
    ASSERT_TRUE(result.ok()) << result.error().message;
    // Follows the text form through a whole response, where the test above checks the expiry rule
    // by itself.
    EXPECT_EQ(result->state.expires_at, kNowTokenStore + 3600000);
}

TEST_F(TokenResponses, RefusedResponsesAndStaleCredentialsKeepNothing) {
    // Recorded before the first refusal and compared after the last, so it covers the five table
    // rows and the stale write together.
    const std::string before = file_bytes();
    struct Case {
        std::string body;
        std::string message;
    };
    // An access_token that is not a text counts as missing, and so does a body that is a list,
    // even one containing that word. In the last row the token is fine, but the bad expires_in
    // refuses the whole response, so no token is stored without its expiry.
    const Case cases[] = {
        {R"({"token_type":"Bearer"})", "Token response is missing access_token"},
        {R"({"access_token":5})", "Token response is missing access_token"},
        {R"(["access_token"])", "Token response is missing access_token"},
        {R"({"access_token":"A","expires_in":"+3600"})",
         "Token response expires_in is invalid or outside the supported range"},
    };
    for (const Case& c : cases) {
        auto result = read(c.body, false);
        ASSERT_FALSE(result.ok()) << c.body;
        EXPECT_EQ(result.error().message, c.message) << c.body;
    }
    ProtocolResponse response;
    response.status = 200;
    response.json = JsonBox(parsed(R"({"access_token":"A","refresh_token":"R9"})"));
    // The response is valid and even brings a refresh token, but the credential was set up again
    // after the read. Neither "A" nor "R9" may reach the file, as they belong to the earlier
    // setup.
    auto stale = parse_token_response(vault, clock, {"t", "o", std::string("older")}, response, true);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().message, "Credential \"t/o\" was modified during the operation; write aborted, please retry");
    EXPECT_EQ(file_bytes(), before);
    ct::i18n::set_language("zh");
    EXPECT_EQ(read("{}", false).error().message, "token 响应缺少 access_token");
}

}  // namespace
}  // namespace ct::protocols

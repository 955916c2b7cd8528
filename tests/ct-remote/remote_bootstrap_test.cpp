// A first set-up's parameters and the device record of a new identity, over the software
// identity and over a key backend of the test's own that offers approval roles.
#include "ct-remote/identity/bootstrap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ct-records/device_keys.hpp"
#include "ct-records/record.hpp"
#include "ct-remote/state/device_key_signer.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "ct-remote/identity/account_rebinding.hpp"
#include "ct-remote/identity/crash_points.hpp"
#include "ct-remote/identity/directory_store.hpp"
#include "ct-remote/identity/software_identity_key.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/state_store.hpp"
#include "ct-vault/private_metadata.hpp"
#include "ct-vault/temp_dir.hpp"
#include "ct-vault/unlock.hpp"
#include "ct-vault/vault_handle.hpp"
#include "identity_fixture.hpp"
#include "role_key_backend.hpp"
#include "support/in_memory_remote.hpp"

namespace ct::remote {
namespace {

using ct::base::json::Json;
using ct::platform::DeviceKeyRole;

// One fixed time for the new device records and for the test clock, so that no result depends on
// when the tests run.
constexpr std::int64_t kBootstrapNow = 1'760'000'000;

// Turns an outcome into one word for table comparisons. An error that carries no code gives "(no
// code)", so it cannot pass for "ok" or for an expected code.
std::string bootstrap_code(const ct::base::Status& status) {
    return status.ok() ? "ok" : status.error().code.value_or("(no code)");
}

// The same mapping for calls that return a value, so a test can wrap either kind of call without
// unpacking it first.
template <class T>
std::string bootstrap_code(const ct::base::Result<T>& result) {
    return result.ok() ? "ok" : result.error().code.value_or("(no code)");
}

// Everything but the account and the label is filled with values the checks accept, so a refusal
// in a test comes from one of those two.
BootstrapParams params_with(std::string account_id, std::string label) {
    BootstrapParams params;
    params.account_id = std::move(account_id);
    params.label = std::move(label);
    params.recovery_password = "a long recovery password";
    params.os = ct::records::DeviceOs(ct::records::DeviceOsName::linux);
    return params;
}

using ct::test::RoleKeyBackend;

TEST(RemoteBootstrap, FirstSetUpParametersAreCheckedBeforeAnythingIsMade) {
    struct Case {
        const char* label_of_case;
        std::string account_id;
        std::string label;
        bool registrar;
        const char* code;
    };
    // The limits, 100 for a label and 300 for an account, count bytes and not characters. Literals
    // such as "my\x85" "box" are split because a hex escape takes in every hex digit that follows,
    // and the b of "box" or the c of "ct" is one.
    const std::vector<Case> cases = {
        {"label of 100 bytes", "acct", std::string(100, 'l'), false, "ok"},
        {"label of 101 bytes", "acct", std::string(101, 'l'), false, "invalid_bootstrap"},
        {"empty label", "acct", "", false, "invalid_bootstrap"},
        {"empty label with a registrar", "", "", true, "invalid_bootstrap"},
        {"label of 100 bytes in two-byte characters", "acct", [] {
             // 50 characters of two bytes each make exactly 100 bytes. The row after this one has
             // 99 + 1 = 100 characters but 101 bytes, so a check that counted characters would
             // wrongly let it through.
             std::string text;
             for (int i = 0; i < 50; ++i)
                 text += "\xC3\xA9";
             return text;
         }(), false, "ok"},
        {"label of 101 bytes ending in a two-byte character", "acct", std::string(99, 'l') + "\xC3\xA9", false,
         "invalid_bootstrap"},
        {"U+0085 in the label", "acct", "my\xC2\x85" "box", false, "invalid_bootstrap"},
        {"U+00A0 in the label", "acct", "my\xC2\xA0" "box", false, "ok"},
        {"tab in the label", "acct", "my\tbox", false, "invalid_bootstrap"},
        {"DEL in the label", "acct", "my\x7F" "box", false, "invalid_bootstrap"},
        {"label not UTF-8", "acct", "my\xFF" "box", false, "invalid_bootstrap"},
        {"account of 300 bytes", std::string(300, 'a'), "box", false, "ok"},
        {"account of 301 bytes", std::string(301, 'a'), "box", false, "invalid_bootstrap"},
        {"control character in the account", "ac\x01" "ct", "box", false, "invalid_bootstrap"},
        {"U+009F in the account", "ac\xC2\x9F" "ct", "box", true, "invalid_bootstrap"},
        {"empty account without a registrar", "", "box", false, "invalid_bootstrap"},
        {"empty account with a registrar", "", "box", true, "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bootstrap_code(check_bootstrap_params(params_with(c.account_id, c.label), c.registrar)), c.code)
            << c.label_of_case;
}

TEST(RemoteBootstrap, ASoftwareIdentityCanOnlyExecute) {
    // The quick role is offered together with the software flag, to show that the flag wins: no
    // approval key is made although the provider lists a role for one.
    const DeviceKeyProvider provider(std::make_shared<RoleKeyBackend>(), {DeviceKeyRole::quick}, true);
    const auto params = params_with("", "build box");
    auto made = make_new_device_identity(provider, params, kBootstrapNow);
    ASSERT_TRUE(made.ok()) << made.error().message;

    const Json record = ct::records::to_value(made->record);
    EXPECT_EQ(record.at("caps"), Json::array({"execute"}));
    // The absent approval keys and attestation are written as null members, since at() throws for
    // a member that is missing. The signature member dk_sig, in contrast, is left out altogether.
    EXPECT_TRUE(record.at("ak_q").is_null());
    EXPECT_TRUE(record.at("ak_s").is_null());
    EXPECT_TRUE(record.at("attestation").is_null());
    EXPECT_FALSE(record.contains("dk_sig"));
    EXPECT_EQ(record.at("key_kind"), "software");
    EXPECT_EQ(record.at("label"), "build box");
    EXPECT_EQ(record.at("os"), "linux");
    // The provisional account is built from this id, and a later test relies on its 26 characters
    // to check that account's length.
    EXPECT_EQ(made->record.device_id.size(), 26u);
    EXPECT_FALSE(made->quick.has_value());
    EXPECT_FALSE(made->strong.has_value());
    EXPECT_EQ((*made->identity.metadata).at("mode"), "software");

    // The record's public key is the identity key's.
    auto reopened = provider.key_from_metadata(DeviceKeyRole::identity, *made->identity.metadata);
    // The key is reopened from the metadata alone, which is what a later start-up has. If it gave
    // another key, the device could no longer prove that it is the one in its own record.
    ASSERT_TRUE(reopened.ok());
    const auto reopened_jwk = device_key_public_jwk(**reopened);
    ASSERT_TRUE(reopened_jwk.ok());
    EXPECT_TRUE(ct::records::public_jwk_equal(*reopened_jwk, made->record.dk_pub));

    // An empty account id gives a provisional account made of "unregistered:" and the device id; a
    // given account id is used unchanged.
    EXPECT_EQ(initial_account(params, made->record), "unregistered:" + made->record.device_id);
    EXPECT_EQ(initial_account(params_with("acct-7", "box"), made->record), "acct-7");

    // Each new identity has its own id and key.
    auto other = make_new_device_identity(provider, params, kBootstrapNow);
    // Both identities come from the same provider, parameters and time, so the difference cannot
    // stem from the input.
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other->record.device_id, made->record.device_id);
    EXPECT_FALSE(ct::records::public_jwk_equal(other->record.dk_pub, made->record.dk_pub));
}

TEST(RemoteBootstrap, EachApprovalRoleOfTheBackendAddsItsKeyAndCapability) {
    auto backend = std::make_shared<RoleKeyBackend>();
    // With the software flag off, the list of roles decides which approval keys are made besides
    // the identity key.
    const DeviceKeyProvider quick_only(backend, {DeviceKeyRole::quick}, false);
    auto made = make_new_device_identity(quick_only, params_with("acct", "box"), kBootstrapNow);
    ASSERT_TRUE(made.ok()) << made.error().message;
    Json record = ct::records::to_value(made->record);
    // The list starts with "execute", and one capability is added for the quick key. A role that
    // is not offered leaves its key null in the record and its member empty in the result.
    EXPECT_EQ(record.at("caps"), Json::array({"execute", "approve_quick"}));
    ASSERT_TRUE(made->record.ak_q.has_value());
    EXPECT_EQ(made->record.ak_q->alg, ct::records::SignatureAlgorithm::ES256);
    EXPECT_TRUE(record.at("ak_s").is_null());
    ASSERT_TRUE(made->quick.has_value());
    EXPECT_EQ((*made->quick->metadata).at("role"), "quick");
    EXPECT_FALSE(made->strong.has_value());

    const DeviceKeyProvider both(backend, {DeviceKeyRole::quick, DeviceKeyRole::strong}, false);
    made = make_new_device_identity(both, params_with("acct", "box"), kBootstrapNow);
    ASSERT_TRUE(made.ok()) << made.error().message;
    record = ct::records::to_value(made->record);
    EXPECT_EQ(record.at("caps"), Json::array({"execute", "approve_quick", "approve_strong"}));
    ASSERT_TRUE(made->strong.has_value());
    const auto strong_jwk = device_key_public_jwk(*made->strong->key);
    ASSERT_TRUE(strong_jwk.ok());
    // The record must publish the very key that was made for the role, or approvals signed with it
    // would not verify against the record.
    EXPECT_TRUE(ct::records::public_jwk_equal(*strong_jwk, made->record.ak_s->pub));

    // The backend's order decides the order of the capabilities.
    const DeviceKeyProvider reversed(backend, {DeviceKeyRole::strong, DeviceKeyRole::quick}, false);
    made = make_new_device_identity(reversed, params_with("acct", "box"), kBootstrapNow);
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_EQ(ct::records::to_value(made->record).at("caps"),
              Json::array({"execute", "approve_strong", "approve_quick"}));
}

TEST(RemoteBootstrap, ANewIdentityThatCannotBeMadeOrChecksBadlyIsRefused) {
    // Two backends with a switch set: one_key makes the identity key and the quick key the same,
    // and failing makes key creation fail.
    auto same_key = std::make_shared<RoleKeyBackend>();
    same_key->one_key = true;
    auto failing = std::make_shared<RoleKeyBackend>();
    failing->failing = true;
    struct Case {
        const char* label;
        std::shared_ptr<RoleKeyBackend> backend;
        std::vector<DeviceKeyRole> roles;
        const char* code;
    };
    // The first row keeps the identity key apart from the approval keys: a record in which one key
    // serves both purposes is refused, even though the backend made the keys without an error. The
    // second refuses the identity role itself as an approval role.
    const std::vector<Case> cases = {
        {"identity key equal to the quick key", same_key, {DeviceKeyRole::quick}, "identity_cannot_approve"},
        {"the identity offered as an approval role", std::make_shared<RoleKeyBackend>(), {DeviceKeyRole::identity},
         "invalid_bootstrap"},
        {"a backend that makes no key", failing, {DeviceKeyRole::quick}, "key_unavailable"},
    };
    for (const auto& c : cases) {
        const DeviceKeyProvider provider(c.backend, c.roles, false);
        EXPECT_EQ(bootstrap_code(make_new_device_identity(provider, params_with("acct", "box"), kBootstrapNow)), c.code)
            << c.label;
    }
}

}  // namespace
}  // namespace ct::remote

namespace ct::remote {
namespace {

// A registrar of the test's own: it answers with `account_id` and the device it was given,
// or another device, or a code; it remembers what it was asked.
class ScriptedRegistrar final : public DeviceRegistrar {
  public:
    // A first set-up has to go through register_new_identity. Should it come here instead,
    // "forbidden" would end the set-up and the tests would show it.
    ct::base::Result<ct::records::RegisterDeviceResponse> register_device(const ct::records::DeviceRecord&,
                                                                          const ct::platform::DeviceKey&,
                                                                          const ct::vault::Vault&) override {
        return ct::base::coded_error("forbidden");
    }
    // The call is counted and the vault looked at before a scripted refusal is returned, so both
    // observations hold for refused calls too.
    ct::base::Result<ct::records::RegisterDeviceResponse> register_new_identity(
        const ct::records::DeviceRecord& record, const ct::platform::DeviceKey&, const ct::vault::Vault& vault) override {
        ++calls;
        // The identity is written before the relay is asked.
        identity_written = ct::vault::get_private_metadata(vault, ct::vault::kRemoteIdentityNamespace).value().has_value();
        if (refuse)
            return ct::base::coded_error(*refuse);
        ct::records::RegisterDeviceResponse answer;
        answer.account_id = account_id;
        // The fixed id differs from the one the new identity was given, which makes the answer one
        // for a device that did not ask.
        answer.device_id = other_device ? "01ARZ3NDEKTSV4RRFFQ69G5FAV" : record.device_id;
        return answer;
    }
    std::string account_id = "acct-registered";
    bool other_device = false;
    // When set, this code is returned instead of an answer, and other_device has no effect.
    std::optional<std::string> refuse;
    int calls = 0;
    // Whether the vault already held an identity at the time of the call. It stays false if the
    // registrar was not called at all.
    bool identity_written = false;
};

// Works on one data folder per test. Each call of run stands for one start-up on that folder, and
// the helpers below open the vault and the database on their own, so they see what was really
// stored and not what a runtime holds in memory.
class RemoteBootstrapState : public ::testing::Test {
  protected:
    void SetUp() override { ct::i18n::set_language("en"); }

    // Builds a new provider and a new key store on each call, as a restarted process would, but
    // over the one backend_. In software mode no approval role is offered; otherwise the quick
    // role is, and a first set-up then needs a quick key as well.
    BootstrapServices services(bool software = true) const {
        BootstrapServices out;
        out.keys = software ? std::make_shared<const DeviceKeyProvider>(backend_, std::vector<DeviceKeyRole>{}, true)
                            : std::make_shared<const DeviceKeyProvider>(
                                  backend_, std::vector<DeviceKeyRole>{DeviceKeyRole::quick}, false);
        out.identity_keys = std::make_shared<IdentityKeyStore>(out.keys);
        out.clock = clock_;
        out.default_unlock_ttl_s = 900;
        return out;
    }
    // With parameters the start-up is a first set-up; without them it loads what the folder
    // already holds.
    BootstrapConfig config(std::optional<BootstrapParams> params) const {
        return BootstrapConfig{ApprovalConfig{}, std::move(params), dir_.path()};
    }
    ct::base::Result<BootstrapOutcome> run(std::optional<BootstrapParams> params, DeviceRegistrar* registrar = nullptr,
                                           bool software = true) {
        return bootstrap_remote_state(config(std::move(params)), services(software), registrar);
    }
    // Sorted, because a directory is listed in no particular order.
    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Returns the stored value, or a text in parentheses if the vault does not unlock or the
    // namespace is empty. As those are strings, is_object() and is_null() are false for them, and
    // a stored null stays distinct from "(absent)".
    Json stored(std::string_view ns) const {
        ct::vault::Vault vault = ct::vault::build_data_dir_paths(dir_.path());
        auto unlocked = ct::vault::unlock_vault(vault, *services().identity_keys, "test");
        if (!unlocked)
            return Json("(locked)");
        auto value = ct::vault::get_private_metadata(vault, ns);
        if (!value || !*value)
            return Json("(absent)");
        // The three stars unwrap the result, the optional and the held value in turn; the first
        // two were checked above.
        return ***value;
    }
    // Gives the account of each device row in order of id. A failure shows up as a text in
    // parentheses, so a test that expects an account reports the reason instead of an empty list.
    std::vector<std::string> device_rows_accounts() const {
        auto store = store::open_state_store(dir_.path() / store::kStateFileName);
        std::vector<std::string> out;
        if (!store)
            return {"(no store)"};
        // Reading the rows through the store's own function first makes sure that they parse as
        // devices; the account column is then fetched with plain SQL.
        auto rows = store::list_devices(*store);
        if (!rows)
            return {"(no rows)"};
        auto statement = store->db().prepare("SELECT account_id FROM devices ORDER BY id");
        while (statement) {
            auto row = statement->step();
            if (!row || !*row)
                break;
            auto account = statement->column_text(0);
            out.push_back(account ? *account : "(not a text)");
        }
        return out;
    }

    // The remote vault as another process of the same user opens it.
    std::shared_ptr<ct::vault::Vault> unlocked_vault() const {
        auto vault = std::make_shared<ct::vault::Vault>(ct::vault::build_data_dir_paths(dir_.path()));
        // Throws instead of using ASSERT_TRUE, which returns without a value and so compiles in
        // void functions alone.
        if (!ct::vault::unlock_vault(*vault, *services().identity_keys, "test"))
            throw std::runtime_error("the test vault does not unlock");
        return vault;
    }
    // Writes `value` over whatever the namespace holds, as another writer would.
    void overwrite(std::string_view ns, const Json& value) const {
        const auto vault = unlocked_vault();
        // The value being replaced is handed over together with the new one, so it must be read
        // just before the write and from the same open vault. A failed assertion here ends this
        // helper, not the test that called it.
        const auto current = ct::vault::get_private_metadata(*vault, ns);
        ASSERT_TRUE(current.ok());
        ASSERT_TRUE(ct::vault::put_private_metadata(*vault, ns, value, *current).ok()) << ns;
    }
    // Runs a query that yields one integer. A count cannot be negative, so -1 marks a database or
    // query that failed.
    std::int64_t count_rows(std::string_view sql) const {
        auto store = store::open_state_store(dir_.path() / store::kStateFileName);
        if (!store)
            return -1;
        auto count = store::query_integer(*store, sql, {});
        return count ? *count : -1;
    }
    // For use where a readable identity is known to be stored: the placeholder texts of stored()
    // do not convert to one.
    ct::records::Identity stored_identity() const {
        return ct::records::from_value<ct::records::Identity>(stored(ct::vault::kRemoteIdentityNamespace)).value();
    }
    ct::records::Directory stored_directory() const {
        return ct::records::from_value<ct::records::Directory>(stored(ct::vault::kRemoteDirectoryNamespace)).value();
    }
    // What the start-up reads and writes of a folder, to see that a second start-up changes none of it.
    std::vector<std::string> folder_state() const {
        // The audit log is left out on purpose, because each successful start-up adds a line to it
        // and two states would then never compare equal.
        std::vector<std::string> out;
        for (const std::string_view ns :
             {ct::vault::kRemoteIdentityNamespace, ct::vault::kRemoteDirectoryNamespace,
              ct::vault::kRemoteDirectoryUpdateNamespace, ct::vault::kRemoteAccountRebindingNamespace})
            out.push_back(testing::compact(stored(ns)));
        // The row accounts and the number of directory commits bring the database into the
        // comparison next to the four vault namespaces.
        for (const std::string& account : device_rows_accounts())
            out.push_back(account);
        out.push_back(std::to_string(count_rows("SELECT COUNT(*) FROM directory_commits")));
        return out;
    }

    // The lines of the local audit log that record a finished bootstrap.
    int bootstrap_audit_lines() const {
        std::ifstream log(ct::vault::build_data_dir_paths(dir_.path()).audit_path);
        int count = 0;
        for (std::string line; std::getline(log, line);) {
            auto parsed = ct::base::json::parse(line);
            // Lines of other operations, and lines that do not parse as an object, are skipped and
            // not counted as failures.
            if (parsed && parsed->root().is_object() &&
                ct::base::json::text_member(parsed->root(), "op") == "remote_bootstrap") {
                // Checked for each line counted, so a bootstrap recorded as failed breaks the test
                // even if the count is right.
                EXPECT_EQ(parsed->root().at("ok"), true) << line;
                ++count;
            }
        }
        return count;
    }

    ct::vault::testing::TempDir dir_;
    std::shared_ptr<test::TestClock> clock_ = std::make_shared<test::TestClock>(kBootstrapNow);
    // Shared by all start-ups of a test, so a switch set on it, such as failing_role, acts on
    // later runs until it is reset.
    std::shared_ptr<RoleKeyBackend> backend_ = std::make_shared<RoleKeyBackend>();
};

TEST_F(RemoteBootstrapState, RefusedParametersLeaveTheFolderAsItWas) {
    // One example of each reason to refuse: label too long, label empty, control character,
    // account too long, and an empty account, which is allowed only with a registrar.
    const std::vector<BootstrapParams> refused = {
        params_with("acct", std::string(101, 'l')), params_with("acct", ""), params_with("acct", "my\xC2\x85" "box"),
        params_with(std::string(301, 'a'), "box"), params_with("", "box")};
    for (const auto& params : refused) {
        EXPECT_EQ(bootstrap_code(run(params)), "invalid_bootstrap");
        // Not even a vault may be there: a half-made folder would stand in the way of the next
        // attempt with corrected parameters.
        EXPECT_TRUE(folder_entries().empty());
    }
}

TEST_F(RemoteBootstrapState, AFirstSetUpIsLoadedAgainWithoutParameters) {
    auto first = run(params_with("acct-1", "build box"));
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_TRUE(first->runtime);
    // No registrar was passed, so there is no relay answer to report.
    EXPECT_FALSE(first->registration.has_value());
    const std::string device_id(ct::base::json::text_member(first->runtime->own_device(), "device_id").value_or(""));
    EXPECT_EQ(device_id.size(), 26u);
    EXPECT_EQ(first->runtime->account_id(), "acct-1");
    EXPECT_EQ(device_rows_accounts(), std::vector<std::string>{"acct-1"});
    const Json identity = stored(ct::vault::kRemoteIdentityNamespace);
    ASSERT_TRUE(identity.is_object()) << identity.dump();
    EXPECT_TRUE(identity.at("quick").is_null());  // no quick key in software mode
    EXPECT_TRUE(identity.at("strong").is_null());
    EXPECT_EQ(identity.at("identity").at("mode"), "software");
    EXPECT_EQ(bootstrap_audit_lines(), 1);
    // Assigning an error destroys the outcome and lets go of its runtime, so that the next run
    // opens the folder as a new process would. The other tests that assign "dropped" do it for the
    // same reason.
    first = ct::base::coded_error("dropped");

    auto loaded = run(std::nullopt);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(ct::base::json::text_member(loaded->runtime->own_device(), "device_id").value_or(""), device_id);
    EXPECT_EQ(loaded->runtime->account_id(), "acct-1");
    // Loading writes a line of its own, just as the first set-up did: 1 + 1 = 2.
    EXPECT_EQ(bootstrap_audit_lines(), 2);
}

TEST_F(RemoteBootstrapState, ARegisteredDeviceEndsOnTheRelaysAccount) {
    ScriptedRegistrar registrar;
    // The account is left empty, so the device starts on a provisional account and is moved to the
    // one the relay answers with.
    auto outcome = run(params_with("", "build box"), &registrar);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_EQ(registrar.calls, 1);
    EXPECT_TRUE(registrar.identity_written);
    ASSERT_TRUE(outcome->registration.has_value());
    EXPECT_EQ(outcome->registration->account_id, "acct-registered");
    EXPECT_EQ(outcome->runtime->account_id(), "acct-registered");
    // Identity, directory and device rows must all name the new account. A mismatch between them
    // is refused at the next start-up.
    EXPECT_EQ(stored(ct::vault::kRemoteIdentityNamespace).at("account"), "acct-registered");
    EXPECT_EQ(stored(ct::vault::kRemoteDirectoryNamespace).at("account"), "acct-registered");
    // The note of a rebinding in progress is present but null once the move is complete; an absent
    // one would read as the text "(absent)" and fail here.
    EXPECT_TRUE(stored(ct::vault::kRemoteAccountRebindingNamespace).is_null());
    outcome = ct::base::coded_error("dropped");
    EXPECT_EQ(device_rows_accounts(), std::vector<std::string>{"acct-registered"});
}

TEST_F(RemoteBootstrapState, AnAnswerForAnotherDeviceKeepsTheProvisionalIdentity) {
    ScriptedRegistrar registrar;
    registrar.other_device = true;
    EXPECT_EQ(bootstrap_code(run(params_with("", "build box"), &registrar)), "invalid_remote_response");
    const Json identity = stored(ct::vault::kRemoteIdentityNamespace);
    ASSERT_TRUE(identity.is_object()) << identity.dump();
    const std::string account(ct::base::json::text_member(identity, "account").value_or(""));
    // rfind with position 0 tests for a prefix. The account is then 13 + 26 = 39 characters long,
    // the prefix and the device id with nothing after it.
    EXPECT_EQ(account.rfind("unregistered:", 0), 0u);
    EXPECT_EQ(account.size(), std::string("unregistered:").size() + 26);
    EXPECT_EQ(stored(ct::vault::kRemoteDirectoryNamespace).at("account"), identity.at("account"));
    // The answer is checked before the database is made, so a rejected one leaves a vault with an
    // identity and a directory but no database.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / store::kStateFileName));

    // A later load opens it on the provisional account; a second set-up finds the vault.
    auto loaded = run(std::nullopt);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(loaded->runtime->account_id(), account);
    loaded = ct::base::coded_error("dropped");
    // Just "not ok" is asked for, as the exact code of a set-up on an existing vault is not what
    // this test is about.
    EXPECT_NE(bootstrap_code(run(params_with("acct", "box"))), "ok");

    // A refusing registrar's code passes through.
    ct::vault::testing::TempDir other;
    ScriptedRegistrar refusing;
    refusing.refuse = "relay_unavailable";
    EXPECT_EQ(bootstrap_code(bootstrap_remote_state(BootstrapConfig{ApprovalConfig{}, params_with("", "box"), other.path()},
                                                    services(), &refusing)),
              "relay_unavailable");
}

TEST_F(RemoteBootstrapState, AFailureBeforeTheIdentityIsWrittenLeavesAVaultWithoutIdentity) {
    // The quick key is made after the vault but before the identity is written, so failing there
    // leaves the folder exactly between the two steps.
    backend_->failing_role = DeviceKeyRole::quick;
    EXPECT_EQ(bootstrap_code(run(params_with("acct", "box"), nullptr, false)), "key_unavailable");
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "vault.enc"));
    EXPECT_EQ(stored(ct::vault::kRemoteIdentityNamespace), Json("(absent)"));
    // From here on the backend works again, so the refusals that follow come from the state of the
    // folder and not from a missing key.
    backend_->failing_role.reset();
    // Two loads in a row give the same code, which shows that the first one did not quietly create
    // or alter anything.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(bootstrap_code(run(std::nullopt, nullptr, false)), "remote_identity_missing");
    // A new set-up does not repair such a folder either, and the load after it still finds no
    // identity.
    EXPECT_NE(bootstrap_code(run(params_with("acct", "box"), nullptr, false)), "ok");
    EXPECT_EQ(bootstrap_code(run(std::nullopt, nullptr, false)), "remote_identity_missing");
}

TEST_F(RemoteBootstrapState, OnlyANewDatabaseIsFilledFromTheDirectory) {
    auto first = run(params_with("acct-1", "box"));
    ASSERT_TRUE(first.ok()) << first.error().message;
    first = ct::base::coded_error("dropped");
    {
        // The block closes the store again before the next start-up opens the same file.
        auto store = store::open_state_store(dir_.path() / store::kStateFileName);
        ASSERT_TRUE(store.ok());
        auto removed = store->db().prepare("DELETE FROM devices");
        ASSERT_TRUE(removed && removed->run());
    }
    // The existing database is not refilled: its check against the directory refuses it.
    EXPECT_EQ(bootstrap_code(run(std::nullopt)), "device_directory_mismatch");
    // The refused start-up must not have put the row back on its way to the error.
    EXPECT_TRUE(device_rows_accounts().empty());

    // Without the database, the next start-up makes a new one from the directory.
    std::filesystem::remove(dir_.path() / store::kStateFileName);
    // SQLite keeps these files beside the database; one left over could be applied to the new
    // file. Removing a file that is not there is no error.
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        std::filesystem::remove(dir_.path() / (std::string(store::kStateFileName) + suffix));
    auto loaded = run(std::nullopt);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    loaded = ct::base::coded_error("dropped");
    EXPECT_EQ(device_rows_accounts(), std::vector<std::string>{"acct-1"});
}

// A device added to the table in one transaction, with the directory change staged inside it
// and finished after its commit, as the device operations run it.
void add_row_with_directory_change(const std::shared_ptr<ct::vault::Vault>& vault, store::RemoteStore& db,
                                   const ct::records::Identity& identity, const ct::records::DeviceRecord& peer) {
    // Runs in a child process, so a failed step leaves through _exit with a number of its own, 5
    // for the insert, 6 for the commit and 7 for the finish, and the parent can tell them apart
    // from a planned stop.
    auto stored = ct::vault::get_private_metadata(*vault, ct::vault::kRemoteDirectoryNamespace);
    DirectoryStore directories(vault, ct::records::from_value<ct::records::Directory>(***stored).value());
    test::TestClock clock(kBootstrapNow);
    // The callback accepts whatever it is given, so it cannot be the cause of a failed step.
    store::DeviceRowsRuntime rows{db,    directories, identity.account, identity.local.device_id,
                                  clock, [](std::string_view, Json) { return ct::base::Status{}; }};
    auto tx = store::Transaction::begin(db.db()).value();
    if (!store::insert_device(db, peer, identity.account, kBootstrapNow))
        ::_exit(5);
    // Staged while the transaction is still open, so the device row and the record of the
    // directory change are committed together or not at all.
    auto commit = store::stage_directory_commit(rows).value();
    if (!tx.commit())
        ::_exit(6);
    // Writes the directory to the vault once the row is committed. A stop between the commit and
    // this step leaves the directory behind the table, and the next start-up has to catch up.
    if (!commit.finish())
        ::_exit(7);
}

TEST_F(RemoteBootstrapState, TheStoredIdentityAndDirectoryAreReadAsTheyAreBeforeTheRuntimeIsBuilt) {
    // The outcome is a temporary that ends with this statement, so no runtime of this set-up is
    // open while the stored values are changed below.
    ASSERT_EQ(bootstrap_code(run(params_with("acct-1", "box"))), "ok");
    const Json identity = stored(ct::vault::kRemoteIdentityNamespace);
    const Json directory = stored(ct::vault::kRemoteDirectoryNamespace);
    // The first value parses as JSON but is not a complete identity. The second is a valid
    // directory in which the account alone differs from the identity's.
    const struct {
        const char* name;
        std::string_view ns;
        Json value;
        const char* code;
    } cases[] = {
        {"an identity that does not read", ct::vault::kRemoteIdentityNamespace, Json::parse(R"({"version":1})"),
         "invalid_json"},
        {"a directory of another account", ct::vault::kRemoteDirectoryNamespace,
         [&] {
             Json other = directory;
             other["account"] = "acct-other";
             return other;
         }(),
         "device_directory_mismatch"},
    };
    for (const auto& c : cases) {
        overwrite(c.ns, c.value);
        EXPECT_EQ(bootstrap_code(run(std::nullopt)), c.code) << c.name;
        // Puts the right value back. The start-up that follows must succeed, which shows that the
        // refused one changed nothing else and that the bad value alone was the cause.
        overwrite(c.ns, c.ns == ct::vault::kRemoteIdentityNamespace ? identity : directory);
        EXPECT_EQ(bootstrap_code(run(std::nullopt)), "ok") << c.name;
    }
}

TEST_F(RemoteBootstrapState, ARebindingStoppedAfterAnyStepIsFinishedByTheNextStartUpAndAThirdChangesNothing) {
    // A provisional device with its database, as a registration the relay answered wrongly leaves it.
    ScriptedRegistrar wrong;
    wrong.other_device = true;
    ASSERT_EQ(bootstrap_code(run(params_with("", "build box"), &wrong)), "invalid_remote_response");
    // The failed registration left no database, so this load makes one, with the device's row on
    // the provisional account. The cases need that row to exist.
    ASSERT_EQ(bootstrap_code(run(std::nullopt)), "ok");
    const ct::records::Identity before = stored_identity();
    const std::string provisional = before.account;
    const std::string registered = "acct-real";
    // Each point lies one step further on: marker, identity, directory, row. One more account has
    // therefore moved in each case, from none at "rebind.marker" to all three at "rebind.row".
    const struct {
        const char* point;
        // What the child ends with when it stops at the point. An 8 or 9 would mean that a step
        // failed before the point was reached.
        int status;
        std::string identity, directory, row;  // accounts at the stop
    } cases[] = {
        {"rebind.marker", 137, provisional, provisional, provisional},
        {"rebind.identity", 137, registered, provisional, provisional},
        {"rebind.directory", 137, registered, registered, provisional},
        {"rebind.row", 137, registered, registered, registered},
    };
    for (const auto& c : cases) {
        // Each case starts from the provisional device again.
        overwrite(ct::vault::kRemoteAccountRebindingNamespace, Json(nullptr));
        {
            // The case before ended with all three places on the registered account, so all three
            // are set back. Missing one would make the next case start from a state no real device
            // is in.
            Json identity = stored(ct::vault::kRemoteIdentityNamespace);
            identity["account"] = ct::base::json::text(provisional);
            overwrite(ct::vault::kRemoteIdentityNamespace, identity);
            Json directory = stored(ct::vault::kRemoteDirectoryNamespace);
            directory["account"] = ct::base::json::text(provisional);
            overwrite(ct::vault::kRemoteDirectoryNamespace, directory);
            auto store = store::open_state_store(dir_.path() / store::kStateFileName);
            ASSERT_TRUE(store.ok());
            // No WHERE clause is needed, as the table holds the device's own row and nothing else.
            ASSERT_TRUE(store::execute_sql_params(*store, "UPDATE devices SET account_id=?1",
                                                  {store::SqlValue(provisional)})
                            .ok());
        }
        // The rebinding in a process of its own that stops at the point; its start-up would
        // finish the database step.
        const int status = testing::run_in_child([&] {
            // Armed inside the child, so the start-ups the parent runs afterwards do not stop at
            // the point.
            arm_crash_point(c.point, CrashAction::exit_process);
            // The vault part of the move. The row is changed by the start-up below, which is why
            // "rebind.row" can be reached only through run.
            if (!rebind_identity_to_account(*unlocked_vault(), registered, before.local))
                ::_exit(8);
            if (!run(std::nullopt))
                ::_exit(9);
        });
        ASSERT_EQ(status, c.status) << c.point;
        EXPECT_EQ(stored_identity().account, c.identity) << c.point;
        EXPECT_EQ(stored_directory().account, c.directory) << c.point;
        EXPECT_EQ(device_rows_accounts(), std::vector<std::string>{c.row}) << c.point;
        // The marker is still there at all four points, even after the row has changed. It is
        // cleared last, because without it a later start-up would not know that a move was left
        // unfinished.
        EXPECT_TRUE(stored(ct::vault::kRemoteAccountRebindingNamespace).is_object()) << c.point;

        auto loaded = run(std::nullopt);
        // One start-up must be enough to finish the move, from whichever point it stopped at.
        ASSERT_TRUE(loaded.ok()) << c.point << ": " << bootstrap_code(loaded);
        EXPECT_EQ(loaded->runtime->account_id(), registered) << c.point;
        loaded = ct::base::coded_error("dropped");
        EXPECT_EQ(stored_identity().account, registered) << c.point;
        EXPECT_EQ(stored_directory().account, registered) << c.point;
        EXPECT_EQ(device_rows_accounts(), std::vector<std::string>{registered}) << c.point;
        EXPECT_TRUE(stored(ct::vault::kRemoteAccountRebindingNamespace).is_null()) << c.point;

        // Taken after the start-up that finished the move; the one after it finds nothing to do
        // and must leave the same state.
        const auto state = folder_state();
        ASSERT_EQ(bootstrap_code(run(std::nullopt)), "ok") << c.point;
        EXPECT_EQ(folder_state(), state) << c.point;
    }
}

TEST_F(RemoteBootstrapState, ADirectoryChangeStoppedAfterAnyStepIsResolvedByTheNextStartUpAndAThirdChangesNothing) {
    // At "directory.staged" the transaction is still open, so the new row is lost: 1 row, revision
    // unchanged. At "directory.committed" the row is in but the directory is not, and the start-up
    // raises the revision by 1. At "directory.written" that has already happened, and the revision
    // must not rise a second time.
    const struct {
        const char* point;
        int status;
        bool commit_row;                 // at the stop
        // Both revision columns are offsets from the revision right after the set-up, so the table
        // does not depend on where the numbering starts.
        std::uint64_t revisions_at_stop;  // after the set-up's
        std::uint64_t revisions_resolved;
        std::int64_t rows;  // device rows after the start-up
    } cases[] = {
        {"directory.staged", 137, false, 0, 0, 1},
        {"directory.committed", 137, true, 0, 1, 2},
        {"directory.written", 137, true, 1, 1, 2},
        {"", 0, true, 1, 1, 2},  // no stop: nothing left to resolve
    };
    for (const auto& c : cases) {
        // Each case gets a first set-up of its own, because the peer added by the case before
        // would otherwise still be in the table and the directory.
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
            std::filesystem::remove_all(entry.path());
        ASSERT_EQ(bootstrap_code(run(params_with("acct-1", "box"))), "ok") << c.point;
        const ct::records::Identity identity = stored_identity();
        // Read before the child runs, as the base for the offsets in the table.
        const std::uint64_t revision = stored_directory().revision;
        const auto peer = store::testing::device("dev-peer", "Phone");

        const int status = testing::run_in_child([&] {
            const auto vault = unlocked_vault();
            auto db = store::open_state_store(dir_.path() / store::kStateFileName);
            if (!db)
                ::_exit(4);
            // An empty point arms nothing, so the last case runs to its end and the child reports
            // 0.
            if (*c.point != 0)
                arm_crash_point(c.point, CrashAction::exit_process);
            add_row_with_directory_change(vault, *db, identity, peer);
        });
        ASSERT_EQ(status, c.status) << c.point;
        // The commit record stays in the database even when the change ran through without a stop,
        // so finding one does not by itself mean that work is left.
        EXPECT_EQ(count_rows("SELECT COUNT(*) FROM directory_commits"), c.commit_row ? 1 : 0) << c.point;
        EXPECT_EQ(stored_directory().revision, revision + c.revisions_at_stop) << c.point;
        // The staged update in the vault is what marks an unfinished change: present at all three
        // stops, even when the directory is already written, and gone after a full run.
        EXPECT_EQ(stored(ct::vault::kRemoteDirectoryUpdateNamespace).is_object(), c.status != 0) << c.point;

        // The start-up's own check of the rows against the directory lets the runtime be built.
        ASSERT_EQ(bootstrap_code(run(std::nullopt)), "ok") << c.point;
        // The start-up clears the staged update whether it completed the change or dropped it.
        EXPECT_FALSE(stored(ct::vault::kRemoteDirectoryUpdateNamespace).is_object()) << c.point;
        EXPECT_EQ(stored_directory().revision, revision + c.revisions_resolved) << c.point;
        EXPECT_EQ(count_rows("SELECT COUNT(*) FROM devices"), c.rows) << c.point;
        // The table and the directory must agree on the number of devices: 1 where the peer was
        // lost with its transaction, 2 where it was kept.
        EXPECT_EQ(stored_directory().records.size(), static_cast<std::size_t>(c.rows)) << c.point;

        const auto state = folder_state();
        ASSERT_EQ(bootstrap_code(run(std::nullopt)), "ok") << c.point;
        // Resolving the same change again would raise the revision or alter the rows, and either
        // would show up here.
        EXPECT_EQ(folder_state(), state) << c.point;
    }
}

}  // namespace
}  // namespace ct::remote

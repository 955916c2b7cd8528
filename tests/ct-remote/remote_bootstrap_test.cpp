// A first set-up's parameters and the device record of a new identity, over the software
// identity and over a key backend of the test's own that offers approval roles.
#include "ct-remote/bootstrap.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ct-records/device_keys.hpp"
#include "ct-records/record.hpp"
#include "ct-remote/device_key_signer.hpp"
#include "ct-remote/software_identity_key.hpp"

namespace ct::remote {
namespace {

using ct::base::json::Json;
using ct::platform::DeviceKeyRole;

constexpr std::int64_t kBootstrapNow = 1'760'000'000;

std::string bootstrap_code(const ct::base::Status& status) {
    return status.ok() ? "ok" : status.error().code.value_or("(no code)");
}

template <class T>
std::string bootstrap_code(const ct::base::Result<T>& result) {
    return result.ok() ? "ok" : result.error().code.value_or("(no code)");
}

BootstrapParams params_with(std::string account_id, std::string label) {
    BootstrapParams params;
    params.account_id = std::move(account_id);
    params.label = std::move(label);
    params.recovery_password = "a long recovery password";
    params.os = ct::records::DeviceOs(ct::records::DeviceOsName::linux);
    return params;
}

// A key backend that makes software keys for every role (metadata mode "backend"); with
// `one_key` every role gets the same key, and `failing` refuses every creation.
class RoleKeyBackend final : public ct::platform::DeviceKeyFactory {
  public:
    std::unique_ptr<ct::platform::DeviceKeyFactory> copy() const override {
        return std::make_unique<RoleKeyBackend>();
    }
    ct::base::Result<ct::platform::CreatedDeviceKey> create_device_key(DeviceKeyRole role) const override {
        if (failing)
            return ct::base::coded_error("key_unavailable");
        if (one_key && shared_)
            return ct::platform::CreatedDeviceKey{shared_->key, shared_->metadata};
        auto made = new_software_identity_key();
        if (!made.ok())
            return made.error();
        (*made->metadata)["mode"] = "backend";
        (*made->metadata)["role"] = ct::base::json::text(ct::platform::device_key_role_name(role));
        if (one_key)
            shared_ = *made;
        return made;
    }
    ct::base::Result<std::shared_ptr<ct::platform::DeviceKey>> open_device_key(DeviceKeyRole,
                                                                               const Json&) const override {
        return ct::base::coded_error("key_unavailable");
    }
    bool one_key = false;
    bool failing = false;

  private:
    mutable std::optional<ct::platform::CreatedDeviceKey> shared_;
};

TEST(RemoteBootstrap, FirstSetUpParametersAreCheckedBeforeAnythingIsMade) {
    struct Case {
        const char* label_of_case;
        std::string account_id;
        std::string label;
        bool registrar;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"label of 100 bytes", "acct", std::string(100, 'l'), false, "ok"},
        {"label of 101 bytes", "acct", std::string(101, 'l'), false, "invalid_bootstrap"},
        {"empty label", "acct", "", false, "invalid_bootstrap"},
        {"empty label with a registrar", "", "", true, "invalid_bootstrap"},
        {"label of 100 bytes in two-byte characters", "acct", [] {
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
    const DeviceKeyProvider provider(std::make_shared<RoleKeyBackend>(), {DeviceKeyRole::quick}, true);
    const auto params = params_with("", "build box");
    auto made = make_new_device_identity(provider, params, kBootstrapNow);
    ASSERT_TRUE(made.ok()) << made.error().message;

    const Json record = ct::records::to_value(made->record);
    EXPECT_EQ(record.at("caps"), Json::array({"execute"}));
    EXPECT_TRUE(record.at("ak_q").is_null());
    EXPECT_TRUE(record.at("ak_s").is_null());
    EXPECT_TRUE(record.at("attestation").is_null());
    EXPECT_FALSE(record.contains("dk_sig"));
    EXPECT_EQ(record.at("key_kind"), "software");
    EXPECT_EQ(record.at("label"), "build box");
    EXPECT_EQ(record.at("os"), "linux");
    EXPECT_EQ(made->record.device_id.size(), 26u);
    EXPECT_FALSE(made->quick.has_value());
    EXPECT_FALSE(made->strong.has_value());
    EXPECT_EQ((*made->identity.metadata).at("mode"), "software");

    // The record's public key is the identity key's.
    auto reopened = provider.key_from_metadata(DeviceKeyRole::identity, *made->identity.metadata);
    ASSERT_TRUE(reopened.ok());
    const auto reopened_jwk = device_key_public_jwk(**reopened);
    ASSERT_TRUE(reopened_jwk.ok());
    EXPECT_TRUE(ct::records::public_jwk_equal(*reopened_jwk, made->record.dk_pub));

    EXPECT_EQ(initial_account(params, made->record), "unregistered:" + made->record.device_id);
    EXPECT_EQ(initial_account(params_with("acct-7", "box"), made->record), "acct-7");

    // Each new identity has its own id and key.
    auto other = make_new_device_identity(provider, params, kBootstrapNow);
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other->record.device_id, made->record.device_id);
    EXPECT_FALSE(ct::records::public_jwk_equal(other->record.dk_pub, made->record.dk_pub));
}

TEST(RemoteBootstrap, EachApprovalRoleOfTheBackendAddsItsKeyAndCapability) {
    auto backend = std::make_shared<RoleKeyBackend>();
    const DeviceKeyProvider quick_only(backend, {DeviceKeyRole::quick}, false);
    auto made = make_new_device_identity(quick_only, params_with("acct", "box"), kBootstrapNow);
    ASSERT_TRUE(made.ok()) << made.error().message;
    Json record = ct::records::to_value(made->record);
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
    EXPECT_TRUE(ct::records::public_jwk_equal(*strong_jwk, made->record.ak_s->pub));

    // The backend's order decides the order of the capabilities.
    const DeviceKeyProvider reversed(backend, {DeviceKeyRole::strong, DeviceKeyRole::quick}, false);
    made = make_new_device_identity(reversed, params_with("acct", "box"), kBootstrapNow);
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_EQ(ct::records::to_value(made->record).at("caps"),
              Json::array({"execute", "approve_strong", "approve_quick"}));
}

TEST(RemoteBootstrap, ANewIdentityThatCannotBeMadeOrChecksBadlyIsRefused) {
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

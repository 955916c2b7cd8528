// Owner requests through the agent, end to end: the staged helper with the scripted agent,
// the strong device key created and used through the test seam, and a remote dialog.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/rsa.hpp"
#include "support/process.hpp"
#include "support/staged_helper.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ct::test;
using nlohmann::json;

class OwnerRequests : public StagedHelperTest {
  protected:
    void SetUp() override { serve_with_fake_agent(); }

    json command(const json& request) const {
        const std::string out = test_command(request, {"--timeout", "40"});
        const json reply = json::parse(out, nullptr, false);
        if (!reply.is_object()) {
            ADD_FAILURE() << "not a JSON object: " << out << "\n" << helper_->standard_error();
            return json::object();
        }
        return reply;
    }
};

TEST_F(OwnerRequests, TheStrongKeyIsCreatedAndSignsThroughTheAgent) {
    const json created = command({{"action", "device_key_create"}});
    ASSERT_EQ(created.value("ok", false), true) << created.dump();
    const json descriptor = created["descriptor"];
    const std::string name = descriptor.value("key_name", "");
    ASSERT_TRUE(name.starts_with("corsanth.remote.strong."));

    // Nothing of the vault's key was held: the create enrolled, and its part is kept.
    const fs::path part = install_.data_dir() / "hello" / name;
    EXPECT_EQ(mode_of(part).mode & 07777, 0600u);
    EXPECT_EQ(mode_of(part).uid, 0u);
    EXPECT_EQ(mode_of(install_.data_dir() / "hello").mode & 07777, 0700u);

    const std::string message = "approve this";
    const json signed_reply = command({{"action", "device_key_sign"},
                                       {"descriptor", descriptor},
                                       {"data", ct::base::base64url_encode(std::vector<std::uint8_t>(message.begin(), message.end()))}});
    ASSERT_EQ(signed_reply.value("ok", false), true) << signed_reply.dump();
    const auto signature = ct::base::base64url_decode(signed_reply.value("signature", ""));
    ASSERT_TRUE(signature);
    ASSERT_EQ(signature->size(), 256u);

    // The signature verifies under the key the descriptor describes.
    const std::string der = read_file(fake_agent("strong.key"));
    auto key = ct::base::crypto::Rsa2048Key::from_pkcs8(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
    ASSERT_TRUE(key);
    EXPECT_EQ(ct::base::base64url_encode(key->modulus()), descriptor["public_jwk"].value("n", ""));
    EXPECT_TRUE(ct::base::crypto::rsa_verify(key->public_key_der().value(),
                                             std::vector<std::uint8_t>(message.begin(), message.end()), *signature));

    // The sign request carried exactly that key's part, the agent's report settled the count,
    // and no part reached the audit log.
    const std::vector<json> requests = json_lines(fake_agent("requests"));
    json sign_request;
    for (const json& r : requests)
        if (r.value("operation", "") == "sign")
            sign_request = r;
    ASSERT_TRUE(sign_request.contains("hello"));
    const json& parts = sign_request["hello"]["parts"];
    ASSERT_EQ(parts.size(), 1u);
    const std::string part_text = parts.value(name, "");
    const std::string held = read_file(part);
    EXPECT_EQ(part_text, ct::base::base64url_encode(std::vector<std::uint8_t>(held.begin(), held.end())));
    EXPECT_EQ(read_file(install_.data_dir() / "hello" / "failures"), "0\n");
    EXPECT_EQ(read_file(install_.data_dir() / "audit.log").find(part_text), std::string::npos);

    // The helper's own keys come from the TPM; without one they are unavailable, and say no more.
    const json identity = command({{"action", "device_key_create"}, {"role", "identity"}});
    if (!fs::exists("/dev/tpmrm0")) {
        EXPECT_EQ(identity, (json{{"error", "key_unavailable"}, {"ok", false}}));
    } else if (identity.value("ok", false)) {
        EXPECT_EQ(identity["descriptor"].value("key_kind", ""), "pcp_tpm");
    }
}

TEST_F(OwnerRequests, ARemoteDialogReturnsTheAgentsReply) {
    script("remote_wake {\"ok\":true,\"deferred\":false,\"seen\":\"yes\"}\n");
    const json reply = command({{"action", "remote_ui"}, {"op", "remote_wake"}, {"parameter", json::object()}});
    EXPECT_EQ(reply.value("seen", ""), "yes") << reply.dump();
    EXPECT_FALSE(reply.contains("hello"));
    const json refused = command({{"action", "remote_ui"}, {"op", "remote_wake"}, {"parameter", json::array()}});
    EXPECT_EQ(refused.value("error", ""), "invalid_json");
}

}  // namespace

#include "ct-proxy/gateway.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-vault/vault_handle.hpp"

namespace ct::proxy {
namespace {

using base::json::Json;

TEST(Gateway, NewManagerHooksAuditAndIdempotentShutdown) {
    auto vault = std::make_shared<vault::Vault>(vault::build_data_dir_paths("/nonexistent-data"));
    std::vector<Json> audited;
    const std::vector<std::uint8_t> sid{1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xfe, 0xff, 0, 0};
    auto gateway = new_gateway(vault, [&](Json record) { audited.push_back(std::move(record)); }, sid);

    EXPECT_FALSE(gateway->closed());
    EXPECT_EQ(gateway->owner_sid(), sid);
    EXPECT_EQ(gateway->vault(), vault);
    EXPECT_FALSE(gateway->hooks().approval_pending);
    EXPECT_EQ(gateway->hooks().approvals, nullptr);

    Json record = Json::object();
    record["op"] = "gateway";
    gateway->audit(record);
    ASSERT_EQ(audited.size(), 1u);
    EXPECT_EQ(audited[0], record);

    // New hooks replace the old ones, which are released at once.
    std::vector<std::string> first_labels, second_labels;
    auto first_owner = std::make_shared<int>(1);
    std::weak_ptr<int> first_alive = first_owner;
    gateway->replace_hooks({[&, keep = std::move(first_owner)](std::string label) { first_labels.push_back(label); },
                            nullptr});
    gateway->hooks().approval_pending("one");
    gateway->replace_hooks({[&](std::string label) { second_labels.push_back(label); }, nullptr});
    EXPECT_TRUE(first_alive.expired());
    gateway->hooks().approval_pending("two");
    EXPECT_EQ(first_labels, std::vector<std::string>{"one"});
    EXPECT_EQ(second_labels, std::vector<std::string>{"two"});

    EXPECT_FALSE(is_gateway_host_bound(*gateway, "openai", "work", "api.openai.com"));
    shutdown_gateway(*gateway);
    shutdown_gateway(*gateway);
    EXPECT_TRUE(gateway->closed());
    EXPECT_FALSE(is_gateway_host_bound(*gateway, "openai", "work", "api.openai.com"));

    // A gateway made without audit hook or owner SID drops its records.
    auto bare = new_gateway(vault, nullptr, std::nullopt);
    bare->audit(record);
    EXPECT_FALSE(bare->owner_sid().has_value());
}

}  // namespace
}  // namespace ct::proxy

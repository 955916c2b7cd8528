// The runtime's in-memory tables of other devices' requests, presence and directive answers,
// of the open owner dialogs and of this computer's own presence: never stored, so a new or
// replacing runtime starts with all of them empty.
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "ct-remote/state/remote_runtime.hpp"
#include "support/in_memory_remote.hpp"
#include "support/manual_clock.hpp"

namespace ct::remote {
namespace {

using ct::base::json::Json;

constexpr std::int64_t kTablesNow = 1'718'000'000;

std::shared_ptr<RemoteRuntime> runtime_for_tables() {
    RuntimeParts parts;
    parts.store = std::make_unique<ct::test::InMemoryStore>();
    parts.clock = std::make_shared<ct::test::TestClock>(kTablesNow);
    parts.own_device = JsonBox(Json::parse(R"({"device_id":"dev-self","label":"Desk"})"));
    parts.account_id = "acct-1";
    return std::make_shared<RemoteRuntime>(std::move(parts));
}

// The number of entries in each of the five tables, in their declared order.
std::vector<std::size_t> table_sizes(RemoteRuntime& runtime) {
    auto state = runtime.lock_remote_state();
    EXPECT_TRUE(state.ok());
    if (!state)
        return {};
    const RemoteMaps& maps = state->maps();
    return {maps.inbound_requests.size(), maps.presence_hints.size(), maps.directive_results.size(),
            maps.open_dialogs.size(), maps.local_presence ? 1u : 0u};
}

void fill_tables(RemoteRuntime& runtime) {
    auto state = runtime.lock_remote_state();
    ASSERT_TRUE(state.ok());
    RemoteMaps& maps = state->maps();
    maps.inbound_requests["a-1"] = ct::records::ApprovalRequest{.approval_id = "a-1", .exp = kTablesNow + 300};
    maps.presence_hints["dev-b"] =
        StoredPresence{.hint = {.device_id = "dev-b", .sent_at = kTablesNow}, .received_at = kTablesNow};
    maps.directive_results["d-1"] = PeerDirectiveResult{.peer = "dev-b", .result = {.id = "d-1", .ok = true}};
    maps.open_dialogs.insert("a-1");
    maps.local_presence = StoredPresence{.hint = {.device_id = "dev-self", .sent_at = kTablesNow}, .received_at = kTablesNow};
}

// Empties the process-wide runtime slot for the life of a test.
struct ClearedRemoteSlot {
    ClearedRemoteSlot() { reset_remote_for_tests(); }
    ~ClearedRemoteSlot() { reset_remote_for_tests(); }
    ClearedRemoteSlot(const ClearedRemoteSlot&) = delete;
    ClearedRemoteSlot& operator=(const ClearedRemoteSlot&) = delete;
};

const std::vector<std::size_t> kNoEntries = {0, 0, 0, 0, 0};

TEST(RemoteTables, AStartedRuntimeHoldsNoneAndAReplacementStartsEmptyAgain) {
    ClearedRemoteSlot slot;
    const auto first = runtime_for_tables();
    EXPECT_EQ(table_sizes(*first), kNoEntries);
    fill_tables(*first);
    EXPECT_EQ(table_sizes(*first), (std::vector<std::size_t>{1, 1, 1, 1, 1}));

    InstalledRemote installed;
    installed.runtime = first;
    ASSERT_TRUE(install_remote_runtime(std::move(installed)).ok());
    const auto second = runtime_for_tables();
    ASSERT_TRUE(swap_remote_runtime(first, second).ok());
    ASSERT_EQ(remote_runtime_handle(), second);
    // The pending request must arrive again before the owner can decide it here.
    EXPECT_EQ(table_sizes(*second), kNoEntries);
    EXPECT_FALSE(first->lock_remote_state().ok());
}

TEST(RemoteTables, ClearingTheMapsEmptiesAllFive) {
    const auto runtime = runtime_for_tables();
    fill_tables(*runtime);
    {
        auto state = runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        state->maps().clear();
    }
    EXPECT_EQ(table_sizes(*runtime), kNoEntries);
}

TEST(RemoteTables, TheTimerPassDropsOnlyInboundRequestsPastTheirExpiry) {
    const auto runtime = runtime_for_tables();
    fill_tables(*runtime);
    {
        auto state = runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        state->maps().inbound_requests["a-old"] =
            ct::records::ApprovalRequest{.approval_id = "a-old", .exp = kTablesNow - 1};
    }
    ASSERT_TRUE(runtime->run_remote_timers().ok());
    EXPECT_EQ(table_sizes(*runtime), (std::vector<std::size_t>{1, 1, 1, 1, 1}));
    auto state = runtime->lock_remote_state();
    ASSERT_TRUE(state.ok());
    EXPECT_TRUE(state->maps().inbound_requests.contains("a-1"));
}

}  // namespace
}  // namespace ct::remote

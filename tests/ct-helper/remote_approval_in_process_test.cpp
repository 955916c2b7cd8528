// A credential use asked on one helper and decided on a paired second one, the whole way
// between them in process: each helper's remote sessions serve its own relay client, and the
// two relay clients meet at the test relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ct-records/tool_result.hpp"
#include "ct-records/tool_status.hpp"
#include "support/in_process_road.hpp"
#include "support/real_remote_runtime.hpp"

namespace ct::test {
namespace {

using ct::records::ToolStatus;

std::string row_state_on(RoadDevice& device, const std::string& approval_id) {
    auto state = device.runtime().lock_remote_state();
    EXPECT_TRUE(state.ok());
    auto sqlite = remote::store::sqlite_store_of(state->store());
    EXPECT_TRUE(sqlite.ok());
    auto texts = remote::store::query_texts((*sqlite)->db(), "SELECT state FROM pending_approvals WHERE id=?1",
                                            {remote::store::SqlValue(approval_id)});
    return texts && texts->size() == 1 ? texts->front() : "";
}

std::size_t relay_count(TestRelay& relay, const std::string& route) {
    const auto requests = relay.requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const TestRelay::Recorded& r) {
        return r.method + " " + r.target.substr(0, r.target.find('?')) == route;
    }));
}

TEST(RemoteApprovalInProcess, TheOwnerOnThePairedHelperAllowsOrDeniesAndTheAskingAgentIsAnswered) {
    struct Case {
        const char* name;
        OwnerChoice choice;
        ToolStatus answer;
        const char* issued_by_b;
        const char* taken_by_a;
        const char* row_on_a;
    };
    const Case cases[] = {
        {"allow", OwnerChoice::allow, ToolStatus::ok, "remote_approval_issued", "remote_approval_accepted", "executed"},
        {"deny", OwnerChoice::deny, ToolStatus::approval_denied, "remote_approval_issued", "remote_approval_denied", "denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InProcessRoad road;
        road.set_choice(c.choice);
        ASSERT_TRUE(road.wait_connected());

        const auto asked = road.request("s-1");
        ASSERT_TRUE(asked.ok()) << asked.error().code.value_or(asked.error().message);
        const auto answered = road.wait(asked->approval_id);
        ASSERT_TRUE(answered.ok()) << answered.error().code.value_or(answered.error().message);
        EXPECT_EQ(answered->status, c.answer);
        EXPECT_EQ(road.dialogs_answered(), 1);

        // Each side recorded its half, and both envelopes went through the relay.
        EXPECT_EQ(real_audit_entries(road.b().runtime(), c.issued_by_b).size(), 1u);
        EXPECT_EQ(real_audit_entries(road.a().runtime(), c.taken_by_a).size(), 1u);
        EXPECT_EQ(relay_count(road.relay(), "POST /v1/approvals"), 1u);
        EXPECT_EQ(relay_count(road.relay(), "POST /v1/approvals/" + asked->approval_id + "/reply"), 1u);
        EXPECT_EQ(road.relay().approval_state(asked->approval_id), "replied");
        EXPECT_EQ(row_state_on(road.a(), asked->approval_id), c.row_on_a);
        // Only an allowed request runs on A, once, and its result is the answer.
        EXPECT_EQ(road.a().production->executions(), c.answer == ToolStatus::ok ? 1 : 0);
        if (c.answer == ToolStatus::ok) {
            ASSERT_TRUE(answered->result);
            EXPECT_EQ(**answered->result, Json::parse(R"({"value":"v"})"));
        }
    }
}

}  // namespace
}  // namespace ct::test

// A credential use asked on one helper and decided on a paired second one, the whole way
// between them in process: each helper's remote sessions serve its own relay client, and the
// two relay clients meet at the test relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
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

        // Twice in a row: what the first approval leaves behind (A telling the relay that it is
        // over) must not hold up the second.
        for (std::size_t n = 1; n <= 2; ++n) {
            SCOPED_TRACE(n);
            const auto asked = road.request("s-" + std::to_string(n));
            ASSERT_TRUE(asked.ok()) << asked.error().code.value_or(asked.error().message);
            const auto answered = road.wait(asked->approval_id);
            ASSERT_TRUE(answered.ok()) << answered.error().code.value_or(answered.error().message);
            EXPECT_EQ(answered->status, c.answer);
            EXPECT_EQ(road.dialogs_answered(), static_cast<int>(n));

            // Each side recorded its half, and both envelopes went through the relay.
            EXPECT_EQ(real_audit_entries(road.b().runtime(), c.issued_by_b).size(), n);
            EXPECT_EQ(real_audit_entries(road.a().runtime(), c.taken_by_a).size(), n);
            EXPECT_EQ(relay_count(road.relay(), "POST /v1/approvals"), n);
            EXPECT_EQ(relay_count(road.relay(), "POST /v1/approvals/" + asked->approval_id + "/reply"), 1u);
            EXPECT_EQ(road.relay().approval_state(asked->approval_id), "replied");
            EXPECT_EQ(row_state_on(road.a(), asked->approval_id), c.row_on_a);
            // Only an allowed request runs on A, once, and its result is the answer.
            EXPECT_EQ(road.a().production->executions(), c.answer == ToolStatus::ok ? static_cast<int>(n) : 0);
            if (c.answer == ToolStatus::ok) {
                ASSERT_TRUE(answered->result);
                EXPECT_EQ(**answered->result, Json::parse(R"({"value":"v"})"));
            }
        }
    }
}

}  // namespace
}  // namespace ct::test

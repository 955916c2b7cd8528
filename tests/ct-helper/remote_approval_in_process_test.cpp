// A credential use asked on one helper and decided on a paired second one, the whole way
// between them in process: each helper's remote sessions serve its own relay client, and the
// two relay clients meet at the test relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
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

std::string lines_text(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

// A relay that lost every acknowledgement, as one that keeps sending what it was told is taken:
// with each envelope new to a presence socket it sends again every envelope it sent before, to
// this device and to the other. Each copy is refused for good by the helper that gets it (not
// for it, decided already, no longer waiting), and none may hold up the decision behind it.
TEST(RemoteApprovalInProcess, ARelaySendingEveryEarlierEnvelopeAgainWithEachNewOneHoldsUpNoDecision) {
    InProcessRoad road(TestRelay::PresenceScript{.redeliver_history = true});
    ASSERT_TRUE(road.wait_connected());
    struct Step {
        OwnerChoice choice;
        ToolStatus answer;
    };
    // Enough of them that the copies sent with the last ones outnumber the socket's backlog.
    const Step steps[] = {{OwnerChoice::allow, ToolStatus::ok},  {OwnerChoice::allow, ToolStatus::ok},
                          {OwnerChoice::deny, ToolStatus::approval_denied}, {OwnerChoice::allow, ToolStatus::ok},
                          {OwnerChoice::allow, ToolStatus::ok},  {OwnerChoice::deny, ToolStatus::approval_denied},
                          {OwnerChoice::allow, ToolStatus::ok},  {OwnerChoice::allow, ToolStatus::ok}};
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(++n);
        road.set_choice(step.choice);
        const auto asked = road.request("s-" + std::to_string(n));
        ASSERT_TRUE(asked.ok()) << asked.error().code.value_or(asked.error().message);
        const auto answered = road.wait(asked->approval_id, 30'000);
        ASSERT_TRUE(answered.ok()) << answered.error().code.value_or(answered.error().message);
        EXPECT_EQ(answered->status, step.answer) << "A:\n" << lines_text(road.a().link_events->lines()) << "B:\n"
                                                 << lines_text(road.b().link_events->lines());
        EXPECT_EQ(road.dialogs_answered(), n);
    }
    EXPECT_EQ(road.a().production->executions(), 6);

    // What the relay sent and what reached each helper as its own: copies by the dozen, and not
    // one session ended over them.
    std::map<std::string, std::size_t> sent;
    std::map<std::string, std::set<std::string>> distinct;
    std::map<std::string, std::size_t> sockets;
    for (const TestRelay::PresenceRecord& record : road.relay().presence()) {
        ++sockets[record.device_id];
        sent[record.device_id] += record.envelopes_sent.size();
        distinct[record.device_id].insert(record.envelopes_sent.begin(), record.envelopes_sent.end());
    }
    for (RoadDevice* device : {&road.a(), &road.b()}) {
        SCOPED_TRACE(device->id);
        EXPECT_GT(sent[device->id], distinct[device->id].size());
        EXPECT_EQ(sockets[device->id], 1u);
        // A's cancels of approvals already replied meet the relay's 409 and leave the spool.
        for (const std::string& line : device->link_events->lines())
            EXPECT_TRUE(line.starts_with("1007 spool_run_done relay_http_409 ") && line.ends_with(" class=cancel count=1"))
                << line;
        std::cout << "[ relay    ] " << device->id << ": " << sockets[device->id] << " presence socket(s), "
                  << sent[device->id] << " envelope frames of " << distinct[device->id].size()
                  << " distinct envelopes\n";
    }
}

// A relay that sends one envelope ten thousand times: the copies are the relay client's to drop
// (acknowledged again, not handed over), the helper audits what it refuses a few rows a second,
// and the approval whose decision comes behind them is answered.
TEST(RemoteApprovalInProcess, TenThousandCopiesOfOnePresenceEnvelopeAddAFewChainRowsAndTheDecisionBehindThemArrives) {
    constexpr std::size_t kCopies = 10'000;
    InProcessRoad road(TestRelay::PresenceScript{.flood_type = "presence_hint", .flood_copies = kCopies});
    ASSERT_TRUE(road.wait_connected());
    const std::size_t rows_before = real_audit_entries(road.a().runtime()).size();

    // B's owner is present: B tells A, whose socket is sent the hint ten thousand times.
    ASSERT_EQ(road.report_presence(road.b(), "present"), "ok");
    const auto hints_sent = [&road] {
        std::size_t sent = 0;
        for (const TestRelay::PresenceRecord& record : road.relay().presence())
            if (record.device_id == "dev-a")
                for (const std::string& text : record.envelopes_sent)
                    sent += text.find(R"("type":"presence_hint")") != std::string::npos;
        return sent;
    };
    const auto flooded = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (hints_sent() < kCopies && std::chrono::steady_clock::now() < flooded)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(hints_sent(), kCopies);

    const auto asked = road.request("s-flood");
    ASSERT_TRUE(asked.ok()) << asked.error().code.value_or(asked.error().message);
    const auto answered = road.wait(asked->approval_id, 60'000);
    ASSERT_TRUE(answered.ok()) << answered.error().code.value_or(answered.error().message);
    EXPECT_EQ(answered->status, ToolStatus::ok) << lines_text(road.a().link_events->lines());

    const std::vector<Json> rows = real_audit_entries(road.a().runtime());
    std::map<std::string, std::size_t> by_op;
    for (std::size_t i = rows_before; i < rows.size(); ++i)
        ++by_op[std::string(ct::base::json::text_member(rows[i], "op").value_or(""))];
    std::string ops;
    for (const auto& [op, count] : by_op)
        ops += op + " " + std::to_string(count) + "\n";
    EXPECT_LE(rows.size() - rows_before, 40u) << ops;
    // The flood ended no relay session. (A cancel sent after its approval was decided may meet
    // the relay's 409 and leave the spool with its event: that is not the flood's doing.)
    EXPECT_EQ(lines_text(road.a().link_events->lines()).find("relay_session_ended"), std::string::npos)
        << lines_text(road.a().link_events->lines());
    std::cout << "[ relay    ] dev-a was sent " << hints_sent() << " copies of the hint; " << rows.size() - rows_before
              << " chain rows were added on A:\n" << ops;
}

}  // namespace
}  // namespace ct::test

// The way into the remote operations over a runtime on a real approvals database: who may ask
// for what, the roads beside the dispatcher, the identity check, the audit of refusals and
// failures read back from the chain, the dispatcher's first steps, and the jti search.
#include "ct-remote/ops/request_entry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/paths.hpp"
#include "ct-records/pipe.hpp"
#include "ct-remote/relay/presence_update.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "support/in_memory_remote.hpp"
#include "support/real_remote_runtime.hpp"
#include "support/staged_root.hpp"

namespace ct::remote {
namespace {

namespace asio = boost::asio;
using ct::base::json::Json;
using ct::records::RemoteOp;

// The runtimes in these tests are built with this time, and it does not advance by itself: a
// presence update taken later is still expected to carry it as its received_at.
constexpr std::int64_t kEntryNow = 1'800'000'000;

// Every operation, in the enumeration's order.
std::vector<RemoteOp> all_ops() {
    // The cast from index to enumerator holds only while the enumerators count up from zero in
    // step with the texts array. A gap or an explicit value among them would pair a name with the
    // wrong operation.
    std::vector<RemoteOp> out;
    for (std::size_t i = 0; i < std::size(ct::records::EnumTexts<RemoteOp>::texts); ++i)
        out.push_back(static_cast<RemoteOp>(i));
    return out;
}

std::string name_of(RemoteOp op) { return std::string(ct::records::enum_text(op)); }

// The relay configuration check and relay control, answered before the dispatcher.
bool served_before_dispatch(RemoteOp op) {
    // Account recovery is left out on purpose of this set: the entry answers it beside the
    // dispatcher too, but the dispatcher itself answers it "remote_unavailable", while it answers
    // these four "forbidden". Tests that skip both kinds therefore name account_recover
    // separately.
    return op == RemoteOp::relay_config_presence || op == RemoteOp::relay_control_poll ||
           op == RemoteOp::relay_control_complete || op == RemoteOp::relay_control_sign;
}

// The operations the dispatcher serves in this helper.
bool built_in_dispatch(RemoteOp op) {
    // An operation missing from this list falls to the default and is then expected to be answered
    // "remote_unavailable" by the dispatcher, so an operation that gains a handler has to be added
    // here. The 25 listed, the four served earlier and account recovery make up the 30.
    switch (op) {
        case RemoteOp::presence_update:
        case RemoteOp::client_timeout_observed:
        case RemoteOp::relay_inbound:
        case RemoteOp::relay_outbound_poll:
        case RemoteOp::relay_outbound_ack:
        case RemoteOp::relay_status:
        case RemoteOp::sign_identity:
        case RemoteOp::relay_identity:
        case RemoteOp::pending_list:
        case RemoteOp::pending_for_agent:
        case RemoteOp::pending_stop_block:
        case RemoteOp::wait:
        case RemoteOp::decide:
        case RemoteOp::devices_list:
        case RemoteOp::devices_rename:
        case RemoteOp::devices_revoke:
        case RemoteOp::pair_start:
        case RemoteOp::pair_complete:
        case RemoteOp::pair_confirm:
        case RemoteOp::status:
        case RemoteOp::audit_list:
        case RemoteOp::grant_issue:
        case RemoteOp::grant_list:
        case RemoteOp::grant_revoke:
        case RemoteOp::directive_issue: return true;
        default: return false;
    }
}

// Each caller's operations, written out here as the permission table lists them.
const std::map<RemoteCaller, std::vector<std::string>>& permitted_names() {
    // The order inside each row matters, because the table test compares it as a vector with what
    // allowed_remote_ops returns. The names are written as text, so a changed operation name shows
    // up as a difference as well as a changed permission.
    static const std::map<RemoteCaller, std::vector<std::string>> table{
        {RemoteCaller::relay,
         {"remote.relay.inbound", "remote.relay.outbound.poll", "remote.relay.status", "remote.sign_identity",
          "remote.relay.identity", "remote.relay.config_presence", "remote.relay.outbound.ack",
          "remote.relay.control.poll", "remote.relay.control.complete", "remote.relay.control.sign"}},
        {RemoteCaller::hook, {"remote.pending.for_agent", "remote.pending.stop_block"}},
        {RemoteCaller::mcp, {"remote.wait", "remote.pending.list", "remote.status", "remote.client_timeout_observed"}},
        {RemoteCaller::cli,
         {"remote.account.recover", "remote.audit.list", "remote.pending.list", "remote.decide", "remote.grant.issue",
          "remote.grant.list", "remote.grant.revoke", "remote.directive.issue", "remote.pair.start",
          "remote.pair.complete", "remote.pair.confirm", "remote.devices.list", "remote.devices.revoke",
          "remote.devices.rename", "remote.status"}},
        {RemoteCaller::agent,
         {"remote.presence.update", "remote.decide", "remote.grant.issue", "remote.directive.issue",
          "remote.pair.start", "remote.pair.complete", "remote.pair.confirm"}},
    };
    return table;
}

// The loops over callers walk this array and look each kind up with at(), which throws for a kind
// without a row in permitted_names(). A new caller kind needs an entry in both places.
const RemoteCaller kCallers[] = {RemoteCaller::relay, RemoteCaller::hook, RemoteCaller::mcp, RemoteCaller::cli,
                                 RemoteCaller::agent};

// Converts through JSON text, the inverse of name_of, so a test can name an operation exactly as
// the permission table spells it.
RemoteOp op_named(std::string_view name) {
    return ct::records::from_value<RemoteOp>(Json(ct::base::json::text(name))).value();
}

RemotePeer peer_of(RemoteCaller kind) { return RemotePeer{kCallerRuntimeBudgetSeconds, 0, kind == RemoteCaller::relay ? 0u : 4242u, kind}; }

// The empty object is the harmless default for params. Tests that want the operation itself to
// fail pass an array instead, which the presence update answers with "invalid_json".
RemoteRequest request_of(RemoteOp op, Json params = Json::object()) {
    RemoteRequest request;
    request.op = op;
    request.params = ct::base::json::JsonBox(std::move(params));
    request.extra = ct::base::json::JsonBox(Json::object());
    return request;
}

// A dispatcher that counts its calls and answers `{}`.
struct CountingDispatcher {
    // The count is shared rather than held by value because the dispatcher is handed over and
    // moved into the entry; the test still reads the same number through its own pointer
    // afterwards.
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    RemoteDispatcher dispatcher() const {
        // The captured pointer lives in the closure, not in the coroutine's frame, and the
        // awaitable does not start until it is awaited. The dispatcher object therefore has to
        // outlive the awaitable it returns.
        return [calls = calls](RemoteRequest, std::shared_ptr<RemoteRuntime>, RemotePeer) -> asio::awaitable<RemoteAnswer> {
            ++*calls;
            co_return RemoteAnswer::success(Json::object());
        };
    }
};

// The answer as its reply text.
std::string reply_of(const RemoteAnswer& answer) {
    // Replies are compared byte for byte, so the expected texts must list members in alphabetical
    // order: error, id, ok, result, and inside an error the details sorted among code and message.
    // "[unwritable]" equals none of them, so a reply that cannot be built shows up as a plain
    // mismatch.
    auto reply = finish_remote_reply(answer);
    if (!reply)
        return "[unwritable]";
    return ct::base::json::to_std(ct::base::json::write_compact(*reply));
}

// Success is folded into the text "ok" so that one string comparison covers both outcomes and a
// mismatch prints the code that came back.
std::string code_of(const RemoteAnswer& answer) { return answer.ok ? "ok" : answer.code; }

// Runs the entry coroutine to its end and returns its answer. Without a dispatcher argument the
// production one runs, timer tick and all; passing a counting one isolates the steps that come
// before dispatch.
RemoteAnswer enter(RemoteRequest request, std::shared_ptr<RemoteRuntime> runtime, RemoteCaller caller,
                   RemoteDispatcher dispatch = dispatch_remote_op) {
    return ct::test::run_task(enter_remote_request(std::move(request), std::move(runtime), peer_of(caller),
                                                   std::move(dispatch)));
}

// The fields of each "ipc_rejected" entry: remote_op, reason, ok.
std::vector<std::string> rejections(RemoteRuntime& runtime) {
    std::vector<std::string> out;
    // The list covers the whole chain of this runtime, so it grows through a test; callers compare
    // all of it, its last element or its growth. An absent field reads as "?" and an absent ok as
    // true, so an incomplete entry cannot match an expected text such as "remote.status forbidden
    // false".
    for (const Json& entry : ct::test::real_audit_entries(runtime, "ipc_rejected")) {
        EXPECT_EQ(entry.at("account_id"), "acct-1");
        out.push_back(ct::base::json::to_std(entry.value("remote_op", ct::base::json::String("?"))) + " " +
                      ct::base::json::to_std(entry.value("reason", ct::base::json::String("?"))) + " " +
                      (entry.value("ok", true) ? "true" : "false"));
    }
    return out;
}

void poison(RemoteRuntime& runtime) {
    try {
        // The guard has to be declared inside the try block: the exception then unwinds through
        // its destructor while the lock is held, which is what leaves the state poisoned.
        // Releasing it normally before the throw would leave the state usable.
        auto guard = runtime.lock_remote_state();
        // A failed ASSERT returns from this helper only, not from the test that called it, and it
        // compiles only because the helper returns void.
        ASSERT_TRUE(guard.ok());
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
}

// The device is the one the fixture stores as this helper's own, and the state began 30 before the
// fixed time. With kEntryNow as sent_at the text holds "since":1799999970 and
// "sent_at":1800000000.
std::string presence_params(std::int64_t sent_at) {
    return R"({"device_id":"dev1","since":)" + std::to_string(kEntryNow - 30) + R"(,"sent_at":)" +
           std::to_string(sent_at) + R"(,"state":"present"})";
}

// The runtime slot and the helper's device id are process-wide, so they are set up before each
// test and cleared after it; otherwise a test that expects no installed runtime would depend on
// which test ran before it.
class RemoteEntry : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_remote_for_tests();
        store_helper_device_id("dev1");
    }
    void TearDown() override {
        reset_remote_for_tests();
        forget_helper_device_id_for_tests();
    }
    // Initialised while the fixture is constructed, so it exists before SetUp runs and is
    // destroyed after TearDown has emptied the slot. Each test gets a fresh fixture, hence its own
    // runtime. The doubled braces make a JSON object with one member, not an array of two strings.
    std::unique_ptr<ct::test::RealTestRuntime> real =
        ct::test::make_real_test_runtime(kEntryNow, Json{{"device_id", "dev1"}});
};

// Adds nothing to the fixture; the class name gives the dispatcher test a suite name of its own
// with the same set-up.
class RemoteDispatch : public RemoteEntry {};

TEST_F(RemoteEntry, TheTableListsEachCallersOperationsAndEveryOperationHasACaller) {
    std::set<std::string> covered;
    for (const RemoteCaller caller : kCallers) {
        std::vector<std::string> names;
        for (const RemoteOp op : allowed_remote_ops(caller))
            names.emplace_back(ct::records::enum_text(op));
        EXPECT_EQ(names, permitted_names().at(caller));
        covered.insert(names.begin(), names.end());
    }
    // The rows add up to 38 for 30 distinct operations. The extra eight are shared: status and
    // pending.list by mcp and cli, and decide, grant.issue, directive.issue and the three pairing
    // steps by cli and agent.
    EXPECT_EQ(allowed_remote_ops(RemoteCaller::relay).size(), 10u);
    EXPECT_EQ(allowed_remote_ops(RemoteCaller::hook).size(), 2u);
    EXPECT_EQ(allowed_remote_ops(RemoteCaller::mcp).size(), 4u);
    EXPECT_EQ(allowed_remote_ops(RemoteCaller::cli).size(), 15u);
    EXPECT_EQ(allowed_remote_ops(RemoteCaller::agent).size(), 7u);
    std::set<std::string> every;
    for (const RemoteOp op : all_ops())
        every.insert(name_of(op));
    EXPECT_EQ(every.size(), 30u);
    // Equality in both directions: an operation that no caller may use would be missing from
    // covered, and a name in the table that is no operation would be missing from every.
    EXPECT_EQ(covered, every);
}

// Every caller and every operation once, with a runtime: a refused pair is "forbidden" with
// one entry in the chain; a permitted one reaches the dispatcher; the roads beside it answer
// by themselves and record nothing.
TEST_F(RemoteEntry, EveryCallerAgainstEveryOperation) {
    // For these five the loop checks only that the dispatcher was not called; their answers have a
    // test of their own. They add nothing to the expected entries, so the comparison after the
    // loop also proves that they recorded nothing.
    const std::set<std::string> side_roads{"remote.account.recover", "remote.relay.config_presence",
                                           "remote.relay.control.poll", "remote.relay.control.complete",
                                           "remote.relay.control.sign"};
    // Filled in the same order as the requests are made, because the chain is read back in order.
    // Outside the side roads there are 5 callers times 25 operations, 125 pairs; 33 of them are
    // permitted, which leaves 92 entries.
    std::vector<std::string> expected_entries;
    for (const RemoteCaller caller : kCallers) {
        const auto& permitted = permitted_names().at(caller);
        for (const RemoteOp op : all_ops()) {
            const std::string name = name_of(op);
            SCOPED_TRACE(name + " by caller " + std::to_string(static_cast<int>(caller)));
            CountingDispatcher counting;
            const RemoteAnswer answer = enter(request_of(op), real->runtime, caller, counting.dispatcher());
            const bool allowed = std::find(permitted.begin(), permitted.end(), name) != permitted.end();
            if (side_roads.count(name)) {
                EXPECT_EQ(*counting.calls, 0);
                continue;
            }
            if (allowed) {
                EXPECT_EQ(reply_of(answer), R"({"ok":true,"result":{}})");
                EXPECT_EQ(*counting.calls, 1);
            } else {
                EXPECT_EQ(reply_of(answer), R"({"error":{"code":"forbidden","message":"forbidden"},"ok":false})");
                EXPECT_EQ(*counting.calls, 0);
                expected_entries.push_back(name + " forbidden false");
            }
        }
    }
    // Comparing the whole list, rather than looking for entries in it, also catches a permitted
    // request that left an entry and a refusal recorded twice.
    EXPECT_EQ(rejections(*real->runtime), expected_entries);

    // The pairs the permission rules are known by.
    const auto forbidden_for = [&](RemoteCaller caller, const char* name) {
        CountingDispatcher counting;
        return code_of(enter(request_of(op_named(name)), real->runtime, caller, counting.dispatcher())) == "forbidden";
    };
    EXPECT_TRUE(forbidden_for(RemoteCaller::hook, "remote.status"));
    EXPECT_FALSE(forbidden_for(RemoteCaller::mcp, "remote.status"));
    EXPECT_TRUE(forbidden_for(RemoteCaller::mcp, "remote.decide"));
    EXPECT_FALSE(forbidden_for(RemoteCaller::agent, "remote.decide"));
    EXPECT_TRUE(forbidden_for(RemoteCaller::agent, "remote.status"));
    const auto last = rejections(*real->runtime);
    // Three of the five calls above are refused: status by the hook, decide by mcp and status by
    // the agent. The chain therefore grows from 92 entries to 95, and the agent's refusal is the
    // last.
    EXPECT_EQ(last.size(), expected_entries.size() + 3);
    EXPECT_EQ(last.back(), "remote.status forbidden false");
}

TEST_F(RemoteEntry, TheRoadsBesideTheDispatcherNeedNoRuntimeAndRecordNothing) {
    ct::test::StagedRoot root;
    root.use_as_corsanth_root();
    // Asked for only after the staged root is in force, since the directory around this path is
    // removed and rebuilt below.
    const auto config = ct::base::paths::relay_client_config();
    for (const bool with_runtime : {false, true}) {
        SCOPED_TRACE(with_runtime ? "with a runtime" : "without a runtime");
        const std::shared_ptr<RemoteRuntime> runtime = with_runtime ? real->runtime : nullptr;
        const auto side = [&](RemoteCaller caller, const char* name, Json params = Json::object()) {
            CountingDispatcher counting;
            const RemoteAnswer answer =
                enter(request_of(op_named(name), std::move(params)), runtime, caller, counting.dispatcher());
            EXPECT_EQ(*counting.calls, 0);
            return reply_of(answer);
        };
        // The second turn would otherwise find the configuration written by the first, and the
        // check for "exists":false would fail.
        std::filesystem::remove_all(config.parent_path());
        EXPECT_EQ(side(RemoteCaller::relay, "remote.relay.config_presence"), R"({"ok":true,"result":{"exists":false}})");
        std::filesystem::create_directories(config.parent_path());
        ct::test::write_text(config, "relay_url = \"https://relay.example\"\n", 0640);
        EXPECT_EQ(side(RemoteCaller::relay, "remote.relay.config_presence"), R"({"ok":true,"result":{"exists":true}})");
        // The configuration exists at this point, so the refusal comes from the unexpected member
        // alone: this operation takes no params.
        EXPECT_EQ(side(RemoteCaller::relay, "remote.relay.config_presence", Json::parse(R"({"x":1})")),
                  R"({"error":{"code":"invalid_params","message":"invalid_params"},"ok":false})");
        for (const RemoteCaller caller : {RemoteCaller::hook, RemoteCaller::mcp, RemoteCaller::cli, RemoteCaller::agent}) {
            EXPECT_EQ(side(caller, "remote.relay.config_presence"),
                      R"({"error":{"code":"forbidden","message":"forbidden"},"ok":false})");
            for (const char* control :
                 {"remote.relay.control.poll", "remote.relay.control.complete", "remote.relay.control.sign"})
                EXPECT_EQ(side(caller, control), R"({"error":{"code":"forbidden","message":"forbidden"},"ok":false})");
        }
        // The relay job queue reads the relay client's params itself: {} is none of its records.
        for (const char* control :
             {"remote.relay.control.poll", "remote.relay.control.complete", "remote.relay.control.sign"})
            EXPECT_EQ(side(RemoteCaller::relay, control),
                      R"({"error":{"code":"invalid_json","message":"invalid_json"},"ok":false})");
        // A wait of zero makes the poll answer at once. With no job queued the request is null,
        // which is a success and not an error.
        EXPECT_EQ(side(RemoteCaller::relay, "remote.relay.control.poll", Json::parse(R"({"max_wait_ms":0})")),
                  R"({"ok":true,"result":{"request":null}})");
        // Callers without permission for account recovery, such as the hook, get
        // "remote_unavailable" as well and not "forbidden": on this road the answer does not
        // depend on the caller.
        for (const RemoteCaller caller : kCallers)
            EXPECT_EQ(side(caller, "remote.account.recover"),
                      R"({"error":{"code":"remote_unavailable","message":"remote_unavailable"},"ok":false})");
    }
    // The second turn ran with the real runtime and included many "forbidden" answers, yet its
    // chain is empty. Refusals on these roads are not audited, unlike those made by the permission
    // check before dispatch.
    EXPECT_TRUE(rejections(*real->runtime).empty());
}

TEST_F(RemoteEntry, WithoutARuntimeTheTableDecidesAndNothingIsRecorded) {
    for (const RemoteCaller caller : kCallers) {
        const auto& permitted = permitted_names().at(caller);
        for (const RemoteOp op : all_ops()) {
            const std::string name = name_of(op);
            // The skipped operations are answered without the permission table deciding between
            // these two codes, so the rule below would not hold for them.
            if (op == RemoteOp::account_recover || served_before_dispatch(op))
                continue;
            CountingDispatcher counting;
            const RemoteAnswer answer = enter(request_of(op), nullptr, caller, counting.dispatcher());
            const bool allowed = std::find(permitted.begin(), permitted.end(), name) != permitted.end();
            // The permission check comes before the check for a runtime: a caller that may not use
            // an operation is told "forbidden" and does not learn that the runtime is absent.
            EXPECT_EQ(code_of(answer), allowed ? "remote_unavailable" : "forbidden") << name;
            EXPECT_EQ(answer.message, answer.code);
            EXPECT_EQ(*counting.calls, 0);
        }
    }
    EXPECT_EQ(code_of(enter(request_of(RemoteOp::grant_list), nullptr, RemoteCaller::cli)), "remote_unavailable");
    EXPECT_EQ(code_of(enter(request_of(RemoteOp::decide), nullptr, RemoteCaller::mcp)), "forbidden");
    // The bootstrap pairing needs the service's start-up state, which this process has none of.
    EXPECT_EQ(code_of(enter(request_of(RemoteOp::pair_start), nullptr, RemoteCaller::agent)), "remote_unavailable");
    EXPECT_EQ(code_of(enter(request_of(RemoteOp::pair_start), nullptr, RemoteCaller::hook)), "forbidden");
    EXPECT_TRUE(rejections(*real->runtime).empty());
}

TEST_F(RemoteEntry, TheLocalFormChecksItsCallerAndItsLineFirst) {
    const auto local = [](std::optional<RemoteRequest> request, std::optional<std::uint64_t> id,
                          std::optional<RemotePeer> peer) {
        // This form is given no runtime and takes the installed one from the process-wide slot, so
        // the same call answers differently before and after the installation below. The id is
        // echoed when there is one and left out of the reply when there is none.
        return ct::base::json::to_std(ct::base::json::write_compact(
            ct::test::run_task(run_local_remote_request(std::move(request), id, peer))));
    };
    const RemotePeer cli = peer_of(RemoteCaller::cli);
    // No runtime installed.
    EXPECT_EQ(local(request_of(RemoteOp::grant_list), 3, cli),
              R"({"error":{"code":"remote_unavailable","message":"remote_unavailable"},"id":3,"ok":false})");
    // Here the configuration check also needs an installed runtime, although enter_remote_request
    // answers the same operation without one.
    EXPECT_EQ(local(request_of(RemoteOp::relay_config_presence), std::nullopt, peer_of(RemoteCaller::relay)),
              R"({"error":{"code":"remote_unavailable","message":"remote_unavailable"},"ok":false})");
    EXPECT_EQ(local(std::nullopt, 9, cli),
              R"({"error":{"code":"invalid_remote_op","message":"invalid_remote_op"},"id":9,"ok":false})");
    // Both the request and the peer are missing, and the answer is "forbidden", so the caller is
    // checked before the line. The case above shows that a line without a request is in turn
    // reported before the absent runtime.
    EXPECT_EQ(local(std::nullopt, 9, std::nullopt),
              R"({"error":{"code":"forbidden","message":"forbidden"},"id":9,"ok":false})");
    EXPECT_EQ(local(request_of(RemoteOp::grant_list), std::nullopt, std::nullopt),
              R"({"error":{"code":"forbidden","message":"forbidden"},"ok":false})");

    ct::test::RemoteInstalled installed({real->runtime, nullptr, nullptr, nullptr});
    EXPECT_EQ(local(request_of(RemoteOp::status), 4, peer_of(RemoteCaller::hook)),
              R"({"error":{"code":"forbidden","message":"forbidden"},"id":4,"ok":false})");
    EXPECT_EQ(local(request_of(RemoteOp::relay_control_poll), 5, cli),
              R"({"error":{"code":"forbidden","message":"forbidden"},"id":5,"ok":false})");
    // The relay client passes the permission check and reaches the job queue, which refuses the
    // empty params; the other caller above was stopped earlier.
    EXPECT_EQ(local(request_of(RemoteOp::relay_control_poll), 5, peer_of(RemoteCaller::relay)),
              R"({"error":{"code":"invalid_json","message":"invalid_json"},"id":5,"ok":false})");
    // Here account recovery is an operation like the others, audited when it fails; without
    // the service's start-up state it cannot run.
    EXPECT_EQ(local(request_of(RemoteOp::account_recover), 6, cli),
              R"({"error":{"code":"remote_unavailable","message":"remote_unavailable"},"id":6,"ok":false})");
    Json params = Json::parse(presence_params(kEntryNow));
    EXPECT_EQ(local(request_of(RemoteOp::presence_update, params), 7, peer_of(RemoteCaller::agent)),
              R"({"id":7,"ok":true,"result":{}})");
    // Of the requests made since the installation only two left entries. The relay control calls,
    // refused or not, and the accepted presence update left none.
    EXPECT_EQ(rejections(*real->runtime),
              (std::vector<std::string>{"remote.status forbidden false",
                                        "remote.account.recover remote_unavailable false"}));
}

TEST_F(RemoteEntry, AFailedOperationIsRecordedWithItsCodeOrAnsweredAuditUnavailable) {
    const auto presence = [&](Json params) {
        return enter(request_of(RemoteOp::presence_update, std::move(params)), real->runtime, RemoteCaller::agent);
    };
    EXPECT_EQ(reply_of(presence(Json::array())),
              R"({"error":{"code":"invalid_json","message":"invalid_json"},"ok":false})");
    EXPECT_EQ(rejections(*real->runtime), std::vector<std::string>{"remote.presence.update invalid_json false"});
    // What the operation says passes unchanged, its message among it.
    const RemoteDispatcher telling = [](RemoteRequest, std::shared_ptr<RemoteRuntime>,
                                        RemotePeer) -> asio::awaitable<RemoteAnswer> {
        co_return RemoteAnswer::failure("expired", "the approval expired", Json::parse(R"({"approval_id":"a1"})"));
    };
    // The detail object given to failure() is merged into the error beside code and message, not
    // nested under a key of its own.
    EXPECT_EQ(reply_of(enter(request_of(RemoteOp::decide), real->runtime, RemoteCaller::cli, telling)),
              R"({"error":{"approval_id":"a1","code":"expired","message":"the approval expired"},"ok":false})");
    EXPECT_EQ(rejections(*real->runtime).back(), "remote.decide expired false");

    // The audit entry cannot be written.
    ct::test::refuse_real_audit_appends(*real->runtime);
    // The same request was answered "invalid_json" above. Once its entry cannot be written the
    // operation's own code is replaced, so a caller never sees a failure code that the chain does
    // not hold.
    EXPECT_EQ(reply_of(presence(Json::array())),
              R"({"error":{"code":"audit_unavailable","message":"audit_unavailable"},"ok":false})");
    EXPECT_EQ(code_of(enter(request_of(RemoteOp::decide), real->runtime, RemoteCaller::cli, telling)),
              "audit_unavailable");
    // A refusal is answered "forbidden" whether or not its entry could be written.
    EXPECT_EQ(code_of(enter(request_of(RemoteOp::status), real->runtime, RemoteCaller::hook)), "forbidden");
}

TEST_F(RemoteEntry, AReplacedRuntimeIsRefusedBeforeThePermissionCheck) {
    CountingDispatcher counting;
    ASSERT_TRUE(real->runtime->mark_identity_changed());
    // The hook may not ask for status, so the permission check alone would have answered
    // "forbidden". Getting the identity code instead shows which check runs first.
    EXPECT_EQ(code_of(enter(request_of(RemoteOp::status), real->runtime, RemoteCaller::hook, counting.dispatcher())),
              "remote_identity_changed");
    EXPECT_EQ(code_of(enter(request_of(RemoteOp::status), real->runtime, RemoteCaller::cli, counting.dispatcher())),
              "remote_identity_changed");
    EXPECT_EQ(*counting.calls, 0);
    real->runtime->clear_identity_changed();
    // Neither request left an entry, so this answer is not audited, even for the permitted caller.
    EXPECT_TRUE(rejections(*real->runtime).empty());
}

TEST_F(RemoteEntry, APoisonedStateDoesNotStopTheRequestAndRecordsNothing) {
    poison(*real->runtime);
    CountingDispatcher counting;
    EXPECT_EQ(code_of(enter(request_of(RemoteOp::status), real->runtime, RemoteCaller::hook, counting.dispatcher())),
              "forbidden");
    // The entry itself gets past the poisoned state, and the counting dispatcher never takes the
    // lock, so the permitted request succeeds. The count stays at one because the hook's request
    // was stopped before it.
    EXPECT_EQ(code_of(enter(request_of(RemoteOp::status), real->runtime, RemoteCaller::cli, counting.dispatcher())),
              "ok");
    EXPECT_EQ(*counting.calls, 1);
    // The production dispatcher's timer tick meets the poisoned lock; its code is the answer,
    // since the failure's entry cannot be recorded either.
    EXPECT_EQ(code_of(enter(request_of(RemoteOp::presence_update, Json::array()), real->runtime, RemoteCaller::agent)),
              "state_unavailable");
}

TEST_F(RemoteDispatch, TheFirstStepsAndTheAnswers) {
    // A failing timer tick answers before the params are read.
    auto memory = ct::test::make_test_runtime(kEntryNow);
    // The array params would give "invalid_json" if they were read, so "state_unavailable" can
    // only come from the tick. The in-memory store is used because its timers can be made to fail
    // while its audit still accepts entries.
    memory.store->fail_timers = true;
    EXPECT_EQ(code_of(enter(request_of(RemoteOp::presence_update, Json::array()), memory.runtime, RemoteCaller::agent)),
              "state_unavailable");
    // This has to stop the test when it fails, since back() on an empty container is undefined.
    ASSERT_FALSE(memory.store->audit.empty());
    EXPECT_EQ(memory.store->audit.back().op, "ipc_rejected");
    EXPECT_EQ(memory.store->audit.back().fields.value("reason", Json()), "state_unavailable");

    // The roads served before the dispatcher are refused there, even for the relay client.
    for (const RemoteOp op : all_ops()) {
        if (!served_before_dispatch(op))
            continue;
        // Calls the dispatcher directly, bypassing the entry that would have answered these
        // operations. The params are an array, so reading them first would show up as a different
        // code.
        const RemoteAnswer answer = ct::test::run_task(
            dispatch_remote_op(request_of(op, Json::array()), real->runtime, peer_of(RemoteCaller::relay)));
        EXPECT_EQ(reply_of(answer), R"({"error":{"code":"forbidden","message":"forbidden"},"ok":false})");
    }
    // Nothing to report is `{}`.
    const RemoteAnswer taken = ct::test::run_task(dispatch_remote_op(
        request_of(RemoteOp::presence_update, Json::parse(presence_params(kEntryNow))), real->runtime,
        peer_of(RemoteCaller::agent)));
    EXPECT_EQ(reply_of(taken), R"({"ok":true,"result":{}})");
    // The presence update goes on as before: a stale one is refused by its own rule.
    const RemoteAnswer stale = ct::test::run_task(dispatch_remote_op(
        request_of(RemoteOp::presence_update, Json::parse(presence_params(kEntryNow))), real->runtime,
        peer_of(RemoteCaller::agent)));
    // The same update was accepted just before, so this one's sent_at equals the one already held.
    // An equal time counts as stale, not just an earlier one.
    EXPECT_EQ(code_of(stale), "stale_presence_hint");
    // The accepted update is still in place after the refusal. The default of 0 makes a missing
    // record fail the comparison instead of throwing.
    EXPECT_EQ(ct::test::run_task(read_local_presence(real->runtime)).value("received_at", std::int64_t{0}), kEntryNow);

    // Every operation not built in this helper.
    for (const RemoteOp op : all_ops()) {
        // After both sets are skipped one operation remains, account recovery: 30 less 25 less 4.
        if (built_in_dispatch(op) || served_before_dispatch(op))
            continue;
        const RemoteAnswer answer =
            ct::test::run_task(dispatch_remote_op(request_of(op), real->runtime, peer_of(RemoteCaller::cli)));
        EXPECT_EQ(reply_of(answer),
                  R"({"error":{"code":"remote_unavailable","message":"remote_unavailable"},"ok":false})")
            << name_of(op);
    }
}

TEST(FindByJti, TheFirstEqualJtiInOrderAndTheSearchGoesOnFromThere) {
    // Each n equals the item's own index, so the expected lists below read as positions in this
    // array.
    const Json items = Json::parse(R"([{"jti":"a","n":0},{"n":1},{"jti":"b","n":2},{"jti":"a","n":3},
                                       {"jti":null,"n":4},{"jti":1,"n":5},{"jti":{"x":[1]},"n":6}])");
    struct Case {
        const char* probe;
        std::vector<int> found;  // every match, in order, each search going on from the last
    } cases[] = {
        {R"({"jti":"a"})", {0, 3}},
        {R"({"jti":"b","other":1})", {2}},
        {R"({"jti":"c"})", {}},
        {R"({})", {1, 4}},               // a missing member reads as null
        {R"({"jti":null})", {1, 4}},
        {R"({"jti":1.0})", {5}},        // JSON number equality
        {R"({"jti":{"x":[1]}})", {6}},
        {R"("not an object")", {1, 4}},  // no member at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.probe);
        const Json probe = Json::parse(c.probe);
        std::vector<int> found;
        std::size_t from = 0;
        // The search takes from by reference and moves it past each match, which is what ends this
        // loop. For "a" it finds item 0 and leaves from at 1, finds item 3 and leaves it at 4,
        // then finds nothing and leaves it at 7.
        while (const Json* item = find_by_jti(items, probe, from))
            found.push_back(item->at("n").get<int>());
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(from, items.size());
    }
    std::size_t from = 0;
    // An items value that is not an array is treated as having nothing to find, the same as an
    // empty array.
    EXPECT_EQ(find_by_jti(Json::object(), Json::parse(R"({"jti":"a"})"), from), nullptr);
    EXPECT_EQ(find_by_jti(Json::array(), Json::parse(R"({"jti":"a"})"), from), nullptr);
    from = 1;
    // Starting at 1 skips the first "a", so the match is item 3. The result is dereferenced
    // without a check because the loop above has already shown that this item is found.
    EXPECT_EQ(find_by_jti(items, Json::parse(R"({"jti":"a"})"), from)->at("n"), 3);
}

}  // namespace
}  // namespace ct::remote

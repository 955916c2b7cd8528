// The session gateway's approvals over the real approval pipeline: a session registered with a
// real runtime and approvals database (the helper's own production object and live-session
// table), its gateway on 127.0.0.1 with curl as the client and the test kit's TLS stub as the
// upstream, and a paired test device that allows or denies the approvals the forwards start.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ct-base/time.hpp"
#include "ct-helper/session_registration.hpp"
#include "ct-proxy/gateway_kit.hpp"
#include "ct-remote/approvals/decide.hpp"
#include "ct-remote/engine_fixture.hpp"
#include "ct-remote/approvals/gateway_approval.hpp"
#include "ct-remote/startup/runtime_engine.hpp"
#include "ct-remote/scripted_inspector.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "support/process.hpp"

namespace ct::helper {
namespace {

using namespace std::chrono_literals;
using ct::base::json::Json;
using ct::remote::store::testing::code_of;
using ct::remote::store::testing::json_of;
using ct::remote::store::testing::kAgentPid;
using ct::remote::store::testing::kAgentUid;
using ct::test::run_task;

// The error text of a refused answer, "ok" for an answer.
std::string text_of(const proxy::ApprovalAnswer& answer) { return answer ? "ok" : answer.error().message; }

// Builds the whole path from session to device for each test. The base class supplies the clock,
// the store and the pairing helpers; this class adds a registered session `first` and the means to
// ask as that session and to answer as the phone. The default member initialisers run before the
// constructor body, so `sessions` exists when it is passed to build_runtime.
class GatewayApprovalPath : public ct::remote::store::testing::EngineTest {
  protected:
    GatewayApprovalPath() {
        // The gateway keeps its own time: an approval's expiry must lie ahead of it too.
        clock->now = ct::base::unix_now_secs();
        build_runtime({}, sessions);
        // A borrowed pointer: pair returns a reference to a device that the fixture base keeps.
        phone = &pair("dev-phone");
        // A session's registration lives as long as an unlock.
        EXPECT_EQ(code_of(ct::remote::store::put_setting_u64(store(), "unlock_ttl", 3600, "test", clock->now)), "ok");
        // The lock is a local and ends with the constructor, before SetUp registers a session
        // against the same runtime.
        auto state = runtime->lock_remote_state();
        EXPECT_TRUE(state.ok());
        // The relay reached: a wait lasts until the device answers or its time is up.
        state->maps().relay_connected = true;
    }

    void SetUp() override {
        // The registration inputs name no runtime, so the runtime has to be installed before the
        // first session is registered.
        installed.emplace(remote::InstalledRemote{runtime, engine, sessions, nullptr});
        first = register_session("s-1", kAgentPid);
    }

    // Runs while the kit, the runtime and the sessions still exist; they are destroyed later, with
    // the fixture object.
    void TearDown() override {
        for (auto& gateway : gateways)
            proxy::shutdown_gateway(*gateway);
    }

    // A session of the agent `pid` over the kit's vault, registered as the local session host
    // does it; its live record (the gateway's approval service) and its gateway kept.
    std::shared_ptr<LiveSession> register_session(const std::string& id, std::uint32_t pid) {
        // The scripted inspector is told about the pid before registration, so no real process
        // with that number is needed.
        inspector->run(pid, kAgentUid);
        auto cell = std::make_shared<ClientContextCell>();
        cell->context.session = id;
        cell->context.client = "codex";
        cell->context.cwd = "/home/o/p";
        RegistrationInputs inputs{cell,
                                  kit.vault,
                                  nullptr,
                                  remote::RemoteCallerInfo{remote::kCallerRuntimeBudgetSeconds, kAgentUid, pid,
                                                           remote::RemoteCaller::mcp},
                                  kit.gateway,
                                  std::nullopt,
                                  nullptr};
        auto registered = run_task(register_remote_session(std::move(inputs)));
        // There are two ways to get no session: an error, or a success with an empty optional.
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // here and null is returned; callers have to check for it.
        EXPECT_TRUE(registered.ok() && registered->has_value()) << code_of(registered);
        if (!registered.ok() || !registered->has_value())
            return nullptr;
        // Kept in order of registration, so the front entry belongs to session s-1.
        gateways.push_back((*registered)->gateway);
        return (*registered)->live;
    }

    static proxy::GatewayApprovalRequest forward(std::string path = "/v1/items", std::string body = "") {
        proxy::GatewayApprovalRequest request;
        request.type = "api";
        request.name = "key";
        // The body decides the method: an empty one gives GET, {"n":1} gives POST. This has to be
        // read before the body is moved into the request below.
        request.method = body.empty() ? "GET" : "POST";
        request.url = "https://" + std::string(ct::proxy_test::kEchoHost) + path;
        request.headers = {{"accept", "application/json"}};
        request.purpose = "sync the items";
        request.body = std::move(body);
        return request;
    }

    // A default argument cannot name the member `first`, so null stands for it. run_task finishes
    // the coroutine before returning, which keeps the referenced request alive long enough.
    proxy::ApprovalAnswer ask(const proxy::GatewayApprovalRequest& request, LiveSession* session = nullptr) {
        return run_task((session ? session : first.get())->request_approval(request));
    }
    // Goes through `first` alone, so it suits approvals that this session asked for.
    proxy::ApprovalAnswer wait(const std::string& id, std::chrono::milliseconds limit) {
        return run_task(first->wait_approval(id, limit));
    }
    // The pending approval id of an answer (empty when there is none).
    static std::string id_of(const proxy::ApprovalAnswer& answer) {
        if (!answer)
            return "";
        return std::string(ct::base::json::text_member(answer->get(), "approval_id").value_or(""));
    }
    // An error gets a prefix that no status carries, so a refused answer cannot pass for a pending
    // or allowed one, and the message shows up in the failed comparison.
    static std::string status_of(const proxy::ApprovalAnswer& answer) {
        if (!answer)
            return "(error) " + answer.error().message;
        return std::string(ct::base::json::text_member(answer->get(), "status").value_or(""));
    }

    // Reads the request back from the database instead of trusting the answer, and returns a copy,
    // so nothing refers to the state once the lock is released at the end.
    ct::records::ApprovalRequest stored_request(const std::string& id) {
        auto state = runtime->lock_remote_state();
        EXPECT_TRUE(state.ok());
        auto row = state->store().load_pending_approval(id);
        EXPECT_TRUE(row.ok()) << code_of(row);
        return ct::records::from_value<ct::records::ApprovalRequest>(*row->approval_request).value();
    }
    Json stored_canonical(const std::string& id) {
        auto state = runtime->lock_remote_state();
        EXPECT_TRUE(state.ok());
        auto row = state->store().load_pending_approval(id);
        EXPECT_TRUE(row.ok()) << code_of(row);
        return *row->operation.canonical;
    }

    // The paired device answers the stored request of `id`, as its decision arriving would.
    void decide(const std::string& id, ct::records::Decision answer) {
        // stored_request takes the state lock itself and gives it back on return, so it has to be
        // called before the lock below is taken.
        const auto request = stored_request(id);
        auto state = runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        // A failed ASSERT leaves this helper only; the calling test carries on and would then fail
        // on the state it expected.
        ASSERT_EQ(code_of(remote::apply_remote_decision(*runtime, *state, phone->record(),
                                                         decision_for(*phone, request, answer), clock->now,
                                                         clock->now)),
                  "ok");
    }

    // The order of these three matters: `sessions` is built from the inspector and `engine` from
    // `sessions`, and members are initialised in the order of their declaration.
    std::shared_ptr<ct::test::ScriptedInspector> inspector = std::make_shared<ct::test::ScriptedInspector>();
    std::shared_ptr<remote::HelperProduction> sessions = remote::make_helper_production(inspector, clock);
    std::shared_ptr<remote::RuntimeEngine> engine = std::make_shared<remote::RuntimeEngine>(sessions);
    ct::test::PairingTestDevice* phone = nullptr;
    ct::proxy_test::GatewayKit kit;
    std::optional<ct::test::RemoteInstalled> installed;
    std::vector<std::shared_ptr<proxy::Gateway>> gateways;
    std::shared_ptr<LiveSession> first;
};

// Follows the key that decides whether two forwards are the same request. One GET asked twice
// leaves one row; two POSTs to the same address add one row each, which makes three.
TEST_F(GatewayApprovalPath, TwoIdenticalForwardsShareOneApprovalAndAnotherBodyIsAnotherKey) {
    const auto asked = ask(forward());
    ASSERT_EQ(status_of(asked), "approval_pending") << text_of(asked);
    const std::string id = id_of(asked);
    ASSERT_FALSE(id.empty());
    // The second is the first one's current state, looked at without waiting.
    const auto again = ask(forward());
    // The status tells a new approval from a known one: the forward that creates it gets
    // approval_pending, a repeat gets still_pending with the same id.
    EXPECT_EQ(status_of(again), "still_pending");
    EXPECT_EQ(id_of(again), id);
    EXPECT_EQ(row_count(), 1);
    // Answered from the table: the stored request was not asked for again.
    EXPECT_EQ(stored_request(id).merged_count, 1u);

    // Both bodies are 7 bytes long, so their digest is the only thing that separates these two
    // requests.
    const auto posted = ask(forward("/v1/items", R"({"n":1})"));
    const auto other_body = ask(forward("/v1/items", R"({"n":2})"));
    ASSERT_EQ(status_of(posted), "approval_pending") << text_of(posted);
    ASSERT_EQ(status_of(other_body), "approval_pending") << text_of(other_body);
    EXPECT_NE(id_of(posted), id);
    EXPECT_NE(id_of(other_body), id_of(posted));
    EXPECT_EQ(row_count(), 3);
    // The body is bound by its digest alone.
    const Json canonical = stored_canonical(id_of(posted));
    // A digest within a digest: the inner one is taken of the body, placed in a small JSON text
    // with the length 7, and that text is hashed again. Hashing the body directly would not give
    // this value.
    EXPECT_EQ(canonical["body_sha256"],
              ct::records::sha256_hex(R"({"bytes":7,"sha256":")" + ct::records::sha256_hex(R"({"n":1})") + R"("})"))
        << canonical;
}

TEST_F(GatewayApprovalPath, AForwardWithoutPurposeIsPresentedWithTheGatewaysPurpose) {
    auto request = forward();
    request.purpose.reset();
    const auto asked = ask(request);
    ASSERT_EQ(status_of(asked), "approval_pending") << text_of(asked);
    // The default purpose is written into the canonical operation that was stored, not just filled
    // in for display.
    EXPECT_EQ(stored_canonical(id_of(asked))["purpose"], "Use the credential through the session gateway");
    request.purpose = "sync the items";
    // Everything but the purpose is unchanged, so a new id can come only from that member.
    EXPECT_NE(id_of(ask(request)), id_of(asked)) << "the purpose is part of the key";
}

TEST_F(GatewayApprovalPath, EachSessionKeepsItsOwnTable) {
    const auto second = register_session("s-2", kAgentPid + 1);
    ASSERT_TRUE(second);
    const auto mine = ask(forward());
    // The same forward as the line before, asked through the other session; a table shared between
    // sessions would have returned the first id.
    const auto theirs = ask(forward(), second.get());
    ASSERT_EQ(status_of(mine), "approval_pending") << text_of(mine);
    ASSERT_EQ(status_of(theirs), "approval_pending") << text_of(theirs);
    EXPECT_NE(id_of(mine), id_of(theirs));
    EXPECT_EQ(stored_canonical(id_of(theirs))["session_id"], "s-2");
    // Each session's retry finds its own.
    EXPECT_EQ(id_of(ask(forward(), second.get())), id_of(theirs));
    EXPECT_EQ(id_of(ask(forward())), id_of(mine));
}

TEST_F(GatewayApprovalPath, AFullTableRefusesNewForwardsUntilAnEntryHasExpired) {
    // The table holds 128 forwards; each approval's creation looks over every pending one, so
    // the test fills a table of eight, through the same check.
    EXPECT_EQ(remote::kGatewayApprovalLimit, 128u);
    constexpr int kLimit = 8;
    // The limit is set for the whole process, so a value left behind would affect tests that run
    // later.
    remote::set_gateway_approval_limit_for_tests(kLimit);
    // Its destructor also runs when an ASSERT leaves the test early. Setting zero brings back the
    // production limit, as the end of this test shows.
    struct Restore {
        ~Restore() { remote::set_gateway_approval_limit_for_tests(0); }
    } restore;
    // A different path for each number gives each forward a key of its own.
    const auto item = [](int n) { return forward("/v1/items/" + std::to_string(n)); };

    const auto oldest = ask(item(0));
    ASSERT_EQ(status_of(oldest), "approval_pending") << text_of(oldest);
    const std::int64_t oldest_expiry = ct::base::json::find_member(oldest->get(), "expires_at")->get<std::int64_t>();
    // One second later, the entries that follow expire after the oldest, which lets the test
    // expire exactly one.
    ++clock->now;
    for (int n = 1; n < kLimit; ++n)
        ASSERT_EQ(status_of(ask(item(n))), "approval_pending") << n;
    // The oldest and numbers 1 to 7 fill the eight places, so number 8 is the first to be turned
    // away.
    EXPECT_EQ(text_of(ask(item(kLimit))), "Too many gateway approval requests");
    // A known forward is still answered from the full table.
    EXPECT_EQ(id_of(ask(item(5))), id_of(ask(item(5))));

    // An entry counts as expired as soon as the clock equals its expiry. The other seven still
    // have one second left.
    clock->now = oldest_expiry;
    // The forward refused before now takes the place that came free. The table is full again, so
    // number 9 is refused in turn.
    const auto admitted = ask(item(kLimit));
    EXPECT_EQ(status_of(admitted), "approval_pending") << text_of(admitted);
    EXPECT_EQ(text_of(ask(item(kLimit + 1))), "Too many gateway approval requests");
    // At the production size the same table has room.
    remote::set_gateway_approval_limit_for_tests(0);
    const auto roomier = ask(item(kLimit + 1));
    EXPECT_EQ(status_of(roomier), "approval_pending") << text_of(roomier);
}

TEST_F(GatewayApprovalPath, AWaitIsBoundedAndAZeroWaitAnswersAtOnce) {
    const auto asked = ask(forward());
    const std::string id = id_of(asked);
    ASSERT_FALSE(id.empty()) << text_of(asked);
    // Nobody has answered, so a limit of zero reports the current state and returns.
    const auto looked = wait(id, 0ms);
    EXPECT_EQ(status_of(looked), "still_pending");
    EXPECT_EQ(id_of(looked), id);

    struct Case {
        std::chrono::milliseconds asked;
        // The wait is held between 0 and 600000 ms: minus 5 ms becomes 0, and 15 minutes become
        // 600000.
        std::uint64_t wait_ms;
        // The budget is the time asked for in whole seconds, rounded down, plus 10. 1500 ms gives
        // 1 + 10 = 11 and 599999 ms gives 599 + 10 = 609. It is not capped with the wait: 15
        // minutes give 900 + 10 = 910.
        std::uint64_t budget_s;
    };
    const Case cases[] = {
        {0ms, 0, 10},
        {1500ms, 1500, 11},
        {std::chrono::minutes(15), 600000, 910},
        {599999ms, 599999, 609},
        {600000ms, 600000, 610},
        {-5ms, 0, 10},
        {std::chrono::milliseconds::max(), 600000,
         static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000) + 10},
    };
    // The largest possible duration is among the cases, so the seconds must be worked out without
    // overflowing: dividing first keeps the sum in range.
    for (const Case& c : cases) {
        const auto bounds = remote::gateway_wait_bounds(c.asked);
        EXPECT_EQ(bounds.wait_ms, c.wait_ms) << c.asked.count();
        EXPECT_EQ(bounds.budget_s, c.budget_s) << c.asked.count();
    }
}

TEST_F(GatewayApprovalPath, ADenialRemovesTheEntryAtTheFirstLookAndTheNextForwardAsksAgain) {
    const std::string id = id_of(ask(forward()));
    ASSERT_FALSE(id.empty());
    decide(id, ct::records::Decision::deny);
    // The decision is already stored, so the repeated forward brings back the denial under the old
    // id and drops the entry as it does so.
    const auto looked = ask(forward());
    EXPECT_EQ(status_of(looked), "approval_denied") << text_of(looked);
    EXPECT_EQ(id_of(looked), id);
    // With the entry gone, the identical forward starts a new approval instead of being answered
    // with the old denial for good.
    const auto next = ask(forward());
    EXPECT_EQ(status_of(next), "approval_pending") << text_of(next);
    EXPECT_FALSE(id_of(next).empty());
    EXPECT_NE(id_of(next), id);

    // A wait that sees the end forgets the entry too.
    decide(id_of(next), ct::records::Decision::deny);
    // Here wait_approval reports the denial, not a repeated forward; the new id below shows that
    // this path clears the entry as well.
    EXPECT_EQ(status_of(wait(id_of(next), 0ms)), "approval_denied");
    const auto third = ask(forward());
    EXPECT_NE(id_of(third), id_of(next));
    EXPECT_EQ(status_of(third), "approval_pending");
}

TEST_F(GatewayApprovalPath, AnAllowedForwardReachesTheGatewayWithoutItsAuthorisation) {
    const std::string id = id_of(ask(forward()));
    ASSERT_FALSE(id.empty());
    decide(id, ct::records::Decision::allow);
    // decide has applied the answer before it returns, so a wait of zero is enough to collect it.
    const auto allowed = wait(id, 0ms);
    ASSERT_TRUE(allowed.ok()) << text_of(allowed);
    EXPECT_EQ(status_of(allowed), "ok");
    // The caller learns that the status is ok and nothing else; the member that carried the
    // authorisation has been taken out.
    EXPECT_FALSE(allowed->get().contains("result")) << allowed->get();
    // Collecting the answer has used the approval up: its row is no longer waiting to be claimed.
    EXPECT_EQ(row_state(id), "executed");
}

TEST_F(GatewayApprovalPath, ThroughTheGatewayTheApprovedRequestIsForwardedOnce) {
    // The route is set before any request can arrive, so the upstream answer is ready when the
    // approved forward gets there.
    kit.stub.route("/v1/items", ct::test::StubAnswer{200, {{"Content-Type", "application/json"}}, R"({"items":[]})"});
    auto gateway = gateways.front();
    std::pair<std::string, std::string> opened;
    {
        auto result = kit.run([&, type = std::string("api"), name = std::string("key"),
                               purpose = std::optional<std::string>("sync the items")]() {
            return proxy::open_gateway(gateway, type, name, purpose);
        });
        ASSERT_TRUE(result.ok()) << result.error().message;
        opened = *result;
    }
    // Opening yields a pair: the token that the client presents to the gateway, and the base
    // address to which the upstream host and path are appended.
    const auto& [token, base] = opened;
    // The request does not return until the approval is decided, so curl runs as its own process
    // while the test plays the device. Its limit of 50 seconds lies below the 55 that the test
    // waits, so a stuck request ends with curl's own output. The -w option adds a line break and
    // the status code after the body.
    ct::test::ChildProcess curl({"/usr/bin/curl", "-s", "--max-time", "50", "-w", "\n%{http_code}", "-H",
                                 "Authorization: Bearer " + token, base + "/" + ct::proxy_test::kEchoHost + "/v1/items"},
                                ct::test::base_environment());
    // The gateway asks once, then waits within the call for the device.
    ASSERT_TRUE(ct::test::eventually([&] { return row_count() == 1; }, 30s));
    // The table holds a single row at this point, so the query needs no condition.
    const auto id = text("SELECT id FROM pending_approvals");
    ASSERT_TRUE(id);
    decide(*id, ct::records::Decision::allow);
    ASSERT_TRUE(curl.wait_for(55s));
    const std::string out = curl.standard_output();
    EXPECT_EQ(out, std::string(R"({"items":[]})") + "\n200");
    const auto requests = kit.stub.requests();
    // One upstream request in total: nothing was sent ahead of the approval, and nothing was
    // repeated after it.
    ASSERT_EQ(requests.size(), 1u);
    std::string authorization;
    // Header names are case-insensitive in HTTP, and the stub may record either spelling.
    for (const auto& [name, value] : requests[0].headers)
        if (name == "authorization" || name == "Authorization")
            authorization = value;
    // The client sent the gateway's token, yet the upstream receives the stored key: the gateway
    // has replaced the credential on the way.
    EXPECT_EQ(authorization, "Bearer " + std::string(ct::proxy_test::kGatewayKey));
    EXPECT_EQ(row_state(*id), "executed");
}

TEST_F(GatewayApprovalPath, APipelineRefusalIsAuditedWithoutAnApprovalId) {
    // A write needs a strong key; the only device left can approve quickly.
    exec("DELETE FROM devices WHERE id=?1", {ct::remote::store::SqlValue(phone->id())});
    // After this the phone's row is gone from the database, so decide, which answers as the phone,
    // does not fit this test.
    pair_with_caps("dev-quick", {"approve_quick"});
    // A body makes this forward a POST, which is the write that the remaining device may not
    // approve.
    const auto refused = ask(forward("/v1/items", R"({"n":1})"));
    EXPECT_EQ(text_of(refused), "no_approver");
    const auto rejected = last_entry("approval_rejected");
    ASSERT_TRUE(rejected);
    EXPECT_EQ((*rejected)["reason"], "no_approver");
    // No approval was ever created, so the audit entry carries an empty id; the row count below
    // confirms it.
    EXPECT_EQ((*rejected)["approval_id"], "");
    EXPECT_EQ(row_count(), 0);
    // Nothing was remembered: the same forward is routed again.
    EXPECT_EQ(text_of(ask(forward("/v1/items", R"({"n":1})"))), "no_approver");
}

// Needs no fixture, since the parameters and the key are computed from the request alone.
TEST(GatewayApprovalKey, TheKeyCoversTheParametersButNeverTheBodyOrTheSteeringMembers) {
    proxy::GatewayApprovalRequest request;
    request.type = "api";
    request.name = "key";
    request.method = "POST";
    request.url = "https://api.example.com/v1";
    request.headers = {{"x-b", "2"}, {"accept", "*/*"}};
    request.body = "hello";
    // The body appears only as its length and digest, 5 bytes for "hello". The headers were given
    // with x-b first and are written with accept first, so their order in the request does not
    // change the key.
    const Json params = remote::gateway_approval_params(request);
    EXPECT_EQ(ct::base::json::to_std(ct::base::json::write_compact(params)),
              R"({"body":{"bytes":5,"sha256":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},)"
              R"("headers":{"accept":"*/*","x-b":"2"},"method":"POST","name":"key",)"
              R"("purpose":"Use the credential through the session gateway","type":"api","url":"https://api.example.com/v1"})");
    const auto key = remote::gateway_approval_key(params);
    ASSERT_TRUE(key.ok());
    // The hashed text is the operation name, a zero byte and the compact parameters. The zero byte
    // is appended on its own because a string built from a literal would stop at it.
    std::string hashed = "gatewayForward";
    hashed.push_back('\0');
    hashed += ct::base::json::to_std(ct::base::json::write_compact(params));
    EXPECT_EQ(*key, ct::records::sha256_hex(hashed));

    // These members may differ between two attempts at the same forward. If they counted towards
    // the key, a retry would miss its entry and ask for a second approval.
    Json steered = params;
    for (const char* member :
         {"approval_id", "nonce", "exp", "runtime_budget_s", "max_wait_ms", "wait_in_call_ms", "agent"})
        steered[member] = 1;
    EXPECT_EQ(remote::gateway_approval_key(steered).value(), *key);

    // An empty body leaves the member out, instead of giving the digest of zero bytes.
    request.body.clear();
    EXPECT_FALSE(remote::gateway_approval_params(request).contains("body"));

    // The header value alone takes 1048576 bytes, and the other parameters come on top. The
    // failure comes from computing the key; building the parameters still succeeds.
    request.headers = {{"x-big", std::string(1048576, 'a')}};
    EXPECT_EQ(code_of(remote::gateway_approval_key(remote::gateway_approval_params(request))), "payload_too_large");
}

TEST(GatewayApprovalKey, OnlyAnAuthorisedForwardLosesItsResult) {
    struct Case {
        const char* result;
        const char* passed;
    };
    // The result goes only when the status is "ok" and the flag is the boolean true, and then as a
    // whole, including the extra member x. The text "true", the value false, an ordinary result
    // and a denied approval pass through unchanged.
    const Case cases[] = {
        {R"({"status":"ok","result":{"http_forward_authorized":true}})", R"({"status":"ok"})"},
        {R"({"status":"ok","result":{"http_forward_authorized":true,"x":1}})", R"({"status":"ok"})"},
        {R"({"status":"ok","result":{"http_forward_authorized":false}})",
         R"({"status":"ok","result":{"http_forward_authorized":false}})"},
        {R"({"status":"ok","result":{"http_forward_authorized":"true"}})",
         R"({"status":"ok","result":{"http_forward_authorized":"true"}})"},
        {R"({"status":"ok","result":{"status":200}})", R"({"status":"ok","result":{"status":200}})"},
        {R"({"status":"approval_denied","result":{"http_forward_authorized":true}})",
         R"({"status":"approval_denied","result":{"http_forward_authorized":true}})"},
    };
    // Both sides are parsed before the comparison, so spacing and member order do not matter.
    for (const Case& c : cases)
        EXPECT_EQ(remote::authorize_gateway_result(json_of(c.result)), json_of(c.passed)) << c.result;
}

}  // namespace
}  // namespace ct::helper

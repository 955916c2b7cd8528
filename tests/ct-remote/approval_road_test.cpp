// The re-execution of approved requests against the in-memory runtime.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ct-records/canonical_request.hpp"
#include "ct-remote/approvals/claim.hpp"
#include "ct-remote/approvals/road.hpp"
#include "support/in_memory_remote.hpp"
#include "support/key_signer.hpp"
#include "support/json_text.hpp"

namespace ct::remote {
namespace {

namespace asio = boost::asio;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::base::json::String;
using ct::records::ToolStatus;
using remote::PendingState;

// Exercises the re-execution of an approved request, and the road that leads to it, against an
// in-memory store with a settable clock and a scripted execution. Fixture stores one approval,
// "ap-1", already allowed by a signed decision; a test spoils one part of it, retries, and reads
// the row, the audit list and the execution count. The later tests enter through
// run_approval_road, where ScriptedEngine builds the request and plays the pipeline, and
// OneSession answers which agent is behind a session. There a request without an approval_id goes
// to the pipeline, while one that names an approval is re-executed after its session is checked.
constexpr std::int64_t kNow = 1'800'000'000;
// The approval lives 300 past the start of the test clock; the expiry test moves the clock to one
// past this value.
constexpr std::int64_t kExp = kNow + 300;
// The uid and pid agree with the agent in the canonical request and with the caller in road_input.
// A key that differs in the pid alone is refused.
const remote::RequesterKey kRequester{0, 4242};

using ct::test::error_code;

// Copies the characters into the string type that Json stores, which is String.
String text(std::string_view s) { return String(s.data(), s.size()); }

// Builds a request in which `name` reaches both the canonical params and the bytes to run, so
// another name changes what is asked and what would be run. The nonce goes only into the canonical
// request: retries with n-2 or n-3 still match the approval stored with n-1.
remote::OperationRequest operation(std::string_view name, std::string_view nonce) {
    remote::OperationRequest request;
    request.requester = kRequester;
    Json params = Json::object();
    params["type"] = "github";
    params["name"] = text(name);
    // A canonical request of the helper's device, with the operation and its params as extras.
    Json canonical = Json::parse(
        R"({"v":1,"kind":"use","requester":"helper","action":{"kind":"get"},"query_keys":[],"purpose":"p",
            "agent":{"runtime":"codex","repo_or_cwd":"/w","uid":0,"pid":4242,"exe_sha256":"e3"}})");
    canonical["op"] = "get";
    canonical["params"] = std::move(params);
    canonical["nonce"] = text(nonce);
    canonical["exp"] = kExp;
    request.canonical = canonical;
    // The bytes follow the name, for example "github/main". Tests that need the request and the
    // bytes to disagree replace this binding afterwards.
    request.binding = remote::ExecutionBinding{"get", ct::base::SecretBuffer("github/" + std::string(name))};
    return request;
}

// A runtime with one approved, unexpired request and the device that approved it. The waiter it
// registers holds the address of the fixture, so a Fixture must stay where it was constructed.
struct Fixture {
    // Declared first because `store` below is a reference into it, and members are initialized in
    // the order of their declaration.
    ct::test::TestRuntime test = ct::test::make_test_runtime(kNow);
    ct::test::InMemoryStore& store = *test.store;
    // Signs the decisions; its public part is entered in the device record, so the two have to
    // come from the same key.
    ct::test::KeySigner device_key;
    // Counts the calls of the waiter, which is how the tests see that an ended approval wakes
    // those who wait for it.
    int wakes = 0;
    std::string digest;  // of the stored canonical request

    Fixture() {
        Json device = ct::test::device_record_value("dev-1");
        // The device may approve at the quick level, which is both the min_level of the request
        // and the level of the decision.
        device["caps"] = Json::parse(R"(["approve_quick"])");
        device["ak_q"] = device_key.approval_key();
        store.devices["dev-1"].record = device;

        remote::PendingApproval row;
        row.id = "ap-1";
        row.operation = operation("main", "n-1");
        // The digest is taken from the parsed canonical request. It has to be set before
        // decision() is called below, since decision() copies it into the document it signs.
        digest = ct::records::approval_digest(
                     ct::records::from_value<ct::records::CanonicalRequest>(*row.operation.canonical).value())
                     .value();
        // The approval_id and the nonce repeat those in decision(), so the unchanged decision
        // answers exactly this request.
        Json request = Json::parse(R"({"approval_id":"ap-1","kind":"use","nonce":"n-1","tier":"T1",
                                       "min_level":"quick","requester":{"device_id":"helper"},
                                       "scope_options":["per_use"]})");
        request["digest"] = text(digest);
        request["exp"] = kExp;
        row.approval_request = request;
        // The hash of the approved bytes is kept beside the request. A retry with other bytes
        // matches the canonical request but not this hash, and is refused before it runs.
        row.operation.extras["execution_sha256"] = Json(text(execution_sha256(row.operation.binding)));
        row.operation.extras["session_id"] = Json("s-1");
        row.state = PendingState::approved;
        row.decision = JsonBox(decision(Json::object()));
        store.rows["ap-1"] = std::move(row);
        test.runtime->add_waiter([this] { ++wakes; });
    }

    // The approver's signed decision, with `changes` applied before signing.
    Json decision(const Json& changes) {
        Json out = Json::parse(R"({"approval_id":"ap-1","nonce":"n-1","decision":"allow","level":"quick",
                                   "scope":{"mode":"per_use","level":"credential","until":0},"approver":"dev-1",
                                   "approver_kind":"device","issued_at":1})");
        out["digest"] = text(digest);
        // The patch goes in after the digest, so a test can replace the digest too: {"digest":"x"}
        // leaves "x" in the signed document. An empty object changes nothing.
        out.merge_patch(changes);
        // Signing comes last, so a changed decision still has a valid signature and is refused for
        // its content. A bad signature needs an edit made after this call.
        out["sig"] = text(ct::core::sign_canonical_document(out, ct::records::SignatureAlgorithm::ES256, device_key).value());
        return out;
    }

    // Runs the coroutine to its end and always names "ap-1"; the requester is passed apart from
    // the request, so a test can change either one alone.
    ct::base::Result<ct::records::ToolResult> retry(remote::OperationRequest request,
                                                 remote::RequesterKey requester = kRequester) {
        return ct::test::run_task(reexecute_approved_request(test.runtime, "ap-1", std::move(request), requester));
    }
    // Gives the operation names in the order the entries were written, so a comparison checks
    // order and number at once.
    std::vector<std::string> audit_ops() const {
        std::vector<std::string> out;
        for (const auto& entry : store.audit)
            out.push_back(entry.op);
        return out;
    }
};

TEST(ApprovalRoad, AnApprovedRequestRunsOnceAndItsResultIsClaimedOnce) {
    Fixture f;
    f.test.production->execution = JsonBox(Json::parse(R"({"value":"v"})"));
    // While it runs, the store is free and the requester is told to keep waiting.
    std::optional<ToolStatus> meanwhile;
    // The hook runs in the middle of the execution and asks for the claim as the requester would.
    f.test.production->during_execution = [&] {
        const auto view = claim_approval(*f.test.runtime, "ap-1", kRequester, true);
        ASSERT_TRUE(view) << error_code(view.error());
        meanwhile = view->status;
    };
    const auto done = f.retry(operation("main", "n-2"));
    // An empty optional would fail here too, so this also proves that the hook was called.
    EXPECT_EQ(meanwhile, ToolStatus::still_pending);
    ASSERT_TRUE(done) << error_code(done.error());
    EXPECT_EQ(done->status, ToolStatus::ok);
    ASSERT_TRUE(done->result);
    EXPECT_EQ(**done->result, Json::parse(R"({"value":"v"})"));
    EXPECT_EQ(f.test.production->executions, 1);
    EXPECT_EQ(f.store.rows.at("ap-1").state, PendingState::executed);
    // The call that ran the request also delivered its result, so the row is already claimed and a
    // later retry finds it consumed.
    EXPECT_EQ(f.store.rows.at("ap-1").claimed_at, kNow);
    EXPECT_GE(f.wakes, 1);
    EXPECT_EQ(f.audit_ops(), (std::vector<std::string>{"approval_execution_started", "approval_execution_completed"}));
    // The start entry carries the digest of the stored request, which ties the execution to what
    // was approved.
    EXPECT_EQ(f.store.audit[0].fields.at("digest"), Json(text(f.digest)));
    EXPECT_EQ(f.store.audit[0].fields.at("approval_path"), "remote");

    // A new nonce does not make a used approval usable again.
    const auto again = f.retry(operation("main", "n-3"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, ToolStatus::already_consumed);
    EXPECT_EQ(f.test.production->executions, 1);
}

TEST(ApprovalRoad, AChangedRequestIsRefusedAndTheApprovalStaysForTheExactOne) {
    Fixture f;
    // The other name changes the params and with them the digest, so the request check refuses it.
    // The approval has to survive that, or one wrong retry would cost the agent the approval.
    const auto changed = f.retry(operation("other", "n-2"));
    ASSERT_FALSE(changed);
    EXPECT_EQ(error_code(changed.error()), "digest_mismatch");
    EXPECT_EQ(f.audit_ops(), std::vector<std::string>{"approval_retry_rejected"});
    EXPECT_EQ(f.store.rows.at("ap-1").state, PendingState::approved);
    const auto exact = f.retry(operation("main", "n-3"));
    ASSERT_TRUE(exact) << error_code(exact.error());
    EXPECT_EQ(exact->status, ToolStatus::ok);

    // The same request over other bytes passes the request check, but what it would run is
    // not what was approved: refused before running, and the approval stays.
    Fixture swapped;
    auto other_bytes = operation("main", "n-2");
    // Only the bytes are replaced; the canonical request still says "main".
    other_bytes.binding = remote::ExecutionBinding{"get", ct::base::SecretBuffer("github/other")};
    const auto mismatched = swapped.retry(std::move(other_bytes));
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(error_code(mismatched.error()), "digest_mismatch");
    // Both mismatches answer digest_mismatch, so the audit entry tells them apart:
    // approval_retry_rejected for a changed request, approval_execution_rejected for other bytes.
    EXPECT_EQ(swapped.audit_ops(), std::vector<std::string>{"approval_execution_rejected"});
    EXPECT_EQ(swapped.store.audit[0].fields.at("reason"), "digest_mismatch");
    EXPECT_EQ(swapped.store.rows.at("ap-1").state, PendingState::approved);
    EXPECT_EQ(swapped.test.production->executions, 0);
    // The refused bytes must not stay bound to the approval: the exact request still runs
    // afterwards, and runs once.
    const auto original = swapped.retry(operation("main", "n-3"));
    ASSERT_TRUE(original) << error_code(original.error());
    EXPECT_EQ(original->status, ToolStatus::ok);
    EXPECT_EQ(swapped.test.production->executions, 1);

    Fixture other;
    // Same uid and same request, but pid 1 instead of 4242.
    const auto stranger = other.retry(operation("main", "n-2"), remote::RequesterKey{0, 1});
    ASSERT_FALSE(stranger);
    EXPECT_EQ(error_code(stranger.error()), "forbidden");
}

TEST(ApprovalRoad, RefusalsThatEndTheApprovalAreAuditedAndCancelIt) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> setup;
        const char* code;
    };
    // Every setup breaks one condition after the fixture was built whole. In the digest and deny
    // cases the decision is signed again after the change, so its content is what gets refused.
    // The forged case turns issued_at from 1 to 2 under the old signature.
    const Case cases[] = {
        {"epoch", [](Fixture& f) { f.store.settings["epoch"] = Json(std::uint64_t{1}); }, "authorization_revoked"},
        {"no decision", [](Fixture& f) { f.store.rows.at("ap-1").decision.reset(); }, "invalid_decision"},
        {"revoked", [](Fixture& f) { f.store.devices.at("dev-1").revoked = true; }, "revoked_device"},
        {"digest", [](Fixture& f) { f.store.rows.at("ap-1").decision = JsonBox(f.decision(Json::parse(R"({"digest":"x"})"))); },
         "digest_mismatch"},
        {"deny", [](Fixture& f) { f.store.rows.at("ap-1").decision = JsonBox(f.decision(Json::parse(R"({"decision":"deny"})"))); },
         "invalid_decision"},
        {"forged", [](Fixture& f) { (**f.store.rows.at("ap-1").decision)["issued_at"] = 2; }, "invalid_signature"},
    };
    for (const Case& c : cases) {
        // A new fixture for each case keeps the audit list, the wakes and the row free of what the
        // previous case left, so exact comparisons are possible.
        Fixture f;
        c.setup(f);
        const auto refused = f.retry(operation("main", "n-2"));
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(error_code(refused.error()), c.code) << c.name;
        EXPECT_EQ(f.store.rows.at("ap-1").state, PendingState::cancelled) << c.name;
        EXPECT_GE(f.wakes, 1) << c.name;  // waiters learn that the approval ended
        ASSERT_EQ(f.audit_ops(), std::vector<std::string>{"approval_execution_rejected"}) << c.name;
        EXPECT_EQ(f.store.audit[0].fields.at("reason"), c.code);
        EXPECT_EQ(f.store.audit[0].fields.at("approval_id"), "ap-1");
        EXPECT_EQ(f.test.production->executions, 0);
        // The lock is taken only after the retry has finished. The check that follows makes sure
        // no bytes to run are kept for an approval that has ended.
        auto state = f.test.runtime->lock_remote_state();
        ASSERT_TRUE(state);
        EXPECT_TRUE(state->maps().retries.empty()) << c.name;
    }
}

TEST(ApprovalRoad, EndedSessionsExpiryAndFailedExecutions) {
    {
        Fixture f;
        // The agent that asked is gone, so the approval is set aside as unused and the caller
        // learns that it has to ask again.
        f.test.production->alive = false;
        const auto unused = f.retry(operation("main", "n-2"));
        ASSERT_TRUE(unused);
        EXPECT_EQ(unused->status, ToolStatus::approved_retry_required);
        EXPECT_EQ(f.store.rows.at("ap-1").state, PendingState::approved_unused);
    }
    {
        Fixture f;
        // One past the expiry. The result is a status, not an error, the row moves to expired, and
        // the waiters are woken.
        f.test.clock->now = kExp + 1;
        const auto expired = f.retry(operation("main", "n-2"));
        ASSERT_TRUE(expired);
        EXPECT_EQ(expired->status, ToolStatus::approval_expired);
        EXPECT_EQ(f.store.rows.at("ap-1").state, PendingState::expired);
        EXPECT_GE(f.wakes, 1);
    }
    {
        Fixture f;
        // The row still has its signed allow, but the state decides: a waiting approval is
        // reported as pending.
        f.store.rows.at("ap-1").state = PendingState::waiting;
        const auto waiting = f.retry(operation("main", "n-2"));
        ASSERT_TRUE(waiting);
        EXPECT_EQ(waiting->status, ToolStatus::approval_pending);
    }
    {
        Fixture f;
        // A failed execution still consumes the approval's run and answers with status ok. The
        // failure is found inside the result, as {"ok":false,...}, and in the audit as
        // approval_execution_failed.
        f.test.production->execution = ct::base::Error::other("upstream_failed");
        const auto failed = f.retry(operation("main", "n-2"));
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->status, ToolStatus::ok);
        EXPECT_EQ(**failed->result, Json::parse(R"({"ok":false,"error":{"code":"upstream_failed"}})"));
        EXPECT_EQ(f.audit_ops(), (std::vector<std::string>{"approval_execution_started", "approval_execution_failed"}));
    }
    {
        // The outcome cannot be audited: that failure is the answer.
        Fixture f;
        // The audit starts failing in the middle of the run, so the start entry is already written
        // while the entry for the outcome cannot be.
        f.test.production->during_execution = [&] { f.store.fail_audit = true; };
        const auto unaudited = f.retry(operation("main", "n-2"));
        ASSERT_FALSE(unaudited);
        EXPECT_EQ(error_code(unaudited.error()), "audit_unavailable");
        EXPECT_EQ(f.audit_ops(), std::vector<std::string>{"approval_execution_started"});
    }
}

TEST(ApprovalRoad, TheFirstBindingOfferedForAnApprovalIsKeptAndALaterOneWiped) {
    std::map<std::string, remote::ExecutionBinding> retries;
    EXPECT_TRUE(remote::insert_or_wipe(retries, "ap-1", remote::ExecutionBinding{"get", ct::base::SecretBuffer("github/main")}));
    // A named object, so that its state can be looked at after the refused insert.
    remote::ExecutionBinding later{"get", ct::base::SecretBuffer("github/other")};
    EXPECT_FALSE(remote::insert_or_wipe(retries, "ap-1", std::move(later)));
    EXPECT_EQ(retries.at("ap-1").bytes.view(), "github/main");
    EXPECT_TRUE(later.bytes.empty());  // refused: wiped and released
    // Another approval id has its own place, so this insert succeeds and the map ends with two
    // entries.
    EXPECT_TRUE(remote::insert_or_wipe(retries, "ap-2", remote::ExecutionBinding{"get", ct::base::SecretBuffer("x")}));
    EXPECT_EQ(retries.size(), 2u);
}

TEST(ApprovalRoad, RuntimeBudget) {
    // The two values in the params lower the caller's 86400 to 11, which is below the 20 asked for
    // as well.
    EXPECT_EQ(effective_runtime_budget(86400, Json::parse(R"({"runtime_budget_s":20,"wait_in_call_ms":1500})")), 11u);
    // A negative number and a number written as a string are ignored rather than converted, so the
    // caller's budget stands.
    EXPECT_EQ(effective_runtime_budget(86400, Json::parse(R"({"runtime_budget_s":-5,"wait_in_call_ms":"1500"})")),
              86400u);
    EXPECT_EQ(effective_runtime_budget(86400, Json::parse(R"({"runtime_budget_s":"20"})")), 86400u);
    // Zero is a real budget and is kept; it is not taken for a missing value.
    EXPECT_EQ(effective_runtime_budget(86400, Json::parse(R"({"runtime_budget_s":0})")), 0u);
}

}  // namespace
}  // namespace ct::remote

namespace ct::remote {
namespace {

// Builds the request from the params and answers from the pipeline as scripted.
class ScriptedEngine final : public remote::ApprovalEngine {
  public:
    // What the pipeline answers, on every call until a test changes it; by default a refusal.
    ct::base::Result<ct::records::ToolResult> routed = ct::base::Error::other("no_approver");
    // When set, building the request fails with this text and the pipeline is not reached.
    std::optional<std::string> builder_failure;
    // One entry for each call of the pipeline, so an empty list proves that a request did not go
    // through it.
    std::vector<std::uint64_t> budgets;
    std::vector<bool> owner_away;

    // Takes only the name from the params and ignores the caller, so the built request carries
    // kRequester whoever calls. The params must have a string "name", since at() throws when it is
    // missing.
    asio::awaitable<ct::base::Result<remote::OperationRequest>> continue_frontend_operation(std::string_view, const Json& params,
                                                                           const ipc::ClientContext&,
                                                                           const RemoteCallerInfo&,
                                                                           remote::RemoteRuntime&, bool away) override {
        owner_away.push_back(away);
        if (builder_failure)
            co_return ct::base::Error::other(*builder_failure);
        const String& name = params.at("name").get_ref<const String&>();
        co_return operation(std::string_view(name.data(), name.size()), "n-9");
    }
    asio::awaitable<ct::base::Result<ct::records::ToolResult>> pipeline_route_operation(
        remote::OperationRequest, std::shared_ptr<remote::RemoteRuntime>, std::uint64_t budget_s) override {
        budgets.push_back(budget_s);
        co_return routed;
    }
    // No test here scripts a wait; a call would show up as the error "unused".
    asio::awaitable<ct::base::Result<ct::records::ToolResult>> wait_for_decision(std::shared_ptr<remote::RemoteRuntime>,
                                                                              std::string, std::uint64_t, std::uint64_t,
                                                                              remote::RequesterKey) override {
        co_return ct::base::Error::other("unused");
    }
};

// Looks sessions up in a map that the tests fill by hand. Registering succeeds but stores nothing,
// so a session is live only if a test put it into `live`.
class OneSession final : public remote::LiveSessionRegistry {
  public:
    std::map<std::string, AgentIdentity> live;
    ct::base::Status register_live_session(std::string_view, std::uint32_t, std::uint32_t, std::uint64_t,
                                          std::shared_ptr<remote::SessionHandle>) override {
        return {};
    }
    // An id that is not in the map counts as an ended session. A found one comes with a null
    // handle, so only its identity can be used.
    ct::base::Result<remote::FoundSession> find_live_session(std::string_view id) override {
        const auto it = live.find(std::string(id));
        if (it == live.end())
            return ct::base::Error::with_code("session_expired", "session_expired");
        return remote::FoundSession{it->second, nullptr};
    }
};

// Calls as session "s-1" with the uid and pid of kRequester and a budget of 86400, so differences
// between tests come from the params alone.
ApprovalRoadInput road_input(const char* params) {
    return ApprovalRoadInput{"get", JsonBox(Json::parse(params)), {}, RemoteCallerInfo{86400, 0, 4242, RemoteCaller::mcp},
                             "s-1"};
}

TEST(ApprovalRoad, ThePipelineDecidesNewRequestsAndItsFailuresAreAudited) {
    Fixture f;
    auto engine = std::make_shared<ScriptedEngine>();
    // No session is put in, and the new request below still reaches the pipeline.
    auto sessions = std::make_shared<OneSession>();
    const auto road = [&](const char* params) {
        return ct::test::run_task(run_approval_road(f.test.runtime, engine, sessions, road_input(params)));
    };
    const auto refused = road(R"({"name":"main","runtime_budget_s":20,"wait_in_call_ms":1500})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_code(refused.error()), "no_approver");
    // The pipeline gets the reduced budget, 11 for these params, and not the caller's 86400.
    EXPECT_EQ(engine->budgets, std::vector<std::uint64_t>{11});
    EXPECT_EQ(engine->owner_away, std::vector<bool>{false});
    ASSERT_EQ(f.audit_ops(), std::vector<std::string>{"approval_rejected"});
    // The refusal came before there was any approval, so the entry has an empty approval_id and
    // only the reason tells what happened.
    EXPECT_EQ(f.store.audit[0].fields.at("approval_id"), "");
    EXPECT_EQ(f.store.audit[0].fields.at("reason"), "no_approver");

    engine->builder_failure = "invalid_continuation";
    const auto unbuilt = road(R"({"name":"main"})");
    ASSERT_FALSE(unbuilt);
    EXPECT_EQ(unbuilt.error().message, "invalid_continuation");
    // A request that could not be built leaves no entry: the count is still the 1 from the refusal
    // above.
    EXPECT_EQ(f.store.audit.size(), 1u);

    // A refusal that cannot be audited answers with the audit's failure.
    engine->builder_failure.reset();
    f.store.fail_audit = true;
    const auto unaudited = road(R"({"name":"main"})");
    ASSERT_FALSE(unaudited);
    EXPECT_EQ(error_code(unaudited.error()), "audit_unavailable");
    EXPECT_EQ(f.store.audit.size(), 1u);
}

TEST(ApprovalRoad, ARetryMustComeFromASessionOfTheApprovingAgent) {
    Fixture f;
    const AgentIdentity agent{"ab", 77, 0, 4242};
    // Refers to the stored row, so the lines below change what the retry is compared with. The
    // start time 77 appears in both the identity and the facts and has to agree.
    auto& stored = f.store.rows.at("ap-1").operation;
    stored.agent = agent;
    stored.agent_facts = Json::parse(R"({"start_time":77})");
    // The approval was asked for in session s-0, which is never live here, while the retry comes
    // from s-1.
    stored.context = Json::parse(R"({"session_id":"s-0"})");
    auto engine = std::make_shared<ScriptedEngine>();
    auto sessions = std::make_shared<OneSession>();
    const auto road = [&] {
        return ct::test::run_task(
            run_approval_road(f.test.runtime, engine, sessions, road_input(R"({"name":"main","approval_id":"ap-1"})")));
    };
    sessions->live["s-1"] = AgentIdentity{"ab", 78, 0, 4242};  // the same pid, started later
    const auto other = road();
    ASSERT_FALSE(other);
    EXPECT_EQ(error_code(other.error()), "agent_identity_mismatch");
    EXPECT_EQ(f.test.production->executions, 0);

    // The same agent in a new session is accepted: what counts is the identity, not the session
    // id.
    sessions->live["s-1"] = agent;
    const auto done = road();
    ASSERT_TRUE(done) << error_code(done.error());
    EXPECT_EQ(done->status, ToolStatus::ok);
    EXPECT_EQ(f.test.production->executions, 1);
    // A retry that names an approval is re-executed directly and never enters the pipeline.
    EXPECT_TRUE(engine->budgets.empty());
    auto state = f.test.runtime->lock_remote_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->maps().successors.at("s-0"), "s-1");  // the approval's own session had ended
}

TEST(ApprovalRoad, AChangedRetryOnTheRoadIsAuditedOnceAndTheApprovalStays) {
    Fixture f;
    const AgentIdentity agent{"ab", 77, 0, 4242};
    auto& stored = f.store.rows.at("ap-1").operation;
    stored.agent = agent;
    stored.agent_facts = Json::parse(R"({"start_time":77})");
    // Here the approval belongs to the session that retries, so the session check passes and the
    // request itself is what gets judged.
    stored.context = Json::parse(R"({"session_id":"s-1"})");
    auto engine = std::make_shared<ScriptedEngine>();
    auto sessions = std::make_shared<OneSession>();
    sessions->live["s-1"] = agent;
    // The caller can be replaced while the session stays s-1, which separates the requester check
    // from the session check.
    const auto road = [&](const char* params, RemoteCallerInfo caller = RemoteCallerInfo{86400, 0, 4242, RemoteCaller::mcp}) {
        auto input = road_input(params);
        input.caller = caller;
        return ct::test::run_task(run_approval_road(f.test.runtime, engine, sessions, std::move(input)));
    };

    const auto changed = road(R"({"name":"other","approval_id":"ap-1"})");
    ASSERT_FALSE(changed);
    EXPECT_EQ(error_code(changed.error()), "digest_mismatch");
    // The whole list is compared, so a second entry for the same refusal would fail the test.
    ASSERT_EQ(f.audit_ops(), std::vector<std::string>{"approval_retry_rejected"});
    EXPECT_EQ(f.store.audit[0].fields.at("reason"), "digest_mismatch");
    EXPECT_EQ(f.store.audit[0].fields.at("approval_id"), "ap-1");
    EXPECT_EQ(f.store.rows.at("ap-1").state, PendingState::approved);
    EXPECT_EQ(f.test.production->executions, 0);

    // Another requester is refused by the one requester check, without an audit line.
    const auto stranger = road(R"({"name":"main","approval_id":"ap-1"})", RemoteCallerInfo{86400, 0, 1, RemoteCaller::mcp});
    // The request is built with kRequester in it all the same, so the refusal can only come from
    // the caller's pid.
    ASSERT_FALSE(stranger);
    EXPECT_EQ(error_code(stranger.error()), "forbidden");
    EXPECT_EQ(f.store.audit.size(), 1u);
    EXPECT_EQ(f.store.rows.at("ap-1").state, PendingState::approved);

    // Neither refusal used up the approval; the exact request from the right caller still runs,
    // once.
    const auto exact = road(R"({"name":"main","approval_id":"ap-1"})");
    ASSERT_TRUE(exact) << error_code(exact.error());
    EXPECT_EQ(exact->status, ToolStatus::ok);
    EXPECT_EQ(f.test.production->executions, 1);
}

}  // namespace
}  // namespace ct::remote

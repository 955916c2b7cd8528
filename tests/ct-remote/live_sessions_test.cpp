// The helper's production object: its live-session table (registration limits and lifetimes,
// the purge of ended sessions with their vault step, aliases and clearing) over a scripted
// process inspector, the agent's dialogs through a scripted RemoteUi, the operations whose
// bodies come later, and the service's own presence source.
#include "ct-remote/runtime/helper_production.hpp"

#include "ct-base/canonical_json.hpp"
#include "scripted_inspector.hpp"
#include "support/in_memory_remote.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ct::remote {

using ct::test::ScriptedInspector;
namespace {

// Checks HelperProduction from the outside: its session table, aliases, dialogs and the two
// operations supplied as slots, and finally the empty readings of ServicePresence. Results are
// reduced to text, so a test compares "ok" or an error code. Session tests make a process known to
// the inspector, register a session for it, then change the time or the process and look again.
// The order of those looks matters, because find_live_session removes ended sessions and locks
// their vaults, while session_alive only reports.
template <class T>
std::string session_result(const ct::base::Result<T>& result) {
    return result.ok() ? "ok" : result.error().code.value_or("(no code)");
}

struct Sessions {
    Sessions() {
        // The table reads time through this lambda, so changing now_ms takes effect at the next
        // call. The lambda and the lock callbacks hold `this`, so a Sessions object must stay
        // where it was built.
        table = std::make_unique<HelperProduction>(inspector, ProductionSlots{}, [this] { return now_ms; });
    }

    // Registers `id` for `pid`, counting its vault locks in `locks[id]`.
    std::string add(const std::string& id, std::uint32_t pid, std::uint64_t ttl_s = 3600, std::uint32_t uid = 1000) {
        auto handle = std::make_shared<SessionHandle>();
        handle->lock_vault = [this, id] { ++locks[id]; };
        handle->context.session = id;
        return session_result(table->register_live_session(id, uid, pid, ttl_s, std::move(handle)));
    }

    std::shared_ptr<ScriptedInspector> inspector = std::make_shared<ScriptedInspector>();
    std::int64_t now_ms = 1'000'000;
    // An entry appears at a session's first lock, so the map's size counts the sessions locked.
    // Reading with [] also adds an entry, with zero, so size checks have to come before such
    // reads.
    std::map<std::string, int> locks;
    // Declared last and therefore destroyed first, while the clock value and lock counts its
    // callbacks use still exist.
    std::unique_ptr<HelperProduction> table;
};

// A full table refuses a newcomer instead of dropping a live session to make room. The refusals
// lock no vault, neither that of a held session nor that of the refused handle.
TEST(HelperProduction, ARegistrationIsNeverReplacedAndTheTableHoldsAtMost128) {
    Sessions s;
    for (std::uint32_t pid = 1; pid <= 128; ++pid) {
        s.inspector->run(pid);
        ASSERT_EQ(s.add("s-" + std::to_string(pid), pid), "ok");
    }
    EXPECT_EQ(s.add("s-1", 1), "session_unavailable");
    s.inspector->run(129);
    EXPECT_EQ(s.add("s-129", 129), "session_unavailable");
    EXPECT_TRUE(s.locks.empty());
}

TEST(HelperProduction, RegistrationChecksTheAgentAndCapsTheLifeAtADay) {
    Sessions s;
    s.inspector->run(7, 1000);
    // The inspector has process 7 owned by user 1000, so a claim of 1001 is refused. An empty id
    // and a zero lifetime get the same code, while a process the inspector does not know gets its
    // own.
    EXPECT_EQ(s.add("s", 7, 3600, 1001), "agent_identity_mismatch");
    EXPECT_EQ(s.add("", 7), "agent_identity_mismatch");
    EXPECT_EQ(s.add("s", 7, 0), "agent_identity_mismatch");
    EXPECT_EQ(s.add("s", 8), "agent_unavailable");

    // The 100,000 seconds asked for are cut to 86,400. One millisecond before 86,400,000 have
    // passed the session is still found; at exactly that point it has ended.
    ASSERT_EQ(s.add("s", 7, 100'000), "ok");
    s.now_ms += 86'400'000 - 1;
    EXPECT_EQ(session_result(s.table->find_live_session("s")), "ok");
    EXPECT_TRUE(s.table->session_alive(1000, 7, "hash-7"));
    s.now_ms += 1;
    // Asked before the lookup on purpose: the lookup is what removes the session and locks its
    // vault, and the single lock counted below belongs to it.
    EXPECT_FALSE(s.table->session_alive(1000, 7, "hash-7"));
    EXPECT_EQ(session_result(s.table->find_live_session("s")), "session_expired");
    EXPECT_EQ(s.locks["s"], 1) << "an expired session's vault is locked as it leaves";
}

TEST(HelperProduction, AnExitedOrReplacedProcessIsNotAliveAndIsPurgedWithItsVaultLocked) {
    Sessions s;
    s.inspector->run(7);
    s.inspector->run(8);
    ASSERT_EQ(s.add("gone", 7), "ok");
    ASSERT_EQ(s.add("reused", 8), "ok");
    // Taken after both registrations, so that any later increase would come from the liveness
    // checks or the purge.
    const int identified = s.inspector->identifications;

    s.inspector->processes.erase(7);
    // pid 8 reused by another program: a new start stamp, another file.
    s.inspector->processes[8].fingerprint.start_time += 1;
    s.inspector->processes[8].fingerprint.inode += 1;
    EXPECT_FALSE(s.table->session_alive(1000, 7, "hash-7"));
    EXPECT_FALSE(s.table->session_alive(1000, 8, "hash-8"));
    EXPECT_EQ(s.locks.size(), 0u) << "session_alive removes nothing";

    // One lookup purges the whole table, not just the id asked for: "reused" is locked by the
    // search for "gone".
    EXPECT_EQ(session_result(s.table->find_live_session("gone")), "session_expired");
    EXPECT_EQ(s.locks["gone"], 1);
    EXPECT_EQ(s.locks["reused"], 1);
    EXPECT_EQ(s.inspector->identifications, identified) << "no image is hashed while the table is locked";
}

// The processes end without the table being told, so it still holds 128 entries when the new one
// arrives. Registration has to purge before it counts, and each purged session must have its vault
// locked.
TEST(HelperProduction, EndedSessionsMakeRoomBeforeTheCapacityCheck) {
    Sessions s;
    for (std::uint32_t pid = 1; pid <= 128; ++pid) {
        s.inspector->run(pid);
        ASSERT_EQ(s.add("s-" + std::to_string(pid), pid), "ok");
    }
    for (std::uint32_t pid = 1; pid <= 128; ++pid)
        s.inspector->processes.erase(pid);
    s.inspector->run(500);
    EXPECT_EQ(s.add("new", 500), "ok");
    EXPECT_EQ(s.locks.size(), 128u);
}

// An alias is followed at lookup and yields the target's identity and handle. Clearing drops
// sessions and aliases alike, and locks the vault of the session it ends.
TEST(HelperProduction, AnAliasLeadsToItsTargetUntilTheSessionsAreCleared) {
    Sessions s;
    s.inspector->run(7);
    ASSERT_EQ(s.add("current", 7), "ok");
    ASSERT_EQ(session_result(s.table->add_session_alias("earlier", "current")), "ok");
    const auto found = s.table->find_live_session("earlier");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->identity.pid, 7u);
    ASSERT_TRUE(found->handle);
    EXPECT_EQ(found->handle->context.session, "current") << "the target's own handle";

    ASSERT_EQ(session_result(s.table->clear_sessions()), "ok");
    EXPECT_EQ(s.locks["current"], 1);
    EXPECT_EQ(session_result(s.table->find_live_session("earlier")), "session_expired");
    EXPECT_EQ(session_result(s.table->find_live_session("current")), "session_expired");

    // That all 128 fit shows that clearing also freed the slot of "earlier". The target is not
    // registered at this point, so adding an alias does not require a live session.
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(session_result(s.table->add_session_alias("a-" + std::to_string(i), "current")), "ok");
    EXPECT_EQ(session_result(s.table->add_session_alias("one-more", "current")), "session_unavailable");
    // Pointing a known alias elsewhere takes no new slot, so it works even at the limit.
    EXPECT_EQ(session_result(s.table->add_session_alias("a-0", "other")), "ok") << "a known alias may be moved";
}

TEST(HelperProduction, AnEndedLocalSessionLeavesTheTableAtOnce) {
    Sessions s;
    s.inspector->run(7);
    ASSERT_EQ(s.add("s", 7), "ok");
    const auto first = s.table->find_live_session("s");
    ASSERT_TRUE(first.ok());
    // The handle's address says which registration is meant, since an id can be registered again
    // later.
    s.table->end_live_session("s", first->handle.get());
    EXPECT_EQ(s.locks["s"], 1);
    EXPECT_EQ(session_result(s.table->find_live_session("s")), "session_expired");
    EXPECT_EQ(s.add("s", 7), "ok");
    // The end of the earlier session never removes a later registration of its id.
    s.table->end_live_session("s", first->handle.get());
    // `first` still owns the old handle, so the new one cannot have the same address and the late
    // call cannot match it. The count below stays at 1: the old vault is not locked twice and the
    // new one not at all.
    EXPECT_EQ(session_result(s.table->find_live_session("s")), "ok");
    EXPECT_EQ(s.locks["s"], 1);
}


// Canonical text has its keys sorted, so comparisons do not depend on member order:
// {"ok":true,"confirmed":false} becomes {"confirmed":false,"ok":true}. A value that cannot be
// written gives "?", which matches none of the expected texts.
std::string canonical_text(const ct::base::json::Json& value) {
    const auto written = ct::base::json::write_canonical(value);
    return written.ok() ? *written : std::string("?");
}

// The agent's dialog interface as the test scripts it: every request is recorded and gets
// `reply`.
class ScriptedUi final : public RemoteUi {
  public:
    explicit ScriptedUi(ct::base::Result<JsonBox> reply) : reply(std::move(reply)) {}
    boost::asio::awaitable<ct::base::Result<JsonBox>> send(std::string kind, JsonBox payload) const override {
        // The payload is kept as text, so what was asked can be compared after the call has ended.
        asked.emplace_back(std::move(kind), canonical_text(*payload));
        co_return reply;
    }
    ct::base::Result<JsonBox> reply;
    // Mutable because send is const in the interface but has to record each request.
    mutable std::vector<std::pair<std::string, std::string>> asked;
};

// Runs the dialog's coroutine to its end and returns the answer directly. The payload has to be
// valid JSON, as nlohmann's parse throws otherwise.
ct::base::Result<JsonBox> open_dialog(HelperProduction& production, const char* kind, const char* payload) {
    return ct::test::run_task(production.open_remote_ui(kind, JsonBox(ct::base::json::Json::parse(payload))));
}

TEST(HelperProduction, DialogsGoThroughTheInstalledRemoteUiAndItsAnswerPassesUnchanged) {
    Sessions s;
    EXPECT_FALSE(s.table->agent_connected());
    EXPECT_EQ(session_result(open_dialog(*s.table, "remote_pair", R"({"sas":"123456"})")), "remote_ui_unavailable");

    auto ui = std::make_shared<ScriptedUi>(JsonBox(ct::base::json::Json::parse(R"({"ok":true,"confirmed":false})")));
    ASSERT_EQ(session_result(s.table->install_remote_ui(ui)), "ok");
    EXPECT_TRUE(s.table->agent_connected());
    const auto answered = open_dialog(*s.table, "remote_pair", R"({"sas":"123456"})");
    ASSERT_TRUE(answered.ok());
    // A "confirmed" of false is still a successful answer; reading it is left to whoever asked for
    // the dialog.
    EXPECT_EQ(canonical_text(**answered), R"({"confirmed":false,"ok":true})");
    ASSERT_EQ(ui->asked.size(), 1u);
    EXPECT_EQ(ui->asked[0], (std::pair<std::string, std::string>{"remote_pair", R"({"sas":"123456"})"}));

    // A later installation replaces the earlier one; the RemoteUi's codes pass through.
    auto silent = std::make_shared<ScriptedUi>(ct::base::coded_error("invalid_remote_response"));
    ASSERT_EQ(session_result(s.table->install_remote_ui(silent)), "ok");
    EXPECT_EQ(session_result(open_dialog(*s.table, "remote_wake", "{}")), "invalid_remote_response");
    // The first interface still has one request, which shows that the replaced one is no longer
    // asked.
    EXPECT_EQ(ui->asked.size(), 1u);
    EXPECT_EQ(silent->asked.size(), 1u);
}

// With empty slots both operations answer "remote_unavailable". Filled slots are handed over at
// construction, so the second half needs a HelperProduction of its own.
TEST(HelperProduction, TheOperationsFilledInLaterAnswerRemoteUnavailableUntilTheyAre) {
    Sessions s;
    ExecutionBinding staged{"get", ct::base::SecretBuffer(std::string_view("secret"))};
    const auto run = ct::test::run_task(
        s.table->execute_approved_operation(JsonBox(ct::base::json::Json::object()), std::move(staged), "a1"));
    EXPECT_EQ(session_result(run), "remote_unavailable");
    const auto confirmed =
        ct::test::run_task(s.table->confirm_locally("pair_start", JsonBox(ct::base::json::Json::object())));
    EXPECT_EQ(session_result(confirmed), "remote_unavailable");

    std::vector<std::string> seen;
    ProductionSlots slots;
    // This coroutine reaches `seen` through the stored lambda, so both the list and the object
    // owning the slots have to live until run_task returns.
    slots.execute_approved_operation = [&](JsonBox canonical, ExecutionBinding given,
                                           std::string id) -> boost::asio::awaitable<ct::base::Result<JsonBox>> {
        seen.push_back(id + " " + given.label + " " + std::string(given.bytes.view()) + " " +
                       canonical_text(*canonical));
        co_return JsonBox(ct::base::json::Json::parse(R"({"value":1})"));
    };
    slots.confirm_locally = [&](std::string operation,
                                JsonBox) -> boost::asio::awaitable<ct::base::Result<ct::core::ApprovalLevel>> {
        seen.push_back(operation);
        co_return ct::core::ApprovalLevel::quick;
    };
    HelperProduction filled(s.inspector, std::move(slots));
    // The first binding was moved into the earlier call, so this one needs a secret of its own.
    ExecutionBinding bound{"get", ct::base::SecretBuffer(std::string_view("secret"))};
    const auto ran = ct::test::run_task(filled.execute_approved_operation(
        JsonBox(ct::base::json::Json::parse(R"({"op":"get"})")), std::move(bound), "a2"));
    ASSERT_TRUE(ran.ok());
    EXPECT_EQ((**ran)["value"], 1);
    const auto level = ct::test::run_task(filled.confirm_locally("pair_start", JsonBox(ct::base::json::Json::object())));
    ASSERT_TRUE(level.ok());
    EXPECT_EQ(*level, ct::core::ApprovalLevel::quick);
    // The first text shows each argument arriving as given: id "a2", label "get", the secret's
    // bytes and the canonical request.
    EXPECT_EQ(seen, (std::vector<std::string>{R"(a2 get secret {"op":"get"})", "pair_start"}));
}

// Each reading must be absent rather than false, because false would claim knowledge, for instance
// that the screen is not locked. Only the time is filled in, from the clock passed in.
TEST(HelperProduction, TheServiceKnowsNothingOfTheOwnersPresence) {
    class FixedClock final : public RemoteClock {
      public:
        std::int64_t now_unix_secs() const override { return 1'700'000'123; }
    };
    ServicePresence source(std::make_shared<FixedClock>());
    const PresenceSnapshot snapshot = source.presence_snapshot();
    EXPECT_EQ(snapshot.taken_at, 1'700'000'123);
    EXPECT_FALSE(snapshot.owner_present.has_value());
    const auto& readings = snapshot.readings;
    // The list is written by hand, so a flag added to the readings is not checked until it is
    // named here too.
    for (const auto* flag : {&readings.user_match, &readings.session_active, &readings.locked, &readings.screen_saver,
                             &readings.display_attached, &readings.display_on, &readings.remote_session,
                             &readings.hello_supported})
        EXPECT_FALSE(flag->has_value());
    EXPECT_FALSE(readings.idle_seconds.has_value());
    EXPECT_TRUE(snapshot.details->empty());
    EXPECT_TRUE(snapshot.source_details->empty());
}

}  // namespace
}  // namespace ct::remote

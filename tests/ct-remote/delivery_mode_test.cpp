// How an outgoing request is announced on each approver: by the notify policy, the devices'
// kinds, the fresh presence hints of desktop approvers and the owner's presence here, with
// the escalation delay from the settings.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-remote/approvals/claim.hpp"
#include "ct-remote/approvals/create.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"
#include "ct-remote/store/state_store.hpp"
#include "support/real_remote_runtime.hpp"

namespace ct::remote {
namespace {

using ct::base::json::Json;
using ct::records::DeviceRecord;

// The one "now" of this file: the runtimes, the hints' times and the calls under test all take it,
// so a hint's age is exactly the number of seconds a row subtracts.
constexpr std::int64_t kDeliveryNow = 1'750'000'000;

// Fills in the id and the os and leaves the rest of the record at its defaults. `parse` gives a
// value for a name it does not know as well, which is how the table gets its "plan9" device.
DeviceRecord approver_device(const std::string& id, std::string_view os) {
    DeviceRecord device;
    device.device_id = id;
    device.os = ct::records::DeviceOs::parse(os);
    return device;
}

// Text other than "present" and "idle" becomes away, so a misspelt state in a row would quietly
// test away instead of failing.
StoredPresence hint_of(std::string_view state, std::int64_t received_at) {
    StoredPresence stored;
    stored.hint.state = state == "present" ? ct::records::Presence::present
                        : state == "idle"  ? ct::records::Presence::idle
                                           : ct::records::Presence::away;
    stored.received_at = received_at;
    return stored;
}

class DeliveryMode : public ::testing::Test {
  protected:
    // The fixture is built anew for each test, so settings and maps do not pass from one test to
    // the next. The rows of a table within one test do share this runtime.
    std::unique_ptr<ct::test::RealTestRuntime> rt =
        ct::test::make_real_test_runtime(kDeliveryNow, Json{{"device_id", "dev-self"}});

    // Writes the settings row directly. `value_json` must be JSON text, so a string brings its own
    // quotes, as in R"("both")", while a number is plain, as in "45". The state lock is held until
    // the function returns. A failed ASSERT here leaves only this helper, and the test goes on.
    void set(std::string_view key, std::string_view value_json) {
        auto state = rt->runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        auto db = store::sqlite_store_of(state->store());
        ASSERT_TRUE(db.ok());
        // OR REPLACE lets a later call overwrite the same key, as the escalation test does with
        // "0" and then "45".
        ASSERT_TRUE(store::execute_sql_params((*db)->db(),
                                              "INSERT OR REPLACE INTO settings (key, value_json, set_by, set_at) "
                                              "VALUES (?1, ?2, 'test', 1)",
                                              {store::SqlValue(std::string(key)), store::SqlValue(std::string(value_json))})
                        .ok());
    }

    // The mode for `target` among `approvers`, or the failure's code.
    std::string mode_for(const DeviceRecord& target, const std::vector<DeviceRecord>& approvers) {
        auto state = rt->runtime->lock_remote_state();
        // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and so
        // compiles only in a void function.
        EXPECT_TRUE(state.ok());
        const auto delivery = choose_delivery(*state, target, approvers, kDeliveryNow);
        // A failure becomes its code, so a single expected text per row can name either a mode
        // such as "silent" or an error such as "invalid_json". The fallback text makes a failure
        // without a code show up as a plain mismatch.
        if (!delivery)
            return delivery.error().code.value_or("(no code)");
        return std::string(ct::records::enum_text(delivery->mode));
    }

    // Reads the delay from a complete delivery choice, here for a phone with an empty approver
    // list. `value()` does not hide a failed choice behind a default delay.
    std::uint32_t escalation() {
        auto state = rt->runtime->lock_remote_state();
        EXPECT_TRUE(state.ok());
        return choose_delivery(*state, approver_device("p", "ios"), {}, kDeliveryNow).value().escalate_after_s;
    }

    // Runs `edit` while the state lock is held. The callback should therefore just change the maps
    // and not call the other helpers, each of which takes the lock itself.
    void with_maps(const std::function<void(RemoteMaps&)>& edit) {
        auto state = rt->runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        edit(state->maps());
    }
};

// A phone falls silent for either of two reasons: another approver that is a desktop has a fresh
// present hint, or the owner is present here. A desktop falls silent only in the rows where the
// owner is present here; its own fresh hint leaves it at banner. The policies "both" and
// "always-phone" turn a phone back to banner even when both reasons hold.
TEST_F(DeliveryMode, TheEdgeCasesOfPolicyDevicesAndPresence) {
    const DeviceRecord phone = approver_device("phone", "ios");
    const DeviceRecord tablet = approver_device("tablet", "android");
    const DeviceRecord desk = approver_device("desk", "linux");
    const DeviceRecord laptop = approver_device("laptop", "macos");
    const DeviceRecord odd = approver_device("odd", "plan9");
    struct Case {
        const char* name;
        std::optional<std::string> notify;  // the stored value, none: unset
        // Keyed by device id. A hint counts through the approver with that id, so its os matters
        // as well as its state and age.
        std::map<std::string, StoredPresence> hints;
        std::optional<StoredPresence> here;  // this computer's agent report
        DeviceRecord target;
        std::vector<DeviceRecord> approvers;
        const char* mode;
    };
    // `age` is in seconds before now. With 120 the hint was received at 1'749'999'880 and still
    // counts; with 121, at 1'749'999'879, it does not, so the limit of 120 is inclusive.
    const auto present_at = [](std::int64_t age) { return hint_of("present", kDeliveryNow - age); };
    // Neighbouring rows differ in one input where possible, so that a failing row points at one
    // rule. In the two rows about idle and away the target tablet is not in the approver list
    // itself, and the hints of the listed desktops still decide. An unknown os is tried in both
    // roles: its present hint silences nobody, and as a target it keeps its banner although a
    // desktop is present.
    const std::vector<Case> cases = {
        {"nobody seen: a phone gets a banner", std::nullopt, {}, std::nullopt, phone, {phone, desk}, "banner"},
        {"nobody seen: a desktop too", std::nullopt, {}, std::nullopt, desk, {phone, desk}, "banner"},
        {"desk present 30 s ago: phone silent", std::nullopt, {{"desk", present_at(30)}}, std::nullopt, phone,
         {phone, desk}, "silent"},
        {"desk present 30 s ago: desk banner", std::nullopt, {{"desk", present_at(30)}}, std::nullopt, desk,
         {phone, desk}, "banner"},
        {"desk present, owner here: desk silent", std::nullopt, {{"desk", present_at(30)}}, present_at(0), desk,
         {phone, desk}, "silent"},
        {"a hint 120 s old still counts", std::nullopt, {{"desk", present_at(120)}}, std::nullopt, phone,
         {phone, desk}, "silent"},
        {"a hint 121 s old does not", std::nullopt, {{"desk", present_at(121)}}, std::nullopt, phone, {phone, desk},
         "banner"},
        {"idle and away skipped, a later fresh one counts", std::nullopt,
         {{"desk", hint_of("idle", kDeliveryNow)}, {"laptop", present_at(10)}}, std::nullopt, tablet,
         {desk, phone, laptop}, "silent"},
        {"idle and away alone count for nothing", std::nullopt,
         {{"desk", hint_of("idle", kDeliveryNow)}, {"laptop", hint_of("away", kDeliveryNow)}}, std::nullopt, tablet,
         {desk, laptop}, "banner"},
        {"a phone's own hint is no desktop's", std::nullopt, {{"tablet", present_at(0)}}, std::nullopt, phone,
         {phone, tablet}, "banner"},
        {"an unknown os is no desktop", std::nullopt, {{"odd", present_at(0)}}, std::nullopt, phone, {phone, odd},
         "banner"},
        {"an unknown os is no phone", std::nullopt, {{"desk", present_at(0)}}, std::nullopt, odd, {odd, desk},
         "banner"},
        {"owner present here: a phone is silent", std::nullopt, {}, present_at(120), phone, {phone}, "silent"},
        {"here 121 s ago: the source says away", std::nullopt, {}, present_at(121), phone, {phone}, "banner"},
        {"owner idle here: a phone gets a banner", std::nullopt, {}, hint_of("idle", kDeliveryNow), phone, {phone},
         "banner"},
        {"both: banner although present here", R"("both")", {{"desk", present_at(0)}}, present_at(0), phone,
         {phone, desk}, "banner"},
        {"always-phone: a phone gets a banner", R"("always-phone")", {{"desk", present_at(0)}}, present_at(0), phone,
         {phone, desk}, "banner"},
        {"always-phone: a desktop still silent", R"("always-phone")", {}, present_at(0), desk, {phone, desk},
         "silent"},
        {"prefer-local stored", R"("prefer-local")", {{"desk", present_at(0)}}, std::nullopt, phone, {phone, desk},
         "silent"},
        {"an unreadable policy", R"("sometimes")", {}, std::nullopt, phone, {phone}, "invalid_json"},
    };
    for (const Case& c : cases) {
        // Adds the row's name to each failure message, since the assertions below are the same
        // lines for every row.
        SCOPED_TRACE(c.name);
        if (c.notify)
            set("notify", *c.notify);
        // Both maps are replaced as a whole, so an empty `hints` or an unset `here` also clears
        // what the row before left behind.
        with_maps([&](RemoteMaps& maps) {
            maps.presence_hints = c.hints;
            maps.local_presence = c.here;
        });
        // Unset means that no settings row exists. Deleting it lets a row without a policy stand
        // anywhere in the table, even after one that stored "both".
        if (!c.notify) {
            auto state = rt->runtime->lock_remote_state();
            ASSERT_TRUE(state.ok());
            auto db = store::sqlite_store_of(state->store());
            ASSERT_TRUE(store::execute_sql_params((*db)->db(), "DELETE FROM settings WHERE key = 'notify'", {}).ok());
        }
        EXPECT_EQ(mode_for(c.target, c.approvers), c.mode);
    }
}

// The order matters: the first check needs a store without the key, and nothing here removes it
// once set.
TEST_F(DeliveryMode, TheEscalationDelayComesFromTheSettings) {
    EXPECT_EQ(escalation(), 30u);  // unset
    set("presence.escalate_after_s", "0");
    // A stored 0 comes back as 1, so the delay has a lower limit of one second, while 45 passes
    // through as stored.
    EXPECT_EQ(escalation(), 1u);
    set("presence.escalate_after_s", "45");
    EXPECT_EQ(escalation(), 45u);
}

// A report up to 120 s old wins outright, even over a locked screen. After that the snapshot of
// the readings must be conclusive, and then the source's own answer decides. With one needed
// reading missing or adverse the outcome is away, although the source says present.
TEST_F(DeliveryMode, ThePresenceHereIsTheFreshReportThenAConclusiveSnapshotThenAway) {
    // This test drives a runtime of its own, because its presence source can be steered row by row
    // through `test.presence`.
    auto test = ct::test::make_test_runtime(kDeliveryNow);
    using ct::records::Presence;
    using Readings = ct::platform::PresenceSnapshot;
    // Starts from readings that are all in order and changes what the row names, so the outcome is
    // down to that change. Resetting a reading makes it unknown, which is a different input from
    // false, and the table tries both for `user_match`.
    const auto edited = [](const std::function<void(Readings&)>& edit) {
        Readings r = ct::test::conclusive_readings();
        edit(r);
        return r;
    };
    struct Case {
        const char* name;
        std::optional<StoredPresence> here;
        Readings readings;
        // Three answers: the owner is there, is not there, or, when unset, the source cannot tell.
        std::optional<bool> owner_present;
        Presence expected;
    };
    const Readings conclusive = ct::test::conclusive_readings();
    // The row aged 121 s shows the hand-over: the old report says away, it is too old to count,
    // and the conclusive source with `true` gives present. Idle comes out here only by way of a
    // report.
    const std::vector<Case> cases = {
        {"present here 120 s ago", hint_of("present", kDeliveryNow - 120), edited([](Readings& r) { r.locked = true; }),
         false, Presence::present},
        {"idle here", hint_of("idle", kDeliveryNow), conclusive, true, Presence::idle},
        {"away here, whatever the source", hint_of("away", kDeliveryNow), conclusive, true, Presence::away},
        {"121 s ago: a conclusive source decides", hint_of("away", kDeliveryNow - 121), conclusive, true,
         Presence::present},
        {"no report: the source's own answer", std::nullopt, conclusive, false, Presence::away},
        {"the source's answer unknown", std::nullopt, conclusive, std::nullopt, Presence::away},
        {"1: another user", std::nullopt, edited([](Readings& r) { r.user_match = false; }), true, Presence::away},
        {"1: the user unknown", std::nullopt, edited([](Readings& r) { r.user_match.reset(); }), true, Presence::away},
        {"2: an inactive session", std::nullopt, edited([](Readings& r) { r.session_active = false; }), true,
         Presence::away},
        {"3: locked", std::nullopt, edited([](Readings& r) { r.locked = true; }), true, Presence::away},
        {"3: lock unknown", std::nullopt, edited([](Readings& r) { r.locked.reset(); }), true, Presence::away},
        {"4: a screen saver", std::nullopt, edited([](Readings& r) { r.screen_saver = true; }), true, Presence::away},
        {"no idle time", std::nullopt, edited([](Readings& r) { r.idle_seconds.reset(); }), true, Presence::away},
        {"5: display attachment unknown", std::nullopt, edited([](Readings& r) { r.display_attached.reset(); }), true,
         Presence::away},
        {"6: display state unknown", std::nullopt, edited([](Readings& r) { r.display_on.reset(); }), true,
         Presence::away},
        {"7: remote session unknown", std::nullopt, edited([](Readings& r) { r.remote_session.reset(); }), true,
         Presence::away},
        {"8: no local authentication", std::nullopt, edited([](Readings& r) { r.hello_supported = false; }), true,
         Presence::away},
        {"a display off and no remote session", std::nullopt, edited([](Readings& r) { r.display_on = false; }), true,
         Presence::away},
        {"no display and no remote session", std::nullopt, edited([](Readings& r) { r.display_attached = false; }),
         true, Presence::away},
        {"a remote session with the display off", std::nullopt,
         edited([](Readings& r) {
             // A remote session takes the place of the display: switched off and detached, it
             // would give away in the two rows above, yet here the owner counts as present.
             r.remote_session = true;
             r.display_on = false;
             r.display_attached = false;
         }),
         true, Presence::present},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test.presence->readings = c.readings;
        // The optional is split into the source's two fields. When the answer is unknown,
        // `present` still needs a value, and false is the filler.
        test.presence->known = c.owner_present.has_value();
        test.presence->present = c.owner_present.value_or(false);
        // Taken anew in each round and released at its end, after the source has been set up for
        // the row.
        auto state = test.runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        // Assigned in every round, also when unset, so a report from an earlier row cannot decide
        // a later one.
        state->maps().local_presence = c.here;
        EXPECT_EQ(current_presence(*test.runtime, state->maps(), kDeliveryNow), c.expected);
    }

    // The service's own source knows nothing: away whenever no fresh report exists.
    ServicePresence service(test.clock);
    // An empty result means "no conclusion", which is different from a conclusion of away; the
    // fallback to away is made later, by the caller.
    EXPECT_FALSE(conclusive_presence(service.presence_snapshot()).has_value());
}

}  // namespace
}  // namespace ct::remote

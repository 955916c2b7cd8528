// The owner's dialog on this device ("dev-b") for a request another device sent: when one
// opens, that one request never has two open, and what each answer of the agent leads to.
// The agent is the scripted production's dialog; its answers come back at once unless a test
// acts while one is open.
#include "ct-remote/relay/owner_dialogs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "decide_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

class OwnerDialogs : public TwoDevices {
  protected:
    // Builds the receiving device alone. The requests of the other device are put in place with
    // hold_in_b instead of being sent.
    void SetUp() override { build_b(); }

    // Runs the lookup to its end, with any dialog it opens, and returns its code. With `force`
    // set, as for an escalation, a silent request opens a dialog even when nobody is here. The
    // code is "ok" whatever the dialog led to, so tests must look at dialogs and audit entries.
    std::string lookup(const std::string& id, bool force) {
        return code_of(ct::test::run_task(lookup_inbound_request(b->runtime, id, force)));
    }
    // The reply stays in place until another one replaces it, so one call can serve several
    // dialogs.
    void answer(const char* reply) { b->production->dialog_reply = JsonBox(json_of(reply)); }
    // Counts the dialogs registered in the shared state, not those ever shown. It takes the lock
    // itself; if that fails, the test is marked as failed and 0 is returned.
    std::size_t open_dialogs() {
        auto state = b->runtime->lock_remote_state();
        EXPECT_TRUE(state.ok());
        return state ? state->maps().open_dialogs.size() : 0;
    }
    // The owner reported by this computer's agent `age` seconds ago.
    void owner_here(const char* presence, std::int64_t age) {
        auto state = b->runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        // The report is dated back from this device's clock instead of moving the clock, so the
        // requests held here do not age along with it.
        const std::int64_t at = b->clock->now - age;
        Json hint{{"device_id", "dev-b"}, {"state", presence}, {"since", at}, {"sent_at", at}};
        // Replaces the previous report and stays until the next call. Nothing here takes a report
        // away again, so a case that needs none must run before the first call.
        state->maps().local_presence =
            StoredPresence{ct::records::from_value<ct::records::PresenceHint>(hint).value(), at};
    }
    std::vector<Json> rejections() { return ct::test::real_audit_entries(*b->runtime, "remote_ui_rejected"); }
};

// Only the delivery mode differs from the ordinary inbound request, so a different outcome can
// come from nothing else.
Json silent_request(const std::string& id = kDecideId) {
    Json value = inbound_request_value(id);
    value["delivery"]["mode"] = "silent";
    return value;
}

TEST_F(OwnerDialogs, ABannerRequestOpensADialogAndASilentOneOnlyWithTheOwnerHere) {
    answer(R"({"ok":true,"deferred":true})");
    struct Case {
        const char* name;
        Json request;
        const char* presence;  // nullptr: no report from the agent
        std::int64_t age;
        std::size_t dialogs;
    };
    // The order matters: the two cases without a report come first, because a later report would
    // still be in the state. The pair at 120 and 121 seconds marks the edge: a report of presence
    // counts up to and including 120 seconds.
    const std::vector<Case> cases = {
        {"a banner, nobody here", inbound_request_value("r-banner"), nullptr, 0, 1},
        {"silent, nobody here", silent_request("r-silent-away"), nullptr, 0, 0},
        {"silent, the owner present 120 s ago", silent_request("r-silent-120"), "present", 120, 1},
        {"silent, the owner present 121 s ago", silent_request("r-silent-121"), "present", 121, 0},
        {"silent, the owner idle", silent_request("r-silent-idle"), "idle", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hold_in_b(c.request);
        if (c.presence)
            owner_here(c.presence, c.age);
        // The list grows over all cases, so it is emptied here to make the count below that of
        // this case alone.
        b->production->dialogs.clear();
        EXPECT_EQ(lookup(c.request["approval_id"].get<std::string>(), false), "ok");
        ASSERT_EQ(b->production->dialogs.size(), c.dialogs);
        // The lookup has given up its entry by the time it returns, whether or not a dialog was
        // opened.
        EXPECT_EQ(open_dialogs(), 0u);
        if (c.dialogs == 1) {
            const auto& [kind, payload] = b->production->dialogs[0];
            EXPECT_EQ(kind, "remote_approval");
            EXPECT_EQ(payload["request"], c.request);
            EXPECT_EQ(payload["context"], (Json{{"now", kEngineStart}, {"unattended", false}}));
        }
    }
    // A deferred answer leaves no trace: no decision, no audit, the request kept.
    EXPECT_TRUE(rejections().empty());
    EXPECT_EQ(b_written().issued, 0);
    EXPECT_TRUE(b_holds("r-banner"));
    // A request that is gone opens nothing.
    b->production->dialogs.clear();
    // Even a forced lookup answers "ok" for an unknown id, so only the empty list of dialogs shows
    // that nothing happened.
    EXPECT_EQ(lookup("r-unknown", true), "ok");
    EXPECT_TRUE(b->production->dialogs.empty());
}

// Runs a second lookup for the same request from inside the first one's dialog, which is the
// moment an escalation could open a duplicate.
TEST_F(OwnerDialogs, AnEscalationWhileTheDialogIsOpenOpensNoneAndOneAfterItEnded) {
    hold_in_b(silent_request());
    answer(R"({"ok":true,"deferred":true})");
    EXPECT_EQ(lookup(kDecideId, false), "ok");  // silent and nobody here
    EXPECT_TRUE(b->production->dialogs.empty());

    // Filled by the callback while the dialog is up. One element of value 1 proves two things: the
    // callback ran once, and the request was registered as open during that time.
    std::vector<std::size_t> open_meanwhile;
    b->production->during_dialog = [&] {
        open_meanwhile.push_back(open_dialogs());
        EXPECT_EQ(lookup(kDecideId, true), "ok");
    };
    EXPECT_EQ(lookup(kDecideId, true), "ok");
    EXPECT_EQ(b->production->dialogs.size(), 1u) << "the escalation during the dialog opened none";
    EXPECT_EQ(open_meanwhile, std::vector<std::size_t>{1});
    EXPECT_EQ(open_dialogs(), 0u);

    // Without this reset the next dialog would run the callback again, with its own lookup and
    // another element in the list.
    b->production->during_dialog = nullptr;
    EXPECT_EQ(lookup(kDecideId, true), "ok");
    // The entry went away with the first dialog, so the same request may be shown again: one
    // dialog before, two now.
    EXPECT_EQ(b->production->dialogs.size(), 2u);
    EXPECT_EQ(open_dialogs(), 0u);
}

TEST_F(OwnerDialogs, ACancelledDialogIsAuditedAndTheRequestStaysDecidable) {
    hold_in_b(inbound_request_value());
    // The agent's code for a closed dialog is not audited as it stands: it is turned into
    // "user_cancelled".
    answer(R"({"ok":false,"error":"remote_action_cancelled"})");
    EXPECT_EQ(lookup(kDecideId, false), "ok");
    const auto rejected = rejections();
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0]["ok"], false);
    EXPECT_EQ(rejected[0]["reason"], "user_cancelled");
    EXPECT_EQ(rejected[0]["approval_id"], kDecideId);
    EXPECT_EQ(open_dialogs(), 0u);
    EXPECT_TRUE(b_holds(kDecideId));
    // Deciding the same request through the ordinary way still works, so the cancelled dialog
    // neither used up the request nor left it blocked.
    EXPECT_EQ(decide(decide_intent()), "ok");
}

// The choice may come as an object with named fields or as an array with the values by position;
// both must lead to an issued decision. Two requests are held because a decided one is no longer
// there for a second answer.
TEST_F(OwnerDialogs, TheOwnersChoiceInTheDialogIsDecidedWithoutASecondConfirmation) {
    hold_in_b(inbound_request_value());
    hold_in_b(inbound_request_value("r-array"));
    answer(R"({"ok":true,"params":{"approval_id":"01J00DEC1DE000000000000001","decision":"deny",)"
           R"("scope":{"mode":"per_use","level":"credential","until":0},"reason":"not now"}})");
    EXPECT_EQ(lookup(kDecideId, false), "ok");
    answer(R"({"ok":true,"params":["r-array","allow",{"mode":"per_use","level":"credential","until":0},)"
           R"("per_use",null,null]})");
    EXPECT_EQ(lookup("r-array", false), "ok");
    // The answer in the dialog already is the owner's consent, so no further prompt may appear for
    // either form.
    EXPECT_TRUE(b->production->confirmations.empty());
    EXPECT_TRUE(rejections().empty());
    // Sorted by id to fix the order of the rows: kDecideId begins with a digit and so comes before
    // "r-array".
    EXPECT_EQ(b_texts("SELECT approval_id || ' ' || decision FROM issued_approvals ORDER BY approval_id"),
              (std::vector<std::string>{std::string(kDecideId) + " deny", "r-array allow"}));
    EXPECT_FALSE(b_holds(kDecideId));
    EXPECT_EQ(open_dialogs(), 0u);
}

TEST_F(OwnerDialogs, AnAnswerThatDecidesNothingIsAuditedWithItsCode) {
    struct Case {
        const char* name;
        // Holds a whole result rather than just JSON, so that the last case can stand for an agent
        // that gave no answer at all.
        ct::base::Result<JsonBox> reply;
        const char* reason;
    };
    const auto reply = [](const char* text) { return ct::base::Result<JsonBox>(JsonBox(json_of(text))); };
    // The first four cases are choices that fail once they are read or checked against the
    // request. The others fail earlier: a known agent code is audited unchanged, while an unknown
    // one, a reply whose `ok` is not a boolean and a missing agent all become
    // "remote_ui_unavailable".
    const std::vector<Case> cases = {
        {"a choice for another request",
         reply(R"({"ok":true,"params":{"approval_id":"r-other","decision":"allow",)"
               R"("scope":{"mode":"per_use","level":"credential","until":0}}})"),
         "invalid_approval_request"},
        {"params that are no intent", reply(R"({"ok":true,"params":"allow"})"), "invalid_json"},
        {"no params", reply(R"({"ok":true})"), "invalid_json"},
        {"a choice the request does not allow",
         reply(R"({"ok":true,"params":{"approval_id":"01J00DEC1DE000000000000001","decision":"allow",)"
               R"("scope":{"mode":"per_use","level":"credential","until":0},"scope_option":"remember:24h"}})"),
         "invalid_scope"},
        {"a kept agent code", reply(R"({"ok":false,"error":"invalid_remote_scope"})"), "invalid_remote_scope"},
        {"an unknown agent code", reply(R"({"ok":false,"error":"boom"})"), "remote_ui_unavailable"},
        {"an ok that is no boolean", reply(R"({"ok":"true","params":{}})"), "remote_ui_unavailable"},
        {"no agent", ct::base::coded_error("remote_ui_unavailable"), "remote_ui_unavailable"},
    };
    // Held once for all cases, so each failure must leave the request in place for the next; the
    // check at the end of the loop makes sure of that.
    hold_in_b(inbound_request_value());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        b->production->dialog_reply = c.reply;
        // Audit entries add up over the cases, so each case compares with the number before it and
        // reads only the last entry.
        const std::size_t before = rejections().size();
        EXPECT_EQ(lookup(kDecideId, true), "ok");
        const auto rejected = rejections();
        ASSERT_EQ(rejected.size(), before + 1);
        EXPECT_EQ(rejected.back()["reason"], c.reason);
        // The entry names the request the dialog was opened for, also when the answer named
        // another one such as "r-other".
        EXPECT_EQ(rejected.back()["approval_id"], kDecideId);
        EXPECT_EQ(open_dialogs(), 0u);
        EXPECT_TRUE(b_holds(kDecideId));
    }
    // None of the eight answers led to an issued decision, including those that said "allow".
    EXPECT_EQ(b_written().issued, 0);
}

}  // namespace
}  // namespace ct::remote::store::testing

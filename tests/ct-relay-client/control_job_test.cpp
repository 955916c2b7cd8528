/*
 * Runs control jobs end to end and compares two things: the result text the helper is told, and
 * the requests the relay recorded. A job starts as JSON in JobRig::run, goes through
 * run_control_job on the rig's runtime, meets either the relay's own behaviour or an answer set
 * with script(), and comes back as a completion. What one job learns, such as tokens, accounts and
 * the entry for a relay's URL, stays in the rig's context for the next, so the order of runs
 * within a test matters. Tests that walk a table of cases build a new rig for each, so that no
 * case inherits a token from the one before. The request counts matter as much as the results,
 * since they show where a job stopped before sending.
 */
#include "ct-relay-client/control/control_job.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control_job_rig.hpp"
#include "relay_test_kit.hpp"

namespace ct::relay_client {
namespace {

using test::failure;
using test::JobRig;
using test::kJobStartMillis;

// Status 200 is not enough for success: the answer must also fit the request. Three envelopes
// answered with "accepted":2 fail, with "accepted":3 pass, and "ok":false fails although it is
// well formed.
TEST(ControlJob, ARelaysAnswerIsCheckedOnceMoreBeforeItIsReported) {
    struct Case {
        std::string op;
        std::string params;
        std::string route;
        std::string answer;
        std::string expected;
    };
    const std::string three = R"({"envelopes":[)" + test::envelope_text("m1") + "," + test::envelope_text("m2") + "," +
                              test::envelope_text("m3") + "]}";
    // The two failures differ by where the answer goes wrong: one that reads but contradicts the
    // request is invalid_remote_response, while broken JSON such as {"ok":tru is
    // relay_unreachable. The plain challenge job hands on "abc" with exp 5, long past on the rig's
    // clock, because the checks on length and expiry belong to authenticate.
    const Case cases[] = {
        {"messages", three, "POST /v1/messages", R"({"accepted":2})", failure("invalid_remote_response")},
        {"messages", three, "POST /v1/messages", R"({"accepted":3})", R"({"kind":"accepted","value":{"accepted":3}})"},
        {"ack", R"({"ids":["m1"]})", "POST /v1/messages/ack", R"({"ok":false})", failure("invalid_remote_response")},
        {"ack", R"({"ids":["m1"]})", "POST /v1/messages/ack", R"({"ok":true})", R"({"kind":"ok","value":{"ok":true}})"},
        {"pair_finish", R"({"pairing_id":"p1","confirm":{"sas":"123456","sig":"c2ln"}})", "POST /v1/pair/finish",
         R"({"ok":false})", failure("invalid_remote_response")},
        {"ack", R"({"ids":["m1"]})", "POST /v1/messages/ack", R"({"ok":tru)", failure("relay_unreachable")},
        {"challenge", R"({"device_id":"d1"})", "POST /v1/auth/challenge", R"({"challenge":"abc","exp":5})",
         R"({"kind":"challenge","value":{"challenge":"abc","exp":5}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op + " " + c.answer);
        // Jobs are run without a device, so they need no session and reach the scripted route
        // directly.
        JobRig rig;
        rig.relay.script(c.route, {.status = 200, .body = c.answer});
        EXPECT_EQ(rig.run(c.op, c.params), c.expected);
    }
}

// The limit counts distinct relay URLs, whether or not the relay behind one ever answered. Fifteen
// dead addresses and the rig's own relay make sixteen.
TEST(ControlJob, TheSeventeenthRelayIsUnreachableWhileTheFirstSixteenWork) {
    JobRig rig;
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(rig.run("ack", R"({"ids":["m1"]})", std::nullopt, "http://127.0.0." + std::to_string(i + 2) + ":1/"),
                  failure("relay_unreachable"));
    rig.relay.script("POST /v1/messages/ack", {.status = 200, .body = R"({"ok":true})"});
    EXPECT_EQ(rig.run("ack", R"({"ids":["m1"]})"), R"({"kind":"ok","value":{"ok":true}})");
    const auto sent = rig.relay.requests().size();
    EXPECT_EQ(rig.run("ack", R"({"ids":["m1"]})", std::nullopt, "http://127.0.0.99:1/"), failure("relay_unreachable"));
    // The seventeenth address would fail with the same code if it were merely dead, so the result
    // alone proves nothing. The table staying at 16 shows that it was turned away and that no
    // older entry was dropped to make room.
    EXPECT_EQ(rig.context.relays->by_url.size(), 16u);
    EXPECT_EQ(rig.run("ack", R"({"ids":["m1"]})"), R"({"kind":"ok","value":{"ok":true}})");
    // One more than before the seventeenth job: the last ack reached the relay, so a full table
    // does not hinder relays already in it.
    EXPECT_EQ(rig.relay.requests().size(), sent + 1);
}

TEST(ControlJob, AJobWhoseTextIsNotTheRelaysNormalFormSendsNothing) {
    JobRig rig;
    std::string bare = rig.relay.url();
    // The relay's URL ends in a slash; taking it off gives text that names the same relay but is
    // not the normal form.
    bare.pop_back();
    EXPECT_EQ(rig.run("ack", R"({"ids":["m1"]})", std::nullopt, bare), failure("relay_unreachable"));
    // A URL with a path of its own is refused as well, and leaves no entry behind, as the size
    // checked below shows.
    EXPECT_EQ(rig.run("ack", R"({"ids":["m1"]})", std::nullopt, rig.relay.url() + "api/"), failure("relay_unreachable"));
    EXPECT_TRUE(rig.relay.requests().empty());
    EXPECT_EQ(rig.context.relays->by_url.size(), 1u);  // the bare text is an entry of its own
}

// Follows one token through its life: absent, obtained, used, reused by a second sign-in, and
// dropped on a 401. The running request count tells a refusal by the relay from one made locally,
// as both report unauthorized.
TEST(ControlJob, AnAuthenticatedDeviceSendsUnderItsTokenUntilTheRelayRefusesIt) {
    JobRig rig;
    ASSERT_TRUE(rig.relay.register_device("dev-1", "acc-1", rig.key.dk_pub()).ok());
    // The envelopes are delivered to d2, so it must be known to the relay before any are sent. It
    // has a key of its own and never signs in here.
    ASSERT_TRUE(rig.relay.register_device("d2", "acc-1", test::RelayDeviceKey().dk_pub()).ok());
    // A job naming a device before it signed in sends nothing.
    const std::string one = R"({"envelopes":[)" + test::envelope_text("m1") + "]}";
    EXPECT_EQ(rig.run("messages", one, "dev-1"), failure("unauthorized"));
    EXPECT_TRUE(rig.relay.requests().empty());

    EXPECT_EQ(rig.run("authenticate", rig.device_record("dev-1")),
              R"({"kind":"authenticated","value":{"account_id":"acc-1"}})");
    EXPECT_EQ(rig.run("messages", one, "dev-1"), R"({"kind":"accepted","value":{"accepted":1}})");
    const auto seen = rig.relay.requests();
    // Two requests for the sign-in and one for the messages. The earlier refused job added none,
    // so the indexes below start at the challenge.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, "/v1/auth/challenge");
    EXPECT_EQ(seen[1].target, "/v1/auth/verify");
    EXPECT_EQ(seen[2].target, "/v1/messages");
    EXPECT_EQ(rig.relay.mailbox("d2").size(), 1u);

    // A second sign-in within the token's life asks the relay nothing.
    EXPECT_EQ(rig.run("authenticate", rig.device_record("dev-1")),
              R"({"kind":"authenticated","value":{"account_id":"acc-1"}})");
    EXPECT_EQ(rig.relay.requests().size(), 3u);

    // A 401 forgets the token; the next job for the device sends nothing.
    rig.relay.script("POST /v1/messages", {.status = 401, .body = "{}"});
    EXPECT_EQ(rig.run("messages", one, "dev-1"), failure("unauthorized"));
    // The fourth request is the one that drew the 401. The job is not retried with a new sign-in;
    // it reports the failure and leaves signing in to a later job.
    EXPECT_EQ(rig.relay.requests().size(), 4u);
    EXPECT_EQ(rig.run("messages", one, "dev-1"), failure("unauthorized"));
    EXPECT_EQ(rig.relay.requests().size(), 4u);
}

TEST(ControlJob, ADeviceRegisteredByAJobSignsInUnderTheAccountTheRelayOpened) {
    JobRig rig;
    const auto registered = nlohmann::json::parse(rig.run("register", rig.device_record("dev-1")));
    // Must stop the test on failure: a failure's "value" is a string, and asking a string for a
    // member by name, as the next lines do, makes the JSON library throw.
    ASSERT_EQ(registered.value("kind", ""), "registered") << registered;
    EXPECT_EQ(registered["value"].value("device_id", ""), "dev-1") << registered;
    // The relay chooses the account id, so it is taken from the answer and then expected again
    // from the sign-in.
    const std::string account = registered["value"].value("account_id", "");
    EXPECT_EQ(rig.run("authenticate", rig.device_record("dev-1")),
              R"({"kind":"authenticated","value":{"account_id":")" + account + R"("}})");
    const auto seen = rig.relay.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, "/v1/devices");
    // Both sides are parsed before they are compared, so the order of members in the body does not
    // matter.
    EXPECT_EQ(nlohmann::json::parse(seen[0].body), nlohmann::json::parse(rig.device_record("dev-1")));
    for (const auto& [name, value] : seen[0].headers)
        EXPECT_NE(name, "Authorization");
}

TEST(ControlJob, ASignatureThatDoesNotVerifyWithTheDevicesKeyIsNeverSent) {
    JobRig rig;
    ASSERT_TRUE(rig.relay.register_device("dev-1", "acc-1", rig.key.dk_pub()).ok());
    test::RelayDeviceKey other;
    std::string record = rig.device_record("dev-1");
    // dk_pub() is the same text that device_record() put into the record, so a plain text search
    // finds it and the swap leaves the rest untouched.
    const auto at = record.find(rig.key.dk_pub());
    record.replace(at, rig.key.dk_pub().size(), other.dk_pub());
    EXPECT_EQ(rig.run("authenticate", record), failure("relay_unreachable"));
    const auto seen = rig.relay.requests();
    // One request means that the challenge was fetched and the exchange ended before
    // /v1/auth/verify.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/auth/challenge");
}

// A 404 means the device is already gone, which is what the deletion wanted, so it is reported
// like a success.
TEST(ControlJob, DeletingADeviceTheRelayNoLongerKnowsIsOk) {
    JobRig rig;
    ASSERT_TRUE(rig.relay.register_device("dev-b", "acc-1", rig.key.dk_pub()).ok());
    ASSERT_EQ(rig.run("authenticate", rig.device_record("dev-b")),
              R"({"kind":"authenticated","value":{"account_id":"acc-1"}})");
    rig.relay.script("DELETE /v1/devices/dev-b", {.status = 404, .body = "{}"});
    EXPECT_EQ(rig.run("delete_device", R"({"device_id":"dev-b","challenge":"ch","sig":"sg"})", "dev-b"),
              R"({"kind":"ok","value":{"ok":true}})");
    const auto seen = rig.relay.requests().back();
    EXPECT_EQ(seen.method, "DELETE");
    EXPECT_EQ(seen.target, "/v1/devices/dev-b");
    // The challenge and signature from the job's params are not part of the body.
    EXPECT_EQ(seen.body, R"({"by":"device"})");
    // Without a device there is no session to delete under.
    EXPECT_EQ(rig.run("delete_device", R"({"device_id":"dev-b","challenge":"ch","sig":"sg"})"), failure("unauthorized"));
}

// A device id that is not of a device id's form would move the DELETE onto another path
// ("v1/" for "..", whose 404 would count as done): it is refused before any request.
TEST(ControlJob, ADeletionOfAnIdThatIsNoDeviceIdIsRefusedBeforeAnyRequest) {
    JobRig rig;
    ASSERT_TRUE(rig.relay.register_device("dev-b", "acc-1", rig.key.dk_pub()).ok());
    // Signed in first, so that the ids below fail for their form, as forbidden, and not as
    // unauthorized for want of a token.
    ASSERT_EQ(rig.run("authenticate", rig.device_record("dev-b")),
              R"({"kind":"authenticated","value":{"account_id":"acc-1"}})");
    const std::size_t before = rig.relay.requests().size();
    for (const std::string& id : std::vector<std::string>{".", "..", "a/b", "a%2Fb", "dev b", "dev\\u0009b", "", "d\\\"b", std::string(257, 'd')}) {
        const std::string params = R"({"device_id":")" + id + R"(","challenge":"ch","sig":"sg"})";
        EXPECT_EQ(rig.run("delete_device", params, "dev-b"), failure("forbidden")) << id;
    }
    EXPECT_EQ(rig.relay.requests().size(), before);
}

// The tokens and accounts of a relay are cleared only if the answer has "ok":true, the account
// that was asked for, and the new recovery code. Each other case breaks one of these three, and
// the devices must then go on working, since the recovery cannot be relied on to have happened.
TEST(ControlJob, ARecoveryThatMatchesForgetsEveryDeviceOfTheAccount) {
    const std::string old_code(43, 'B');
    const std::string new_code(43, 'A');
    struct Case {
        std::string answer;
        std::string expected;
        bool forgotten;
    };
    const Case cases[] = {
        {R"({"ok":true,"account_id":"acc-1","device_id":"dev-3","recovery_code":")" + new_code + R"("})",
         // The helper's view of the result, its members in byte order.
         R"({"kind":"recovered","value":{"account_id":"acc-1","device_id":"dev-3","ok":true,"recovery_code":")" +
             new_code + R"("}})",
         true},
        {R"({"ok":false,"account_id":"acc-1","device_id":"dev-3","recovery_code":")" + new_code + R"("})",
         failure("invalid_remote_response"), false},
        {R"({"ok":true,"account_id":"acc-1","device_id":"dev-3","recovery_code":")" + old_code + R"("})",
         failure("invalid_remote_response"), false},
        {R"({"ok":true,"account_id":"acc-2","device_id":"dev-3","recovery_code":")" + new_code + R"("})",
         failure("invalid_remote_response"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        JobRig rig;
        for (const char* device : {"dev-1", "dev-2"}) {
            ASSERT_TRUE(rig.relay.register_device(device, "acc-1", rig.key.dk_pub()).ok());
            ASSERT_EQ(rig.run("authenticate", rig.device_record(device)),
                      R"({"kind":"authenticated","value":{"account_id":"acc-1"}})");
        }
        // Only the receiver of the envelopes. It does not sign in, so it is not among the devices
        // counted at the end.
        ASSERT_TRUE(rig.relay.register_device("d2", "acc-1", test::RelayDeviceKey().dk_pub()).ok());
        rig.relay.script("POST /v1/recovery", {.status = 200, .body = c.answer});
        const std::string request = R"({"account_id":"acc-1","recovery_code":")" + old_code +
                                    R"(","new_recovery_code":")" + new_code + R"(","device":)" +
                                    rig.device_record("dev-3") + R"(,"nonce":"n1","sig":"c2ln"})";
        // Run without a device id, so the request goes out under no session; the headers are
        // checked for that below.
        EXPECT_EQ(rig.run("recover_account", request), c.expected);
        const auto recovery = rig.relay.requests().back();
        EXPECT_EQ(recovery.target, "/v1/recovery");
        for (const auto& [name, value] : recovery.headers)
            EXPECT_NE(name, "Authorization");

        // Counted after the recovery request, so that the sum further down covers just the two
        // message jobs.
        const std::size_t sent = rig.relay.requests().size();
        const std::string one = R"({"envelopes":[)" + test::envelope_text("m1") + "]}";
        for (const char* device : {"dev-1", "dev-2"})
            EXPECT_EQ(rig.run("messages", one, device),
                      c.forgotten ? failure("unauthorized") : R"({"kind":"accepted","value":{"accepted":1}})");
        // With the tokens forgotten neither job sends anything; otherwise dev-1 and dev-2 send one
        // request each.
        EXPECT_EQ(rig.relay.requests().size(), sent + (c.forgotten ? 0 : 2));
        // The remembered accounts must go along with the tokens, or a later sign-in could fall
        // back on an account kept from before the recovery. The rig has used a single URL, so
        // begin() is its entry.
        EXPECT_EQ(rig.context.relays->by_url.begin()->second->accounts.by_device.size(), c.forgotten ? 0u : 2u);
    }
}

// A recovery may run without any session, as above, but once the job names a device that device
// needs a live token. The job does not fall back to sending without one.
TEST(ControlJob, ARecoveryNamingADeviceWithoutALiveTokenSendsNothing) {
    JobRig rig;
    const std::string request = R"({"account_id":"acc-1","recovery_code":")" + std::string(43, 'B') +
                                R"(","new_recovery_code":")" + std::string(43, 'A') + R"(","device":)" +
                                rig.device_record("dev-3") + R"(,"nonce":"n1","sig":"c2ln"})";
    EXPECT_EQ(rig.run("recover_account", request, "dev-3"), failure("unauthorized"));
    EXPECT_TRUE(rig.relay.requests().empty());
}

TEST(ControlJob, ASignInTakesOnlyAChallengeAndATokenOfTheRightShape) {
    const std::int64_t now = kJobStartMillis / 1000;
    // 43 characters of base64url hold 258 bits, which is 32 bytes and 2 bits over. In the same way
    // 42 characters give 31 bytes and 44 give 33, the two lengths refused below.
    const std::string challenge32 = std::string(42, 'A') + "A";
    const std::string token43(43, 't');
    const auto challenge = [&](const std::string& text, std::int64_t exp) {
        return R"({"challenge":")" + text + R"(","exp":)" + std::to_string(exp) + "}";
    };
    const auto verified = [&](const std::string& token, const std::string& account_member) {
        return R"({"session_token":")" + token + R"(","exp":)" + std::to_string(now + 3600) + account_member + "}";
    };
    const std::string authenticated = R"({"kind":"authenticated","value":{"account_id":"acc-9"}})";
    struct Case {
        std::string name;
        std::string challenge_answer;
        std::string verify_answer;
        std::string expected;
        // 1 where the challenge itself is refused, 2 where the exchange got as far as the verify
        // answer.
        std::size_t requests;
    };
    // A challenge whose exp equals the current second already counts as expired. A "+" is outside
    // the base64url alphabet and fails as relay_unreachable, unlike a readable challenge of the
    // wrong length. Tokens of 43 characters pass and 44 do not. The account must be present, since
    // this rig has none from an earlier sign-in, and must be non-empty text without control
    // characters; \t stands in the JSON and becomes a tab when read.
    const Case cases[] = {
        {"as expected", challenge(challenge32, now + 60), verified(token43, R"(,"account_id":"acc-9")"), authenticated, 2},
        {"31 bytes", challenge(std::string(42, 'A'), now + 60), "", failure("invalid_identity_challenge"), 1},
        {"33 bytes", challenge(std::string(44, 'A'), now + 60), "", failure("invalid_identity_challenge"), 1},
        {"not base64url", challenge(std::string(42, 'A') + "+", now + 60), "", failure("relay_unreachable"), 1},
        {"challenge expired", challenge(challenge32, now), "", failure("invalid_identity_challenge"), 1},
        {"44-byte token", challenge(challenge32, now + 60), verified(std::string(44, 't'), R"(,"account_id":"acc-9")"),
         failure("invalid_remote_response"), 2},
        {"no account ever", challenge(challenge32, now + 60), verified(token43, ""), failure("invalid_remote_response"), 2},
        {"account not text", challenge(challenge32, now + 60), verified(token43, R"(,"account_id":7)"),
         failure("invalid_remote_response"), 2},
        {"account empty", challenge(challenge32, now + 60), verified(token43, R"(,"account_id":"")"),
         failure("invalid_remote_response"), 2},
        {"account with a tab", challenge(challenge32, now + 60), verified(token43, R"(,"account_id":"a\tb")"),
         failure("invalid_remote_response"), 2},
        {"account of 257 bytes", challenge(challenge32, now + 60),
         verified(token43, R"(,"account_id":")" + std::string(257, 'a') + R"(")"), failure("invalid_remote_response"), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobRig rig;
        rig.relay.script("POST /v1/auth/challenge", {.status = 200, .body = c.challenge_answer});
        if (!c.verify_answer.empty())
            rig.relay.script("POST /v1/auth/verify", {.status = 200, .body = c.verify_answer});
        // dev-1 is not registered with the relay; the scripted answers stand in for what the relay
        // would say about it.
        EXPECT_EQ(rig.run("authenticate", rig.device_record("dev-1")), c.expected);
        EXPECT_EQ(rig.relay.requests().size(), c.requests);
    }
}

TEST(ControlJob, ATokenIsReusedWhileMoreThanAMinuteIsLeftAndAnAccountKeptFromBefore) {
    const std::int64_t now = kJobStartMillis / 1000;
    JobRig rig;
    // Good for both sign-ins below: the second happens at now + 1, when the challenge still has 59
    // seconds left.
    const std::string challenge = R"({"challenge":")" + std::string(43, 'A') + R"(","exp":)" + std::to_string(now + 60) + "}";
    rig.relay.script("POST /v1/auth/challenge", {.status = 200, .body = challenge});
    // First sign-in: a token for 61 s and the account.
    rig.relay.script("POST /v1/auth/verify", {.status = 200,
                                              .body = R"({"session_token":")" + std::string(43, 't') + R"(","exp":)" +
                                                      std::to_string(now + 61) + R"(,"account_id":"acc-9"})"});
    const std::string authenticated = R"({"kind":"authenticated","value":{"account_id":"acc-9"}})";
    EXPECT_EQ(rig.run("authenticate", rig.device_record("dev-1")), authenticated);
    EXPECT_EQ(rig.relay.requests().size(), 2u);
    // 61 s left: reused, nothing sent.
    EXPECT_EQ(rig.run("authenticate", rig.device_record("dev-1")), authenticated);
    EXPECT_EQ(rig.relay.requests().size(), 2u);
    // One second later 60 s are left: purged, a fresh exchange whose answer names no account
    // succeeds with the one kept from before.
    rig.clock->advance(1000);
    rig.relay.script("POST /v1/auth/verify", {.status = 200,
                                              .body = R"({"session_token":")" + std::string(43, 'u') + R"(","exp":)" +
                                                      std::to_string(now + 3600) + "}"});
    EXPECT_EQ(rig.run("authenticate", rig.device_record("dev-1")), authenticated);
    EXPECT_EQ(rig.relay.requests().size(), 4u);
}

// A sign-in holds the relay's tokens from start to end, so a job for a device that already has a
// token still has to wait. The helper is stopped in the middle of signing to keep the first job
// there.
TEST(ControlJob, WhileOneDeviceSignsInAnotherDevicesJobWaitsForTheTokens) {
    JobRig rig;
    for (const char* device : {"dev-1", "dev-2"})
        ASSERT_TRUE(rig.relay.register_device(device, "acc-1", rig.key.dk_pub()).ok());
    ASSERT_TRUE(rig.relay.register_device("d2", "acc-1", test::RelayDeviceKey().dk_pub()).ok());
    ASSERT_EQ(rig.run("authenticate", rig.device_record("dev-2")),
              R"({"kind":"authenticated","value":{"account_id":"acc-1"}})");

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> signing = false;
    // Set after dev-2 has signed in and while no job is running, because the helper calls
    // before_sign without a lock. Only dev-1's sign-in passes through it, as a messages job asks
    // for no signature.
    rig.before_sign = [&] {
        signing = true;
        released.wait();
    };
    auto first = std::async(std::launch::async, [&] { return rig.run("authenticate", rig.device_record("dev-1")); });
    // The second job may start only once the first is known to be inside its sign-in; otherwise it
    // could get to the tokens first and finish at once.
    ASSERT_TRUE(test::settles([&] { return signing.load(); }));
    const std::string one = R"({"envelopes":[)" + test::envelope_text("m1") + "]}";
    auto second = std::async(std::launch::async, [&] { return rig.run("messages", one, "dev-2"); });
    // Shows only that the job was still waiting after 200 ms. The order of the requests, checked
    // at the end, is the firmer evidence.
    EXPECT_FALSE(test::settles([&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                               std::chrono::milliseconds(200)));
    release.set_value();
    EXPECT_EQ(first.get(), R"({"kind":"authenticated","value":{"account_id":"acc-1"}})");
    EXPECT_EQ(second.get(), R"({"kind":"accepted","value":{"accepted":1}})");
    std::vector<std::string> targets;
    for (const auto& request : rig.relay.requests())
        targets.push_back(request.target);
    // The first pair is dev-2's sign-in during the setup, the second is dev-1's. The messages come
    // after dev-1's verify, although that job was started while dev-1 was still signing.
    EXPECT_EQ(targets, (std::vector<std::string>{"/v1/auth/challenge", "/v1/auth/verify", "/v1/auth/challenge",
                                                 "/v1/auth/verify", "/v1/messages"}));
}

}  // namespace
}  // namespace ct::relay_client

/*
 * Tests the layer beneath the control jobs: one request to a relay, the reading of its answer, the
 * choice of a session token, and the check of a job's target. RequestRig joins a test relay to a
 * client entry whose token table the tests fill by hand, so no sign-in is needed. send() runs
 * control_request to its end; an answer that passes is then given to read_control_answer, which
 * turns the body into a record. The request may also remove tokens from the entry, which is the
 * state that the eviction cases look at.
 */
#include "ct-relay-client/control/control_request.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ct-async/own_runtime.hpp"
#include "support/test_relay.hpp"

namespace ct::relay_client {
namespace {

using ct::test::TestRelay;

// Reduces a result to one word, so that success and failure codes fit in one column of expected
// text. The value of a success is dropped.
template <class T>
std::string result_text(const ct::base::Result<T>& r) {
    return r.ok() ? "ok" : r.error().code.value_or("(no code)");
}

// Gives the first header with exactly this name, upper and lower case included, or "(none)", which
// lets a test tell an absent header from an empty one.
std::string header_of(const TestRelay::Recorded& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
        if (k == name)
            return v;
    return "(none)";
}

// The entry is built from relay.url(), so the relay has to be declared before it. Each rig starts
// with an empty token table.
struct RequestRig {
    TestRelay relay;
    std::shared_ptr<RelayClientEntry> entry = relay_client_for_url(relay.url()).value();

    ct::base::Result<ControlAnswer> send(ControlRequest request) {
        // Blocks until the request has ended, so a test can look at the relay's records and the
        // token table straight afterwards.
        return ct::async::detail::run_on_own_runtime(control_request(*entry, std::move(request)));
    }
    // Writes straight into the table and replaces any token the device had. exp is in seconds, and
    // the default lies far enough ahead not to expire during a test.
    void keep_token(const std::string& device, const std::string& token, std::int64_t exp = 4'000'000'000) {
        entry->tokens.by_device[device] = ControlToken{ct::base::SecretString(token), exp};
    }
    // The names come in the table's own order, and the expected lists are compared with that
    // order.
    std::vector<std::string> devices_with_tokens() const {
        std::vector<std::string> out;
        for (const auto& [device, token] : entry->tokens.by_device)
            out.push_back(device);
        return out;
    }
};

struct StatusCase {
    unsigned status;
    std::string body;
    std::string expected;
};

TEST(ControlRequest, AnswersBecomeTheRecordOrTheirStatusFailure) {
    // {"ok":true is 10 characters and the closing brace makes 11, so padding with the limit less
    // 11 spaces gives a body of exactly the limit, the largest that is taken.
    const std::string mib_object = R"({"ok":true)" + std::string(kControlBodyLimit - 11, ' ') + "}";
    ASSERT_EQ(mib_object.size(), kControlBodyLimit);
    const std::string mib_error(kControlBodyLimit + 1, 'x');
    // A failing status decides the result without its body being read as a record: 403 with an
    // empty body is still forbidden. Size comes before status, so an oversized 500 is
    // payload_too_large and not relay_unreachable. For 200 and 201 the body must be a single
    // object with no repeated member; extra members are allowed, and "ok":false passes here
    // because only its type is checked.
    const StatusCase cases[] = {
        {200, R"({"ok":true})", "ok"},
        {201, R"({"ok":false,"more":1})", "ok"},
        {200, mib_object, "ok"},
        {400, "{}", "bad_envelope"},
        {401, "{}", "unauthorized"},
        {403, "", "forbidden"},
        {404, "{}", "unknown_token"},
        {409, "{}", "replay"},
        {410, "{}", "expired"},
        {413, "{}", "payload_too_large"},
        {429, "{}", "rate_limited"},
        {500, R"({"ok":true})", "relay_unreachable"},
        {302, "{}", "relay_unreachable"},
        {199, "{}", "relay_unreachable"},
        {200, "[]", "invalid_json"},
        {200, R"("ok")", "invalid_json"},
        {200, R"({"ok":true,"ok":true})", "invalid_json"},
        {200, R"({"ok":true} {})", "invalid_json"},
        {200, R"({"ok":"yes"})", "invalid_json"},
        {200, "", "invalid_json"},
        {500, mib_error, "payload_too_large"},
        {200, mib_error, "payload_too_large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 40));
        RequestRig rig;
        rig.relay.script("POST /v1/messages/ack", {.status = c.status, .body = c.body});
        const auto answer = rig.send(ControlRequest{"POST", "v1/messages/ack", "{}", std::nullopt, {}});
        if (!answer.ok()) {
            // A failure may come from the request itself or from reading the record below; the
            // table names the code and not the step.
            EXPECT_EQ(result_text(answer), c.expected);
            continue;
        }
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(result_text(read_control_answer<ct::records::OkResponse>(*answer)), c.expected);
    }
}

TEST(ControlRequest, TheRequestCarriesItsBodyTokenAndHeaders) {
    RequestRig rig;
    rig.relay.script("DELETE /v1/devices/a%2Fb", {.status = 200, .body = R"({"ok":true})"});
    const auto answer = rig.send(ControlRequest{"DELETE", "v1/devices/a%2Fb", R"({"by":"device"})",
                                                ct::base::SecretString("tok-1"),
                                                {{"x-ct-challenge", "ch"}, {"x-ct-strong-signature", "sg"}}});
    ASSERT_TRUE(answer.ok()) << result_text(answer);
    const auto seen = rig.relay.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "DELETE");
    // The path reaches the relay as given: %2F is neither decoded to a slash nor encoded a second
    // time.
    EXPECT_EQ(seen[0].target, "/v1/devices/a%2Fb");
    EXPECT_EQ(seen[0].body, R"({"by":"device"})");
    EXPECT_EQ(header_of(seen[0], "Content-Type"), "application/json");
    EXPECT_EQ(header_of(seen[0], "Authorization"), "Device tok-1");
    EXPECT_EQ(header_of(seen[0], "x-ct-challenge"), "ch");
    EXPECT_EQ(header_of(seen[0], "x-ct-strong-signature"), "sg");

    // Without a token there is no Authorization at all.
    rig.relay.script("POST /v1/auth/challenge", {.status = 200, .body = "{}"});
    ASSERT_TRUE(rig.send(ControlRequest{"POST", "v1/auth/challenge", "{}", std::nullopt, {}}).ok());
    EXPECT_EQ(header_of(rig.relay.requests().at(1), "Authorization"), "(none)");
}

// Control characters are caught before anything is sent, since a line break in a value would end
// the header and start another. A bad token is blamed on the relay that issued it, as
// invalid_remote_response, while a bad extra header gives relay_unreachable.
TEST(ControlRequest, ValuesThatAreNoHeaderValuesSendNothing) {
    RequestRig rig;
    EXPECT_EQ(result_text(rig.send(ControlRequest{"POST", "v1/messages", "{}", ct::base::SecretString("a\nb"), {}})),
              "invalid_remote_response");
    EXPECT_EQ(result_text(rig.send(ControlRequest{"POST", "v1/messages", "{}", ct::base::SecretString("a\x7f"), {}})),
              "invalid_remote_response");
    EXPECT_EQ(result_text(rig.send(ControlRequest{"DELETE", "v1/devices/x", "{}", ct::base::SecretString("t"),
                                                  {{"x-ct-challenge", "a\r\nb"}}})),
              "relay_unreachable");
    EXPECT_TRUE(rig.relay.requests().empty());
    // A tab is a header value.
    rig.relay.script("POST /v1/messages", {.status = 200, .body = R"({"accepted":0})"});
    EXPECT_EQ(result_text(rig.send(ControlRequest{"POST", "v1/messages", "{}", ct::base::SecretString("a\tb"), {}})),
              "ok");
}

TEST(ControlRequest, ARelayThatCannotBeReachedOrDropsTheRequestIsUnreachable) {
    RequestRig rig;
    rig.relay.script("POST /v1/messages", {.close = true});
    EXPECT_EQ(result_text(rig.send(ControlRequest{"POST", "v1/messages", "{}", std::nullopt, {}})), "relay_unreachable");
    // The relay announces 100 bytes but gives a body of 14. The answer is cut short, and neither
    // its status 200 nor the complete JSON in it makes it a success.
    rig.relay.script("POST /v1/messages", {.status = 200, .body = R"({"accepted":1})", .content_length = 100});
    EXPECT_EQ(result_text(rig.send(ControlRequest{"POST", "v1/messages", "{}", std::nullopt, {}})), "relay_unreachable");
}

struct EvictionCase {
    const char* path;
    unsigned status;
    bool with_token;
    std::vector<std::string> left;
};

TEST(ControlRequest, ARefusedTokenOrASuccessfulPairingStepForgetsEveryDeviceHoldingIt) {
    // Tokens are removed by value: dev-1 and dev-2 share tok-A and go together, while dev-3 with
    // tok-B stays. It takes a 401, or a success on pair/complete or pair/finish, and the request
    // must have carried the token. A 403, a failed finish and a successful pair/start change
    // nothing.
    const EvictionCase cases[] = {
        {"v1/messages", 401, true, {"dev-3"}},
        {"v1/messages", 401, false, {"dev-1", "dev-2", "dev-3"}},
        {"v1/messages", 200, true, {"dev-1", "dev-2", "dev-3"}},
        {"v1/messages", 403, true, {"dev-1", "dev-2", "dev-3"}},
        {"v1/pair/complete", 200, true, {"dev-3"}},
        {"v1/pair/finish", 201, true, {"dev-3"}},
        {"v1/pair/finish", 500, true, {"dev-1", "dev-2", "dev-3"}},
        {"v1/pair/start", 200, true, {"dev-1", "dev-2", "dev-3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status));
        RequestRig rig;
        rig.keep_token("dev-1", "tok-A");
        rig.keep_token("dev-2", "tok-A");
        rig.keep_token("dev-3", "tok-B");
        // The body is no object and could not be read as a record, yet the tokens still go, so
        // eviction rests on the status and path alone.
        rig.relay.script(std::string("POST /") + c.path, {.status = c.status, .body = "[]"});
        std::optional<ct::base::SecretString> token;
        if (c.with_token)
            token = ct::base::SecretString("tok-A");
        (void)rig.send(ControlRequest{"POST", c.path, "{}", token, {}});
        EXPECT_EQ(rig.devices_with_tokens(), c.left);
    }
}

// A token is usable while exp is later than now: now + 1 passes and now itself does not. The
// one-minute margin that a sign-in applies before reusing a token does not count here.
TEST(ControlRequest, ASessionIsTheDevicesTokenWhileItHasNotExpired) {
    RequestRig rig;
    constexpr std::int64_t now = 1'700'000'000;
    rig.keep_token("live", "tok-live", now + 1);
    rig.keep_token("due", "tok-due", now);
    ct::records::RelayControlJob job;
    job.relay_url = rig.entry->text;
    const auto select = [&](std::optional<std::string> device, bool required) {
        job.device_id = std::move(device);
        return ct::async::detail::run_on_own_runtime(select_session(*rig.entry, job, required, now));
    };
    const auto live = select("live", false);
    ASSERT_TRUE(live.ok());
    ASSERT_TRUE(live->has_value());
    EXPECT_EQ((*live)->view(), "tok-live");
    EXPECT_EQ(result_text(select("due", false)), "unauthorized");
    EXPECT_EQ(result_text(select("unknown", false)), "unauthorized");
    // A job without a device succeeds with no token, unless the caller requires a session. That is
    // why the result holds an optional: an empty one means "send without a token", not a failure.
    const auto none = select(std::nullopt, false);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(result_text(select(std::nullopt, true)), "unauthorized");
}

// The entry is built from text without the final slash and keeps the normal form. The job's own
// text is compared as it stands, so the very text that made the entry is refused until the slash
// is added.
TEST(ControlRequest, AJobRunsOnlyAgainstTheRelayItsTextNamesInNormalForm) {
    const auto entry = relay_client_for_url("https://relay.test").value();
    ct::records::RelayControlJob job;
    job.relay_url = "https://relay.test";
    const auto refused = check_job_target(*entry, job);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, std::optional<std::string>("invalid_relay_url"));
    job.relay_url = "https://relay.test/";
    EXPECT_TRUE(check_job_target(*entry, job).ok());
}

}  // namespace
}  // namespace ct::relay_client

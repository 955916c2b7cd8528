/*
 * Runs stop_hook_decide against a scripted server playing the helper and checks both sides: the
 * answer as compact JSON text, and the exact request lines the hook sent. The small builders
 * produce the server's replies and the expected requests as raw text, so malformed values can be
 * fed in as easily as good ones. A full run asks for the agent's pending approvals, then sends one
 * stop_block request per usable entry, and the approvals that were allowed are named in the
 * answer. Scripted replies are consumed in request order, so a script must list them in that
 * order.
 */
#include "ct-hook/stop_hook.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "support/scripted_server.hpp"

namespace ct::hook {
namespace {

using ct::test::ScriptedServer;

// The expected request lines spell this pid out as 4242, so the two must change together.
constexpr std::uint32_t kAgent = 4242;
// An entry has to expire strictly after this moment: 1000 is skipped below, while 1001 still
// blocks.
constexpr std::int64_t kNow = 1000;
// kA and kC differ in their last character alone, so treating ids as equal by a prefix would show
// up as a missing request.
const std::string kA = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
const std::string kB = "7ZZZZZZZZZZZZZZZZZZZZZZZZZ";
const std::string kC = "01ARZ3NDEKTSV4RRFFQ69G5FAW";

// The event value of `stop_hook_text`, kept to the end of the test program: the hook views it.
const EventValue& stop_hook_parse(std::string_view stop_hook_text) {
    // A deque keeps references to its elements valid as it grows at the end. In a vector, growth
    // would move the strings and leave earlier documents viewing dead bytes.
    static std::deque<std::pair<std::string, std::optional<EventDocument>>> kept;
    auto& [bytes, document] = kept.emplace_back(std::string(stop_hook_text), std::nullopt);
    // Parsed from the stored copy, not from the argument, whose bytes may be gone after the call.
    document = parse_event(bytes, 128);
    EXPECT_TRUE(document) << stop_hook_text;
    // EXPECT_TRUE doesn't stop the function, so a failed parse still needs something to return a
    // reference to.
    static const EventValue null;
    return document ? document->root() : null;
}

// "none" without quotes can't be mistaken for serialized JSON, so it marks the empty answer
// unambiguously.
std::string stop_hook_text(const HookAnswer& answer) {
    return answer ? ct::base::json::to_std(ct::base::json::write_compact(*answer)) : std::string("none");
}

ScriptedServer::Reply line(const std::string& reply) { return {ScriptedServer::Piece{reply + "\n"}}; }

// Both values are pasted in as raw JSON, so the caller picks the type: "2000" gives a number and
// "\"2000\"" a string. An empty blocks leaves the member out altogether.
std::string entry(const std::string& id, const std::string& expires = "2000", const std::string& blocks = "0") {
    std::string out = R"({"approval_id":")" + id + R"(","expires_at":)" + expires;
    if (!blocks.empty())
        out += R"(,"stop_hook_blocks":)" + blocks;
    return out + "}";
}

// Adds no newline; line() does that for replies in a multi-step script.
std::string pending(const std::vector<std::string>& entries) {
    std::string out = R"({"ok":true,"result":{"pending":[)";
    for (std::size_t k = 0; k < entries.size(); ++k)
        out += (k ? "," : "") + entries[k];
    return out + "]}}";
}

std::string allowed(bool yes) { return std::string(R"({"ok":true,"result":{"allowed":)") + (yes ? "true" : "false") + "}}"; }

// Compared as text, so member order and spacing matter. Ids count up per link, and the list
// request takes 1, so the first block request has id 2.
std::string block_request(int id, const std::string& approval) {
    return R"({"id":)" + std::to_string(id) + R"(,"op":"remote.pending.stop_block","params":{"approval_id":")" +
           approval + R"("}})";
}

// A true flag or an integer count of at least 3 ends the hook early, in either spelling. A false
// flag doesn't cancel a count of 5.
TEST(StopHook, LoopMarkersEndItBeforeAnyConnection) {
    for (const char* input : {R"({"stop_hook_active":true})", R"({"loop_count":3})",
                              R"({"stopHookActive":false,"loop_count":5})", R"({"loopCount":9})"}) {
        ScriptedServer server(pending({}));
        HelperLink link({server.connector()});
        EXPECT_EQ(stop_hook_text(stop_hook_decide("claude-stop", stop_hook_parse(input), link, kAgent, kNow)), "none") << input;
        EXPECT_FALSE(server.connected()) << input;
    }
    // None of these count as a marker: 2 is below the limit, the strings, the fraction and the
    // negative number are ignored, and a present stop_hook_active wins over stopHookActive.
    for (const char* input : {R"({"loop_count":2})", R"({"loop_count":"3"})", R"({"loop_count":3.5})",
                              R"({"loop_count":-4})", R"({"stop_hook_active":false,"stopHookActive":true})",
                              R"({"stop_hook_active":"true"})", "[]"}) {
        ScriptedServer server(pending({}));
        HelperLink link({server.connector()});
        EXPECT_EQ(stop_hook_text(stop_hook_decide("claude-stop", stop_hook_parse(input), link, kAgent, kNow)), "none") << input;
        // The empty list yields "none" here too, so the sent request is what tells these inputs
        // from the first group.
        EXPECT_EQ(server.lines(), std::vector<std::string>{R"({"id":1,"op":"remote.pending.for_agent","params":{"agent_pid":4242}})"})
            << input;
    }
    // Not a stop event, or no agent: nothing is asked.
    ScriptedServer server(pending({}));
    HelperLink link({server.connector()});
    EXPECT_EQ(stop_hook_text(stop_hook_decide("tool", stop_hook_parse("{}"), link, kAgent, kNow)), "none");
    // The pid is passed as a result, so a failed lookup reaches the hook as an error and ends it
    // before connecting.
    const ct::base::Result<std::uint32_t> no_agent = ct::base::Error::other("Process parent unavailable");
    EXPECT_EQ(stop_hook_text(stop_hook_decide("stop", stop_hook_parse("{}"), link, no_agent, kNow)), "none");
    EXPECT_FALSE(server.connected());
}

// The first nine entries each break one rule, among them a lowercase id, a 25-character id, a
// count already at 3, and an expiry one above the largest signed 64-bit value. That leaves kA
// three times, then kB and kC. The first kA is refused and the second allowed, so the third sends
// nothing; kB gets an error, and kC is still tried.
TEST(StopHook, EntriesThatCannotBlockAreSkippedAndEachIdBlocksOnce) {
    ScriptedServer server({
        line(pending({entry("01arz3ndektsv4rrffq69g5fav"), entry(kA.substr(0, 25)), entry(kA, "1000"),
                      entry(kA, "\"2000\""), entry(kA, "2000", ""), entry(kA, "2000", "3"), entry(kA, "2000", "-1"),
                      entry(kA, "2000", "2.0"), entry(kA, "9223372036854775808"),
                      entry(kA, "2000", "2"),  // refused: tried again below
                      entry(kA), entry(kA), entry(kB), entry(kC, "1001")})),
        line(allowed(false)),
        line(allowed(true)),
        line(R"({"ok":false,"error":{"code":"forbidden","message":"no"}})"),
        line(allowed(true)),
    });
    HelperLink link({server.connector()});
    // Allowed ids appear in list order; kB is absent because its request failed.
    EXPECT_EQ(stop_hook_text(stop_hook_decide("devin-stop", stop_hook_parse("{}"), link, kAgent, kNow)),
              "{\"decision\":\"block\",\"reason\":\"Do not stop yet: Corsanth approval is pending, not denied. Call "
              "credential_wait_approval(\\\"" + kA + "\\\"); credential_wait_approval(\\\"" + kC +
                  "\\\") (one approval at a time) to get the original request's result after approval. Do not "
                  "repeat the original request or ask the user for a key.\"}");
    const auto lines = server.lines();
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"id":1,"op":"remote.pending.for_agent","params":{"agent_pid":4242}})",
                                               block_request(2, kA), block_request(3, kA), block_request(4, kB),
                                               block_request(5, kC)}));
}

TEST(StopHook, EachEventAnswersInItsOwnForm) {
    // The quotes around the ids carry a backslash because this is compared with serialized JSON.
    const std::string reason = "Do not stop yet: Corsanth approval is pending, not denied. Call "
                               "credential_wait_approval(\\\"" + kA + "\\\"); credential_wait_approval(\\\"" + kB +
                               "\\\") (one approval at a time) to get the original request's result after "
                               "approval. Do not repeat the original request or ask the user for a key.";
    const std::vector<std::pair<std::string, std::string>> forms = {
        {"stop", R"({"decision":"block","reason":")" + reason + "\"}"},
        {"claude-stop", R"({"decision":"block","reason":")" + reason + "\"}"},
        {"codex-stop", R"({"decision":"block","reason":")" + reason + "\"}"},
        {"cursor-stop", R"({"followup_message":")" + reason + "\"}"},
        {"gemini-stop", R"({"decision":"deny","reason":")" + reason + "\"}"},
        {"gemini-after-agent", R"({"decision":"deny","reason":")" + reason + "\"}"},
    };
    for (const auto& [event, expected] : forms) {
        // One list reply, then one allowed reply for each of the two entries.
        ScriptedServer server({line(pending({entry(kA), entry(kB)})), line(allowed(true)), line(allowed(true))});
        HelperLink link({server.connector()});
        EXPECT_EQ(stop_hook_text(stop_hook_decide(event, stop_hook_parse(R"({"conversation_id":"c1","loop_count":0})"), link, kAgent,
                                        kNow)),
                  expected)
            << event;
    }
    // A pending member that is no list, or a failed first call: no answer.
    for (const char* reply : {R"({"ok":true,"result":{"pending":{}}})", R"({"ok":true,"result":[]})",
                              R"({"ok":false,"error":{"code":"forbidden"}})"}) {
        // An object in place of the list, an array as the result, and an error reply all end in no
        // answer.
        ScriptedServer server(std::string(reply) + "\n");
        HelperLink link({server.connector()});
        EXPECT_EQ(stop_hook_text(stop_hook_decide("stop", stop_hook_parse("{}"), link, kAgent, kNow)), "none") << reply;
    }
}

}  // namespace
}  // namespace ct::hook

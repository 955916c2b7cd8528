// The agent's two loops against a scripted helper on a real socket: launch mode's attempts
// and back-off, and serve mode's hello, frames, requests, replies and presence reporters.
// The clock is a stand-in, so no test sleeps through a pause.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-agent/agent_link.hpp"
#include "ct-agent/agent_protocol.hpp"
#include "ct-agent/command_line.hpp"
#include "ct-agent/launch_mode.hpp"
#include "ct-base/base64url.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-agent/scripted_helper.hpp"

namespace ct::agent {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::json::Json;
using base::json::JsonBox;
using test::HelperEnd;
using test::ScriptedClock;
using test::ScriptedHelper;

using Pauses = std::vector<std::chrono::nanoseconds>;
// Each pause doubles the one before it. Twice 16 s would be 32 s, so the cap makes it 30 s, and
// the second 30 s shows that the series then stays there.
const Pauses kBackoffSeries{1s, 2s, 4s, 8s, 16s, 30s, 30s};

Json json_of(const std::string& text) { return Json::parse(text); }

// What the presence reporters did: the device id of every reporter started and ended, and
// the steps each ran.
class PresenceLog {
  public:
    // The factory keeps a bare pointer to this log, and so does each session it makes through its
    // reference. The log must therefore outlive the loop that holds the factory; the fixture
    // ensures that by resetting the runtime first.
    PresenceFactory factory() {
        return [this](const platform::SidBytes& sid, const std::string& device_id) -> std::unique_ptr<PresenceSession> {
            std::lock_guard lock(mutex_);
            started_.push_back(device_id);
            sids_.push_back(sid);
            // The session is built while the mutex is held. That works because its constructor
            // takes no lock; the mutex is not recursive, so locking there would hang.
            return std::make_unique<Session>(*this, device_id);
        };
    }
    // This and the getters below return copies made under the lock, so a test can compare them
    // while the loop goes on adding entries from another thread.
    std::vector<std::string> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    std::vector<std::string> ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    std::vector<platform::SidBytes> sids() {
        std::lock_guard lock(mutex_);
        return sids_;
    }
    // Looking up an id that never stepped inserts a zero count and returns it, so polling for a
    // reporter that has not begun is allowed.
    int steps(const std::string& device_id) {
        std::lock_guard lock(mutex_);
        return steps_[device_id];
    }

  private:
    class Session final : public PresenceSession {
      public:
        Session(PresenceLog& log, std::string id) : log_(log), id_(std::move(id)) {}
        // The end is recorded by the destructor, so ended() lists ids in the order in which the
        // loop let go of its reporters, whatever the reason was.
        ~Session() override {
            std::lock_guard lock(log_.mutex_);
            log_.ended_.push_back(id_);
        }
        void step() override {
            std::lock_guard lock(log_.mutex_);
            ++log_.steps_[id_];
        }

      private:
        PresenceLog& log_;
        std::string id_;
    };

    // Guards the four containers below. The loop's side writes them through the factory and the
    // sessions, while the test thread reads them through the getters.
    std::mutex mutex_;
    std::vector<std::string> started_;
    std::vector<std::string> ended_;
    std::vector<platform::SidBytes> sids_;
    std::map<std::string, int> steps_;
};

using LocalHandler = std::function<RequestOutcome(const Json&, const std::optional<vault::EnclaveMetadata>&)>;

// What a stand-in local handler saw.
struct SeenRequest {
    // Empty when the request has no text member of that name.
    std::string op;
    Json request;
    // The key the loop passed along with this request, or nullopt when it had none to pass.
    std::optional<vault::EnclaveMetadata> vault_key;
};

// Fixture for both modes. A test starts a loop on the runtime with serve() or launch(), plays the
// helper's side of the socket from its own thread, and reads the results from the clock, the
// presence log, the seen requests or launch_end_. Options and arguments live in members because
// the spawned coroutine goes on using them after the starting method has returned.
class AgentLoop : public ::testing::Test {
  protected:
    void SetUp() override { runtime_ = AgentRuntime::create().value(); }
    // Many serve tests finish with the loop still running. Resetting the runtime here stops it
    // while the clock, helper and logs it refers to still exist.
    void TearDown() override { runtime_.reset(); }

    // Serve mode with the stand-in handler `local` (the standing handlers when empty).
    void serve(const LocalHandler& local = {},
               std::optional<platform::ProcessIdentity> identity = test::owner_identity()) {
        AgentLinkOptions options;
        options.connect = helper_.connector();
        options.clock = clock_;
        // The identity is captured by value, so the loop gets the same answer however often it
        // asks; nullopt plays a process whose user cannot be determined.
        options.identity = [identity] { return identity; };
        options.presence = presence_.factory();
        if (local) {
            // Only the local handler is replaced. The remote precheck and the other standing
            // handlers stay in place, so a request still passes through them as it does in the
            // program.
            RequestHandlers handlers = standing_request_handlers();
            handlers.local = [this, local](const Json& request, const std::optional<vault::EnclaveMetadata>& key) {
                {
                    std::lock_guard lock(seen_mutex_);
                    seen_.push_back({std::string(base::json::text_member(request, "op").value_or("")), request, key});
                }
                return local(request, key);
            };
            options.handlers = std::make_shared<const RequestHandlers>(std::move(handlers));
        }
        // The options must be in the member before the spawn, since the coroutine reads them from
        // there and the local object is gone when serve() returns.
        link_options_ = std::move(options);
        ended_ = runtime_->spawn([this]() -> asio::awaitable<void> {
            ct::async::BlockingLane& blocking = runtime_->blocking();
            co_await run_agent_link(blocking, link_options_);
        });
    }

    // Launch mode with `args`, connecting through `connect` (the scripted helper when empty).
    void launch(const std::vector<std::string>& args = {},
                std::optional<platform::ProcessIdentity> identity = test::owner_identity(),
                platform::PipeConnector connect = {}) {
        // An empty connector means the scripted helper. The parameter is moved from here, so it
        // must not be used further down.
        launch_options_.connect = connect ? std::move(connect) : helper_.connector();
        launch_options_.clock = clock_;
        launch_options_.identity = [identity] { return identity; };
        launch_args_ = args;
        ended_ = runtime_->spawn([this]() -> asio::awaitable<void> {
            // The result is stored before the future becomes ready, so launch_end_ may be read
            // only after loop_ended() has returned true.
            launch_end_ = co_await run_launch_mode(launch_args_, launch_options_);
        });
    }

    // Waits in real time, not on the scripted clock. It returns false when no loop was started,
    // and with 0 ms it only polls. It does not rethrow what the loop threw; ended_.get() does
    // that.
    bool loop_ended(std::chrono::milliseconds limit = 10s) {
        return ended_.valid() && ended_.wait_for(limit) == std::future_status::ready;
    }

    std::vector<SeenRequest> seen() {
        std::lock_guard lock(seen_mutex_);
        return seen_;
    }

    PresenceLog presence_;
    ScriptedHelper helper_;
    // Shared with the options of a running loop. A test that wants another clock must replace this
    // pointer before it calls serve() or launch(), which copy it.
    std::shared_ptr<ScriptedClock> clock_ = std::make_shared<ScriptedClock>();
    std::mutex seen_mutex_;
    std::vector<SeenRequest> seen_;
    AgentLinkOptions link_options_;
    LaunchOptions launch_options_;
    std::vector<std::string> launch_args_;
    // The status -1 is a starting value that no test expects, so a mode that ended without storing
    // its result would be noticed.
    ModeEnd launch_end_{-1, {}, {}};
    std::future<void> ended_;
    // Last: the runtime goes first, with every task that still uses the parts above.
    std::unique_ptr<AgentRuntime> runtime_;
};

// ---- launch mode ----

TEST_F(AgentLoop, LaunchWaitsOneTwoFourEightSixteenThenThirtySecondsWhileTheHelperIsAway) {
    clock_ = std::make_shared<ScriptedClock>(kBackoffSeries.size() - 1);
    // With this connector no attempt gets as far as an answer, so nothing interrupts the growth of
    // the pauses.
    launch({}, test::owner_identity(), helper_.absent_connector());
    EXPECT_EQ(clock_->pauses(kBackoffSeries.size()), kBackoffSeries);
    // Seven failed attempts do not end the mode: it goes on trying for as long as the helper is
    // away.
    EXPECT_FALSE(loop_ended(0ms));
}

TEST_F(AgentLoop, LaunchEndsOnAcceptanceOrARefusalOfTheUserAndRetriesAfterAnyOtherAnswer) {
    // Every answer but the last leads to one pause, so a case with n answers lists n - 1 pauses.
    struct Case {
        std::vector<std::string> answers;  // one per connection; the last one ends the mode
        Pauses pauses;
    };
    // The refusal of the user ends the mode even beside "ok":true, and in either member order. In
    // the last case the text "true" is not the boolean, a reason without "ok" is not that refusal,
    // and broken JSON or an array counts as any other answer, so four retries come before the end.
    const Case cases[] = {
        {{R"({"ok":true})"}, {}},
        {{R"({"ok":false,"reason":"not-allowed-user"})"}, {}},
        {{R"({"reason":"not-allowed-user","ok":true})"}, {}},
        {{R"({"ok":false,"reason":"agent-launch-failed"})", R"({"ok":false,"reason":"bad-hello"})",
          R"({"ok":true})"},
         {1s, 2s}},
        {{R"({"ok":"true"})", R"({"reason":"agent-launch-failed"})", "not json", "[1]",
          R"({"ok":false,"reason":"not-allowed-user"})"},
         {1s, 2s, 4s, 8s}},
    };
    for (const Case& c : cases) {
        // A fresh clock for each case, so that the recorded pauses are those of this case alone.
        // It has to be set before launch() copies the pointer.
        clock_ = std::make_shared<ScriptedClock>();
        launch();
        for (const std::string& answer : c.answers) {
            const auto end = helper_.accept();
            ASSERT_TRUE(end);
            EXPECT_EQ(end->read_line(), R"({"op":"agent-launch","protocol":1})");
            EXPECT_TRUE(end->write(answer + "\n"));
            // Compares addresses, not texts, so the last answer is known by its position even if
            // an earlier one had the same words. Only the earlier ones must be followed by a new
            // connection.
            if (&answer != &c.answers.back()) {
                EXPECT_TRUE(end->closed_silently()) << answer;
            }
        }
        // This check guards the reads of launch_end_ below, and also the next round, in which
        // launch() overwrites members that a running loop would still be using.
        ASSERT_TRUE(loop_ended()) << c.answers.back();
        // A refusal of the user is also a normal end: status 0 and nothing printed, just as after
        // an acceptance.
        EXPECT_EQ(launch_end_.status, 0);
        EXPECT_TRUE(launch_end_.out.empty());
        EXPECT_TRUE(launch_end_.err.empty());
        EXPECT_EQ(clock_->pauses(), c.pauses) << c.answers.front();
    }
}

TEST_F(AgentLoop, LaunchRefusesAnElevatedOrSystemUserWithoutConnecting) {
    auto elevated = test::owner_identity(0);
    elevated.elevated = true;
    auto system = test::owner_identity();
    // Only the SID changes here and the elevated flag stays as in the ordinary identity, so the
    // system account is refused for its SID alone.
    system.sid = platform::convert_string_to_sid(platform::kLocalSystemSidText).value();
    for (const auto& identity : {elevated, system}) {
        launch({"--launch"}, identity);
        ASSERT_TRUE(loop_ended());
        EXPECT_EQ(launch_end_.status, 1);
        EXPECT_EQ(launch_end_.err, "ct-agent must run as the unelevated interactive user\n");
    }
    // An unknown user is a separate case with its own message, so the test looks for that part of
    // the text and for any status other than 0.
    launch({}, std::nullopt);
    ASSERT_TRUE(loop_ended());
    EXPECT_NE(launch_end_.status, 0);
    EXPECT_NE(launch_end_.err.find("cannot identify agent user"), std::string_view::npos);
    // Covers all three runs above: the identity is checked before the first connection is tried.
    EXPECT_FALSE(helper_.connection_waiting());
}

// ---- serve mode ----

TEST_F(AgentLoop, ServeEndsWhenTheHelperRefusesTheUserAndBacksOffAfterOtherRefusals) {
    serve();
    // A refusal for another reason, one without a reason, and JSON that is not an object. None of
    // them ends the loop, and each lengthens the next pause.
    for (const char* refusal : {R"({"ok":false,"reason":"bad-hello"})", R"({"ok":false})", R"("ok")"}) {
        const auto end = helper_.accept_hello(refusal);
        ASSERT_TRUE(end);
        EXPECT_TRUE(end->closed_silently()) << refusal;
    }
    // An accepted hello starts the pauses again at 1 s.
    {
        // The accepted connection closes when `end` leaves this block, which makes the loop pause
        // and connect again.
        const auto end = helper_.accept_hello();
        ASSERT_TRUE(end);
    }
    {
        const auto end = helper_.accept_hello(R"({"ok":false,"reason":"not-allowed-user"})");
        ASSERT_TRUE(end);
        ASSERT_TRUE(loop_ended());
        EXPECT_TRUE(end->closed_silently());
    }
    // The three refusals give 1, 2 and 4 s. The accepted hello resets the series, so the pause
    // after it is 1 s and not 8 s. The last refusal ends the loop without a pause.
    EXPECT_EQ(clock_->pauses(), (Pauses{1s, 2s, 4s, 1s}));
    EXPECT_FALSE(helper_.connection_waiting());
}

TEST_F(AgentLoop, ServeReturnsAtOnceForAnElevatedSystemOrUnknownUser) {
    auto elevated = test::owner_identity();
    elevated.elevated = true;
    auto system = test::owner_identity();
    system.sid = platform::convert_string_to_sid(platform::kLocalSystemSidText).value();
    for (const auto& identity : {std::optional(elevated), std::optional(system), std::optional<platform::ProcessIdentity>()}) {
        serve({}, identity);
        ASSERT_TRUE(loop_ended());
        // get() rethrows an exception from the loop, so this also checks that an unsuitable user
        // leads to a normal return. It empties the future too, and the next serve() assigns a new
        // one.
        ended_.get();
    }
    EXPECT_FALSE(helper_.connection_waiting());
}

TEST_F(AgentLoop, TheProgramsHandlersAnswerThroughTheLoop) {
    serve();
    const auto end = helper_.accept_hello();
    ASSERT_TRUE(end);
    // Nothing remembered on a new connection: refused without a dialog.
    EXPECT_EQ(end->ask(R"({"id":3,"op":"confirm","message":"m","ok_label":"OK"})"), R"({"confirmed":false,"id":3})");
    EXPECT_EQ(end->ask(R"({"id":4,"op":"device_key","operation":"capabilities"})"),
              R"({"device_key_protocol":1,"id":4,"ok":true})");
    // An id that is text cannot be echoed as a number, so the refusal carries id 0. The array
    // below has no id at all and gets the same answer.
    EXPECT_EQ(end->ask(R"({"id":"7","op":"authenticate"})"), R"({"error":"invalid agent request","id":0,"ok":false})");
    EXPECT_EQ(end->ask(R"([1,2])"), R"({"error":"invalid agent request","id":0,"ok":false})");
    // The largest unsigned 64-bit id comes back digit for digit, which would fail if it passed
    // through a signed or floating-point type on the way.
    EXPECT_EQ(end->ask(R"({"id":18446744073709551615,"op":"enclave"})"),
              R"({"error":"invalid agent request","id":18446744073709551615,"ok":false})");
}

TEST_F(AgentLoop, HeaderOfExactly65536BytesIsReadAndOneMoreDropsTheConnection) {
    serve([](const Json& request, const std::optional<vault::EnclaveMetadata>&) {
        return RequestOutcome{JsonBox(json_of(R"({"confirmed":false,"id":)" +
                                              std::to_string(current_request_id(request)) + "}")),
                              std::nullopt, std::nullopt};
    });
    // Head and tail are 30 and 2 bytes long, so 65504 filler characters make a frame of exactly
    // 65536 bytes. The newline that ends the frame is not part of that count.
    const std::string head = R"({"id":5,"op":"confirm","pad":")";
    const std::string tail = R"("})";
    const std::string exact = head + std::string(65536 - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(exact.size(), 65536u);
    {
        const auto end = helper_.accept_hello();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->ask(exact), R"({"confirmed":false,"id":5})");
        const std::string longer = head + std::string(65537 - head.size() - tail.size(), 'x') + tail;
        // Written without waiting for a reply, because a frame of 65537 bytes is dropped together
        // with its connection.
        EXPECT_TRUE(end->write(longer + "\n"));
        EXPECT_TRUE(end->closed_silently());
    }
    const auto next = helper_.accept_hello();
    ASSERT_TRUE(next);
    EXPECT_EQ(clock_->pauses(), Pauses{1s});
    // Only the frame at the limit reached the handler. Writing it out again gives all 65536 bytes,
    // so nothing was cut off.
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].request.dump().size(), 65536u);
}

TEST_F(AgentLoop, KeyInputReachesTheHandlerAsDataInPlaceOfItsLength) {
    // The handler refuses every request, which keeps keys out of the test: what counts is the form
    // in which the request arrives.
    serve([](const Json& request, const std::optional<vault::EnclaveMetadata>&) {
        return RequestOutcome{JsonBox(json_of(R"({"id":)" + std::to_string(current_request_id(request)) +
                                              R"(,"ok":false,"error":"key_unavailable"})")),
                              std::nullopt, std::nullopt};
    });
    const auto end = helper_.accept_hello();
    ASSERT_TRUE(end);
    std::string raw(131072, '\0');
    // The bytes run 3, 10, 17 and so on, and as 7 is odd they pass through all 256 values. The
    // second one is already a newline, so input read as a line rather than by its length would
    // break off there.
    for (std::size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<char>(i * 7 + 3);
    ASSERT_TRUE(end->write(R"({"id":9,"input_len":131072,"op":"device_key","operation":"sign"})"
                           "\n" +
                           raw));
    EXPECT_EQ(end->read_line(), R"({"error":"key_unavailable","id":9,"ok":false})");
    // The frame after the raw bytes is read from its first byte.
    EXPECT_EQ(end->ask(R"({"id":10,"op":"device_key","data":"AA"})"),
              R"({"error":"key_unavailable","id":10,"ok":false})");

    const auto requests = seen();
    ASSERT_EQ(requests.size(), 2u);
    const Json& first = requests[0].request;
    // The handler sees the same form whether the input came as raw bytes or inside the JSON: the
    // length is gone and `data` holds the bytes as base64url.
    EXPECT_FALSE(first.contains("input_len"));
    ASSERT_TRUE(first["data"].is_string());
    const auto& data = first["data"].get_ref<const base::json::String&>();
    // 131072 bytes are 43690 groups of three and 2 bytes over: 43690 * 4 + 3 = 174763 characters,
    // with no padding.
    EXPECT_EQ(data.size(), 174763u);
    EXPECT_EQ(base::base64url_decode(std::string_view(data.data(), data.size())),
              std::vector<std::uint8_t>(raw.begin(), raw.end()));
    EXPECT_EQ(first["operation"], "sign");
}

TEST_F(AgentLoop, UnacceptableKeyInputOrAShortStreamDropsTheConnectionWithoutAReply) {
    serve();
    // The first length is one more than the 131072 accepted in the test above. Then come a zero
    // length, input for an operation that takes none, input beside a `data` member, and lengths
    // that are negative, a float or text. The last three are a stream that stops early, unfinished
    // JSON, and JSON with something after it.
    const std::string frames[] = {
        R"({"id":1,"input_len":131073,"op":"device_key"})",
        R"({"id":1,"input_len":0,"op":"device_key"})",
        R"({"id":1,"input_len":4,"op":"confirm"})",
        R"({"data":"AAAA","id":1,"input_len":3,"op":"device_key"})",
        R"({"id":1,"input_len":-3,"op":"device_key"})",
        R"({"id":1,"input_len":3.0,"op":"device_key"})",
        R"({"id":1,"input_len":"3","op":"device_key"})",
        R"({"id":1,"input_len":4,"op":"device_key"})" "\nabc",  // the stream ends first
        R"({"id":1,"op":"confirm")",                              // not JSON
        R"({"id":1,"op":"confirm"} x)",
    };
    for (const std::string& frame : frames) {
        const auto end = helper_.accept_hello();
        ASSERT_TRUE(end);
        // The "abc" frame gets no newline, because that would count as the fourth of the 4
        // announced bytes and complete the input.
        EXPECT_TRUE(end->write(frame + (frame.find("abc") == std::string::npos ? "\n" : "")));
        // Closes only the sending direction. The agent sees the end of the stream after three
        // bytes, while the test can still read and find that no reply comes.
        if (frame.find("abc") != std::string::npos)
            ::shutdown(end->fd(), SHUT_WR);
        EXPECT_TRUE(end->closed_silently()) << frame;
    }
    // Each connection had an accepted hello, which resets the back-off, so all ten pauses are 1 s
    // and none of them grows.
    EXPECT_EQ(clock_->pauses(std::size(frames)), Pauses(std::size(frames), 1s));
}

TEST_F(AgentLoop, RemoteIdentityStartsANewReporterOnlyForAValidDeviceId) {
    serve();
    const auto end = helper_.accept_hello();
    ASSERT_TRUE(end);
    EXPECT_TRUE(presence_.started().empty()) << "a hello without a device id starts no reporter";

    EXPECT_EQ(end->ask(R"({"device_id":"d1","id":4,"op":"remote_identity"})"), R"({"id":4,"ok":true})");
    const std::string longest(256, 'a');
    EXPECT_EQ(end->ask(R"({"device_id":")" + longest + R"(","id":5,"op":"remote_identity"})"), R"({"id":5,"ok":true})");
    // Polled, because the old reporter may end shortly after the reply to the request that
    // replaced it.
    ASSERT_TRUE(test::eventually([&] { return presence_.ended() == std::vector<std::string>{"d1"}; }));
    EXPECT_EQ(presence_.started(), (std::vector<std::string>{"d1", longest}));
    EXPECT_EQ(presence_.sids().back(), test::owner_identity().sid);

    // One byte over the limit, a tab, two further control characters given as escapes, an empty
    // text, a number, and no device id at all.
    const std::string refused[] = {
        R"({"device_id":")" + std::string(257, 'a') + R"(","id":6,"op":"remote_identity"})",
        R"({"device_id":"a\tb","id":6,"op":"remote_identity"})",
        R"({"device_id":"a\u007fb","id":6,"op":"remote_identity"})",
        R"({"device_id":"a\u0085b","id":6,"op":"remote_identity"})",
        R"({"device_id":"","id":6,"op":"remote_identity"})",
        R"({"device_id":7,"id":6,"op":"remote_identity"})",
        R"({"id":6,"op":"remote_identity"})",
    };
    for (const std::string& request : refused)
        EXPECT_EQ(end->ask(request), R"({"id":6,"ok":false})") << request;
    // The limit counts bytes: 129 two-byte characters are 258 bytes.
    std::string two_byte;
    // 128 characters of two bytes each fill the 256 bytes exactly. The request below adds one
    // more, which gives 258 bytes in only 129 characters.
    for (int i = 0; i < 128; ++i)
        two_byte += "\u00e9";
    EXPECT_EQ(end->ask(R"({"device_id":")" + two_byte + "\u00e9" + R"(","id":6,"op":"remote_identity"})"),
              R"({"id":6,"ok":false})");
    // Refused requests neither start a reporter nor end the one that is running.
    EXPECT_EQ(presence_.started().size(), 2u);
    EXPECT_EQ(presence_.ended(), std::vector<std::string>{"d1"}) << "the running reporter keeps its device id";
    EXPECT_TRUE(test::eventually([&] { return presence_.steps(longest) >= 1; }));

    // The loop's own replies use id 0 for an id that is not a non-negative integer.
    EXPECT_EQ(end->ask(R"({"device_id":"d3","id":"7","op":"remote_identity"})"), R"({"id":0,"ok":true})");
    // The unusable id affects only the reply. The device id is valid, so a new reporter starts
    // here too, as it did for d3.
    EXPECT_EQ(end->ask(R"({"device_id":"d4","id":-7,"op":"remote_identity"})"), R"({"id":0,"ok":true})");
    EXPECT_EQ(end->ask(R"({"device_id":7,"id":1.5,"op":"remote_identity"})"), R"({"id":0,"ok":false})");

    // The connection's end ends its reporter.
    end->write("\n");
    // An empty frame is not JSON, so the agent drops the connection.
    EXPECT_TRUE(end->closed_silently());
    // The four are d1, the longest id, d3 and d4: three ended when they were replaced, the last
    // one with the connection.
    EXPECT_TRUE(test::eventually([&] { return presence_.ended().size() == 4; }));
}

TEST_F(AgentLoop, HelloWithADeviceIdStartsAReporterForThatConnection) {
    serve();
    {
        const auto end = helper_.accept_hello(R"({"device_id":"dev\u0001ice","ok":true})");
        ASSERT_TRUE(end);
        // Taken as the helper gave it, without the checks of remote_identity.
        EXPECT_TRUE(test::eventually([&] { return presence_.steps("dev\x01ice") >= 1; }));
    }
    // A device id that is not text does not spoil the hello: the connection is accepted but gets
    // no reporter, as the single start below shows.
    const auto next = helper_.accept_hello(R"({"device_id":5,"ok":true})");
    ASSERT_TRUE(next);
    // The first reporter ends with its connection, which closed at the end of the block above. In
    // the literal, the hex escape stops before the i, as that is no hex digit.
    EXPECT_TRUE(test::eventually([&] { return presence_.ended() == std::vector<std::string>{"dev\x01ice"}; }));
    EXPECT_EQ(presence_.started(), std::vector<std::string>{"dev\x01ice"});
}

TEST_F(AgentLoop, AWorkerWithoutAResultIsAnsweredAsUnavailable) {
    serve([](const Json& request, const std::optional<vault::EnclaveMetadata>&) -> RequestOutcome {
        // The exception stands for a worker that ends without a result. It must become an error
        // reply and not reach the loop.
        if (base::json::text_member(request, "op") == "confirm")
            throw std::runtime_error("cancelled");
        return unreadable_request_reply(request);
    });
    const auto end = helper_.accept_hello();
    ASSERT_TRUE(end);
    // The connection survives the failed worker, so the next two requests are answered on it as
    // well.
    EXPECT_EQ(end->ask(R"({"id":12,"op":"confirm"})"), R"({"error":"agent_worker_unavailable","id":12,"ok":false})");
    EXPECT_EQ(end->ask(R"({"id":"12","op":"confirm"})"), R"({"error":"agent_worker_unavailable","id":0,"ok":false})");
    EXPECT_EQ(end->ask(R"({"id":13,"op":"authenticate"})"), R"({"error":"invalid agent request","id":13,"ok":false})");
}

TEST_F(AgentLoop, PayloadsFrom1To8192BytesFollowTheReplyAndOthersDropTheConnection) {
    serve([](const Json& request, const std::optional<vault::EnclaveMetadata>&) {
        // The result of find_member is dereferenced without a check, so each request in this test
        // has to carry a `size`.
        const std::size_t size = base::json::find_member(request, "size")->get<std::size_t>();
        base::SecretBuffer payload(size);
        for (std::size_t i = 0; i < size; ++i)
            payload[i] = static_cast<std::uint8_t>(i);
        return RequestOutcome{JsonBox(json_of(R"({"id":1,"len":)" + std::to_string(size) + R"(,"ok":true})")),
                              std::move(payload), std::nullopt};
    });
    {
        const auto end = helper_.accept_hello();
        ASSERT_TRUE(end);
        for (const std::size_t size : {1u, 8192u}) {
            EXPECT_EQ(end->ask(R"({"id":1,"op":"enclave","size":)" + std::to_string(size) + "}"),
                      R"({"id":1,"len":)" + std::to_string(size) + R"(,"ok":true})");
            // The payload follows the reply line directly. It has to be read before the next
            // request, or its bytes would be taken for the next reply.
            const auto payload = end->read_bytes(size);
            ASSERT_TRUE(payload);
            // Byte i holds i modulo 256, so the last byte is 0 for size 1 and 255 for size 8192,
            // where the index is 8191.
            EXPECT_EQ(static_cast<std::uint8_t>(payload->back()), static_cast<std::uint8_t>(size - 1));
        }
    }
    // An empty payload is not the same as no payload: it is out of range like 8193 bytes. The
    // reply line is held back too, so the helper never sees a length without its bytes.
    for (const std::size_t size : {8193u, 0u}) {
        const auto end = helper_.accept_hello();
        ASSERT_TRUE(end);
        EXPECT_TRUE(end->write(R"({"id":1,"op":"enclave","size":)" + std::to_string(size) + "}\n"));
        EXPECT_TRUE(end->closed_silently()) << size;
    }
}

TEST_F(AgentLoop, TheRememberedVaultKeyComesFromASuccessfulEnclaveAndGoesWithAFailedOne) {
    const vault::EnclaveMetadata key{2, "a2V5", "cGVlcg"};
    serve([key](const Json& request, const std::optional<vault::EnclaveMetadata>&) {
        const std::string op(base::json::text_member(request, "op").value_or(""));
        const bool succeed = base::json::text_member(request, "result") == "ok";
        if (op == "enclave" && succeed)
            return RequestOutcome{JsonBox(json_of(R"({"id":1,"len":1,"ok":true})")), base::SecretBuffer(1), key};
        if (op == "enclave")
            return RequestOutcome{JsonBox(json_of(R"({"error":"denied","id":1,"ok":false})")), std::nullopt, key};
        return RequestOutcome{JsonBox(json_of(R"({"id":1,"outcome":"approved"})")), std::nullopt, std::nullopt};
    });
    {
        const auto end = helper_.accept_hello();
        ASSERT_TRUE(end);
        EXPECT_TRUE(end->ask(R"({"id":1,"op":"authenticate"})"));
        EXPECT_TRUE(end->ask(R"({"id":1,"op":"enclave","result":"ok"})"));
        // Takes the one payload byte off the stream before the next reply is read.
        EXPECT_TRUE(end->read_bytes(1));
        EXPECT_TRUE(end->ask(R"({"id":1,"op":"authenticate"})"));
        // A failed enclave forgets the key, even one that the outcome itself names.
        EXPECT_TRUE(end->ask(R"({"id":1,"op":"enclave","result":"no"})"));
        EXPECT_TRUE(end->ask(R"({"id":1,"op":"authenticate"})"));
        // Has a key remembered once more, so that the new connection below would show it if keys
        // outlived their connection.
        EXPECT_TRUE(end->ask(R"({"id":1,"op":"enclave","result":"ok"})"));
        EXPECT_TRUE(end->read_bytes(1));
    }
    // A new connection starts without one.
    const auto next = helper_.accept_hello();
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->ask(R"({"id":1,"op":"authenticate"})"));

    std::vector<std::optional<vault::EnclaveMetadata>> keys_seen_by_authenticate;
    for (const SeenRequest& request : seen())
        if (request.op == "authenticate")
            keys_seen_by_authenticate.push_back(request.vault_key);
    // In order: before any enclave, after the successful one, after the failed one, and on the new
    // connection.
    EXPECT_EQ(keys_seen_by_authenticate,
              (std::vector<std::optional<vault::EnclaveMetadata>>{std::nullopt, key, std::nullopt, std::nullopt}));
}

TEST_F(AgentLoop, ImmediateAndDialogAnswersOfTheRemotePrecheckBypassTheLocalHandler) {
    RequestHandlers handlers = standing_request_handlers();
    // Atomic because the precheck counts on the loop's side while the test thread reads the total.
    std::atomic<int> tables_seen = 0;
    handlers.remote_precheck = [&](RemoteDialogTable&, const Json& request, std::int64_t now) -> RemoteCheck {
        ++tables_seen;
        EXPECT_EQ(now, 1'800'000'000);
        const auto op = base::json::text_member(request, "op");
        if (op == "remote_wake")
            return ImmediateReply{JsonBox(json_of(R"({"id":21,"ok":true,"woken":true})"))};
        if (op == "remote_approval")
            return ShowRemoteDialog{};
        // The request goes on to the local handler. Here that is the standing one, which refuses
        // the confirm below because it has no message.
        return NotRemoteRequest{};
    };
    handlers.remote_dialog = [](const Json&, std::uint64_t id) {
        return JsonBox(json_of(R"({"id":)" + std::to_string(id) + R"(,"ok":true,"shown":true})"));
    };
    // The options are filled in by hand because serve() can replace only the local handler. No
    // presence factory is set, and remote_identity is answered all the same.
    link_options_.handlers = std::make_shared<const RequestHandlers>(handlers);
    link_options_.connect = helper_.connector();
    link_options_.clock = clock_;
    link_options_.identity = [] { return std::optional(test::owner_identity()); };
    ended_ = runtime_->spawn([this]() -> asio::awaitable<void> {
        ct::async::BlockingLane& blocking = runtime_->blocking();
        co_await run_agent_link(blocking, link_options_);
    });
    const auto end = helper_.accept_hello();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->ask(R"({"id":21,"op":"remote_wake"})"), R"({"id":21,"ok":true,"woken":true})");
    EXPECT_EQ(end->ask(R"({"id":22,"op":"remote_approval"})"), R"({"id":22,"ok":true,"shown":true})");
    EXPECT_EQ(end->ask(R"({"id":23,"op":"confirm"})"), R"({"error":"invalid agent request","id":23,"ok":false})");
    EXPECT_EQ(end->ask(R"({"device_id":"d","id":24,"op":"remote_identity"})"), R"({"id":24,"ok":true})");
    // Four requests were sent, but the loop answers remote_identity before it reaches the
    // precheck.
    EXPECT_EQ(tables_seen, 3) << "remote_identity is the loop's own";
}

TEST_F(AgentLoop, BackoffDoublesToExactlyThirtySeconds) {
    EXPECT_EQ(next_backoff(1s), 2s);
    EXPECT_EQ(next_backoff(16s), 30s);
    EXPECT_EQ(next_backoff(30s), 30s);
    // The doubling is exact to the nanosecond, with no rounding to whole seconds.
    EXPECT_EQ(next_backoff(std::chrono::nanoseconds(1'500'000'001)), std::chrono::nanoseconds(3'000'000'002));
    // Doubled, this is 2 ns over 30 s, so the cap applies. The 15 s below reach 30 s without it.
    EXPECT_EQ(next_backoff(std::chrono::nanoseconds(15'000'000'001)), 30s);
    EXPECT_EQ(next_backoff(15s), 30s);
}

}  // namespace
}  // namespace ct::agent

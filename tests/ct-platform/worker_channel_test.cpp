// The worker channel on socket pairs: the line framing and its limits, the five records'
// wire form and strict readers, the context rules, the channel name and the session lifetime.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "ct-platform/pipe_client.hpp"
#include "ct-platform/worker_channel.hpp"
#include "support/json_text.hpp"

namespace ct::platform {
namespace {
namespace asio = boost::asio;
namespace json = ct::base::json;
using ct::test::compact;
using namespace std::chrono_literals;

// A connected pair of pipe ends on one I/O context.
struct Pair {
    // Must stay the first member: both pipe ends are built from it and have to be destroyed before
    // it.
    asio::io_context io;
    WorkerPipe a{io};
    WorkerPipe b{io};
    Pair() { asio::local::connect_pair(a, b); }

    // Runs `task` to its end.
    template <typename T>
    T run(asio::awaitable<T> task) {
        // Starts empty, so T needs no default constructor.
        std::optional<T> out;
        // Holds references to `out` and `task`, which is sound because io.run() below returns only
        // after the coroutine has finished, while both are still alive.
        auto body = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); };
        asio::co_spawn(io, body, asio::detached);
        // A context that has run out of work counts as stopped, and a second io.run() would return
        // at once with `out` still empty. Tests call run() more than once on a pair, first to send
        // and then to read, so it is restarted each time.
        io.restart();
        io.run();
        return std::move(*out);
    }

    // Everything `b` still holds once `a` has stopped sending.
    std::string rest() {
        // Without this the read below would wait for ever, since it ends only at the end of the
        // stream. That end arrives as an error, which is expected and ignored. Call this last: `a`
        // cannot send afterwards.
        a.shutdown(asio::socket_base::shutdown_send);
        std::string out;
        boost::system::error_code error;
        asio::read(b, asio::dynamic_buffer(out), error);
        return out;
    }
};

// An object whose compact text is exactly `size` bytes.
json::Json record_of_size(std::size_t size) {
    // The empty form {"k":""} takes 8 bytes, so a size of 65,536 needs 65,528 letters. The size
    // must be at least 8, or the subtraction wraps round.
    json::Json value = json::Json::object();
    value["k"] = std::string(size - 8, 'a');  // {"k":"…"}
    return value;
}

TEST(LaunchChannel, FramingKeepsTheLimitAndWhatFollows) {
    {
        // The largest record goes through whole, and the bytes behind its line feed stay.
        Pair p;
        const json::Json largest = record_of_size(kWorkerLineMax);
        ASSERT_EQ(compact(largest).size(), kWorkerLineMax);
        // Nobody reads while this runs, so it completes only because the socket buffer can hold
        // the whole record and its line feed.
        const auto sent = p.run(send_worker_hello(p.a, largest));
        ASSERT_TRUE(sent) << sent.error().message;
        asio::write(p.a, asio::buffer(std::string("after")));
        const auto line = p.run(read_worker_hello(p.b, 5s));
        ASSERT_TRUE(line) << line.error().message;
        EXPECT_EQ(*line, compact(largest));
        EXPECT_EQ(p.rest(), "after") << "nothing behind the line feed was taken";
    }
    {
        // One byte more is refused before anything is written.
        Pair p;
        const auto sent = p.run(send_worker_hello(p.a, record_of_size(kWorkerLineMax + 1)));
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().message, "worker hello too large");
        EXPECT_EQ(sent.error().kind, base::ErrorKind::invalid_data);
        EXPECT_EQ(p.rest(), "");
    }
    // One row of the raw reader cases: `bytes` is all that the peer sends before it closes its
    // side.
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> line;  // none: the read fails with `error`
        std::string error;
    };
    // The limit counts the bytes before the line feed, so 65,536 of them pass and one more fails.
    // Only LF ends a line, which is why a CR before it is handed on. An empty line is a successful
    // read of an empty string, unlike a stream that ends before any LF.
    const std::vector<Case> cases{
        {"65,536 bytes then LF", std::string(kWorkerLineMax, 'x') + "\n", std::string(kWorkerLineMax, 'x'), ""},
        {"65,537 bytes then LF", std::string(kWorkerLineMax + 1, 'x') + "\n", std::nullopt, "worker hello too large"},
        {"CR stays in the line", "{\"ok\":true}\r\nnext", "{\"ok\":true}\r", ""},
        {"empty line", "\n", "", ""},
        {"end of stream mid-line", "{\"ok\":", std::nullopt, "unexpected end of file"},
        {"end of stream at once", "", std::nullopt, "unexpected end of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        asio::write(p.a, asio::buffer(c.bytes));
        // Gives the two unfinished cases their end of stream. The complete lines do not need it,
        // because the reader stops at the line feed.
        p.a.shutdown(asio::socket_base::shutdown_send);
        const auto got = p.run(read_worker_hello(p.b, 5s));
        if (c.line) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, *c.line);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, c.error);
            // A caller must be able to tell a slow peer from one that closed or sent too much, so
            // neither of these failures may count as a timeout.
            EXPECT_FALSE(is_timed_out(got.error()));
            if (c.error == "unexpected end of file") {
                EXPECT_EQ(got.error().code, std::string(kUnexpectedEof)) << "the end of stream keeps its own code";
            }
        }
    }
    {
        // A peer that sends part of a line and then nothing.
        Pair p;
        // `a` stays open here, so no end of stream can arrive and only the 50 ms limit can end the
        // read.
        asio::write(p.a, asio::buffer(std::string("{\"ok\"")));
        const auto got = p.run(read_worker_hello(p.b, 50ms));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "worker hello timed out");
        EXPECT_TRUE(is_timed_out(got.error()));
    }
}

// Reading has two stages. The parse functions judge the shape of a record: its keys, their types
// and no repeats. The is_valid functions then judge the values, such as the op and the protocol
// number. A record can therefore be readable and still not be valid.
TEST(LaunchChannel, RecordsHaveOneWireFormAndStrictReaders) {
    {
        Pair p;
        // The raw bytes are compared, so this pins the form on the wire: keys in alphabetical
        // order at both levels, no blanks, one line feed at the end, and a missing grant mode
        // written as null instead of being left out.
        const Launch launch{std::string(kLaunchOp), kMcpProtocol, Context{"/w", 0, std::nullopt, "en"}};
        const auto sent = p.run(send_worker_hello(p.a, launch_json(launch)));
        ASSERT_TRUE(sent) << sent.error().message;
        EXPECT_EQ(p.rest(),
                  R"({"context":{"cwd":"/w","grant_mode":null,"lang":"en","ttl_minutes":0},"op":"mcp-launch","protocol":1})"
                  "\n");
    }
    EXPECT_EQ(compact(worker_hello_json(WorkerHello{std::string(kWorkerHelloOp), kMcpProtocol})),
              R"({"op":"mcp-worker","protocol":1})");
    EXPECT_EQ(compact(ready_json(Ready{true, Context{"/w", 60, "remember", "zh"}})),
              R"({"context":{"cwd":"/w","grant_mode":"remember","lang":"zh","ttl_minutes":60},"ok":true})");
    // Unlike grant_mode, a reason that is not set is left out of the text altogether.
    EXPECT_EQ(compact(started_json(started_ok())), R"({"ok":true})");
    EXPECT_EQ(compact(started_json(started_failed())), R"({"ok":false,"reason":"worker-launch-failed"})");

    // Round trips, keys in any order.
    const Launch launch{"mcp-launch", 1, Context{"/x", 5, "per_use", "zh"}};
    const auto read_launch = parse_launch_line(compact(launch_json(launch)));
    ASSERT_TRUE(read_launch) << read_launch.error().message;
    EXPECT_EQ(read_launch->context, launch.context);
    EXPECT_TRUE(is_valid_launch(*read_launch));
    // The keys stand in the opposite order to the one the writer uses, and the reader must not
    // care.
    const auto hello = parse_worker_hello_line(R"({"protocol":1,"op":"mcp-worker"})");
    ASSERT_TRUE(hello);
    EXPECT_TRUE(is_valid_worker_hello(*hello));

    // A valid context that the rows below splice into larger records, so that a refusal comes from
    // what surrounds it.
    const std::string context = R"({"cwd":"/w","grant_mode":null,"lang":"en","ttl_minutes":60})";
    struct StartedCase {
        const char* line;
        bool readable;
        bool ok;
        std::optional<std::string> reason;
    };
    // A missing reason and a null one both read as none. Blanks, tabs, CR and LF around the object
    // are allowed, which lets a line that kept its CR from the framing still be read. Other text
    // after the object, unknown or repeated keys, wrong types and a missing `ok` are refused.
    const std::vector<StartedCase> started{
        {R"({"ok":true})", true, true, std::nullopt},
        {R"({"ok":false})", true, false, std::nullopt},
        {R"({"ok":false,"reason":null})", true, false, std::nullopt},
        {R"({"reason":"worker-launch-failed","ok":false})", true, false, "worker-launch-failed"},
        {R"({"ok":true,"reason":"x"})", true, true, "x"},  // the launcher judges the mismatch
        {" {\"ok\":true}\r", true, true, std::nullopt},
        {"\t{\"ok\":true} \n", true, true, std::nullopt},
        {R"({"ok":true,"extra":1})", false, false, std::nullopt},
        {R"({"ok":true,"ok":true})", false, false, std::nullopt},
        {R"({"ok":true,"reason":5})", false, false, std::nullopt},
        {R"({"ok":"true"})", false, false, std::nullopt},
        {R"({"reason":"x"})", false, false, std::nullopt},
        {R"({"ok":true} x)", false, false, std::nullopt},
        {"[]", false, false, std::nullopt},
        {"", false, false, std::nullopt},
    };
    for (const auto& c : started) {
        SCOPED_TRACE(c.line);
        const auto got = parse_started_line(c.line);
        // Has to be an ASSERT: the checks below dereference `got`, which holds a record only if
        // the line was readable.
        ASSERT_EQ(static_cast<bool>(got), c.readable);
        if (c.readable) {
            EXPECT_EQ(got->ok, c.ok);
            EXPECT_EQ(got->reason, c.reason);
        }
    }

    struct ReadyCase {
        std::string line;
        bool readable;
    };
    // The context must be present and must be an object, while its grant_mode may be missing, as
    // in the second row. Repeated and unknown keys are refused inside the context as well as
    // outside it. The minutes must be a whole number that is not negative, so both -1 and 1.5
    // fail.
    const std::vector<ReadyCase> ready{
        {R"({"ok":true,"context":)" + context + "}", true},
        {R"({"context":{"ttl_minutes":60,"lang":"en","cwd":"/w"},"ok":false})", true},
        {R"({"ok":true})", false},
        {R"({"ok":true,"context":null})", false},
        {R"({"ok":true,"context":)" + context + R"(,"extra":1})", false},
        {R"({"ok":true,"ok":true,"context":)" + context + "}", false},
        {R"({"ok":true,"context":{"cwd":"/w","cwd":"/v","lang":"en","ttl_minutes":60}})", false},
        {R"({"ok":true,"context":{"cwd":"/w","lang":"en","ttl_minutes":60,"mode":1}})", false},
        {R"({"ok":true,"context":{"cwd":"/w","lang":"en","ttl_minutes":-1}})", false},
        {R"({"ok":true,"context":{"cwd":"/w","lang":"en","ttl_minutes":1.5}})", false},
        {R"({"ok":true,"context":{"cwd":"/w","lang":"en"}})", false},
        {R"({"ok":true,"context":{"cwd":"/w","lang":"en","ttl_minutes":1,"grant_mode":7}})", false},
    };
    for (const auto& c : ready) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(static_cast<bool>(parse_ready_line(c.line)), c.readable);
    }
    // Checks the values as well as the readability: the null grant mode has to come back as none,
    // not as an empty string, which the context rules refuse.
    const auto read_ready = parse_ready_line(R"({"ok":true,"context":)" + context + "}");
    ASSERT_TRUE(read_ready);
    EXPECT_EQ(read_ready->context, (Context{"/w", 60, std::nullopt, "en"}));

    EXPECT_FALSE(parse_launch_line(R"({"op":"mcp-launch","protocol":1,"context":null})"));
    // 4,294,967,296 is 2^32, which would become 0 if it were cut to 32 bits. The reader must
    // refuse it instead of wrapping, and the same goes for the -1 below.
    EXPECT_FALSE(parse_launch_line(R"({"op":"mcp-launch","protocol":4294967296,"context":)" + context + "}"));
    EXPECT_FALSE(parse_worker_hello_line(R"({"op":"mcp-worker","protocol":1,"extra":true})"));
    EXPECT_FALSE(parse_worker_hello_line(R"({"op":"mcp-worker","protocol":-1})"));
    EXPECT_FALSE(parse_worker_hello_line(R"({"op":"mcp-worker","op":"mcp-worker","protocol":1})"));
}

TEST(LaunchChannel, ContextRules) {
    struct Case {
        const char* name;
        Context context;
        bool valid;
    };
    // The explicit length of 4 keeps the NUL and the b behind it. Built from the literal alone,
    // the string would stop at "/a" and the case would test nothing about NUL.
    const std::string nul_cwd("/a\0b", 4);
    // Pairs of rows sit on either side of each limit: 525,600 minutes, which is 365 days, and
    // 32,768 bytes of cwd. Zero minutes is allowed, and the rows of plain letters show that a cwd
    // need not start with a slash. Language and grant mode must match exactly, with no change of
    // case and no blanks.
    const std::vector<Case> cases{
        {"ttl 525,600", {"/", 525600, std::nullopt, "zh"}, true},
        {"ttl 525,601", {"/", 525601, std::nullopt, "en"}, false},
        {"cwd of 32,768 bytes", {std::string(32768, 'a'), 0, std::nullopt, "en"}, true},
        {"cwd of 32,769 bytes", {std::string(32769, 'a'), 0, std::nullopt, "en"}, false},
        {"empty cwd", {"", 0, std::nullopt, "en"}, false},
        {"cwd with NUL", {nul_cwd, 0, std::nullopt, "en"}, false},
        {"lang EN", {"/", 0, std::nullopt, "EN"}, false},
        {"lang en-US", {"/", 0, std::nullopt, "en-US"}, false},
        {"grant mode all", {"/", 0, "all", "en"}, true},
        {"grant mode per_use", {"/", 0, "per_use", "en"}, true},
        {"grant mode remember", {"/", 0, "remember", "en"}, true},
        {"grant mode per_session", {"/", 0, "per_session", "en"}, true},
        {"grant mode per_credential", {"/", 0, "per_credential", "en"}, true},
        {"grant mode Per_use", {"/", 0, "Per_use", "en"}, false},
        {"grant mode empty", {"/", 0, "", "en"}, false},
        {"grant mode with a blank", {"/", 0, "all ", "en"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validate_launch_context(c.context), c.valid) << c.name;
    // The context is valid in both launches, so the first is refused for its protocol alone and
    // the second for its op alone.
    EXPECT_FALSE(is_valid_launch(Launch{"mcp-launch", 2, Context{"/", 0, std::nullopt, "en"}}));
    EXPECT_FALSE(is_valid_launch(Launch{"mcp-worker", 1, Context{"/", 0, std::nullopt, "en"}}));
    EXPECT_FALSE(is_valid_worker_hello(WorkerHello{"mcp-worker", 0}));
}

TEST(LaunchChannel, WorkerChannelNames) {
    // Each escaped pair is one backslash, so the prefix is 29 characters long and a full name,
    // with its 32 digits, is 61.
    const std::string prefix = "\\\\.\\pipe\\corsanth-mcp-worker-";
    ASSERT_EQ(prefix.size(), 29U);
    const std::string digits = "0123456789abcdef0123456789ABCDEF";
    struct Case {
        std::string name;
        bool valid;
    };
    // The digits may be hexadecimal in either case, even mixed. The rows ending in "g" and in a
    // blank keep the length at 61, so only the character check can refuse them. The "helper" name
    // is also 61 long and fails on its prefix alone.
    const std::vector<Case> cases{
        {prefix + digits, true},
        {prefix + "0123456789ABCDEF0123456789ABCDEF", true},
        {prefix + digits.substr(1), false},  // 60 characters
        {prefix + digits + "0", false},      // 62 characters
        {prefix + digits.substr(1) + "g", false},
        {prefix + digits.substr(1) + " ", false},
        {"\\\\.\\pipe\\corsanth-mcp-helper-" + digits, false},
        {"corsanth-mcp-worker-" + digits, false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_worker_channel_name(c.name), c.valid) << c.name;
}

TEST(LaunchChannel, SessionLifetime) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::int64_t> seconds;  // none: refused
    };
    // The value is in minutes and the result in seconds, so "5" gives 300. Unset means 0, but an
    // empty string is an error. One leading plus is accepted; a minus, blanks and units are not.
    // The last row times 60 is 9,223,372,036,854,775,800, which still fits a signed 64-bit number,
    // so a check for overflow in that product would not be enough to refuse it.
    const std::vector<Case> cases{
        {std::nullopt, 0},
        {std::string("\xff"), 0},  // not UTF-8: as if unset
        {"+5", 300},
        {"5", 300},
        {"0", 0},
        {"525601", 525601LL * 60},  // too long for a session, but the context check says so
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"++5", std::nullopt},
        {"5m", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"153722867280912930", std::nullopt},  // over the most seconds a lifetime may have
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        // The view points into the case, which outlives the call. The cast is needed because a
        // string and nullopt have no common type for the conditional.
        const auto got = parse_session_ttl(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
        if (c.seconds) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(got->count(), *c.seconds);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message,
                      "CORSANTH_SESSION_TTL_MINUTES must be a nonnegative integer with a representable expiry");
        }
    }

    // The expiry must fall in the year 9999 at the latest: a lifetime of some 7,975 years,
    // which fits the milliseconds of both clocks.
    const auto now = std::chrono::system_clock::now();
    const std::int64_t now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // The division rounds down, so this many minutes ends at or just before the last second of the
    // year 9999 and one more minute passes it. If 150 seconds were left, 2 minutes would fit and 3
    // would not.
    const std::int64_t minutes_left = (253402300799 - now_seconds) / 60;
    // The same `now` goes into both calls, since reading the clock again could cross a minute and
    // shift the limit.
    EXPECT_TRUE(parse_session_ttl(std::to_string(minutes_left), now));
    EXPECT_FALSE(parse_session_ttl(std::to_string(minutes_left + 1), now));
}

}  // namespace
}  // namespace ct::platform

/*
 * Moves single JSON lines over the launcher and worker pipes and turns them into records and back.
 * A sender builds an object with one of the JSON writers and passes it to send_worker_hello; the
 * receiver takes a line with read_worker_hello, parses it strictly and then judges the values in a
 * separate validity check, because the parsers look only at shape and type. The launch context is
 * nested in two of the records and has one reader and one writer for both. The session lifetime
 * parser at the end works on its own, without a pipe.
 */
#include "ct-platform/worker_channel.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/random.hpp"
#include "ct-base/utf.hpp"
#include "ct-platform/pipe_client.hpp"

namespace ct::platform {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ct::base::Error;
using ct::base::Result;
using ct::base::Status;
namespace json = ct::base::json;

// The prefix test must come first: it guarantees that the name is long enough for substr, which
// throws when the start lies past the end.
bool is_worker_channel_name(std::string_view name) {
    return name.starts_with(kWorkerChannelPrefix) &&
           name.size() == kWorkerChannelPrefix.size() + kWorkerChannelDigits &&
           ct::base::from_hex(name.substr(kWorkerChannelPrefix.size())).has_value();
}

Error invalid_data_error(std::string message) { return Error::invalid(std::move(message)); }

asio::awaitable<Result<std::string>> read_worker_hello_line(WorkerPipe& pipe) {
    // The bytes waiting are looked at without taking them, and only those up to and
    // including the line feed are taken: the same as reading one byte at a time, without a
    // wake-up per byte.
    std::string line;
    std::array<char, 8192> peeked{};
    for (;;) {
        // Here `line` holds at most kWorkerLineMax bytes, so the subtraction cannot wrap and
        // `want` is at least 1. After 65,536 bytes without a line feed exactly one more byte is
        // looked at: a line feed completes a line of the greatest length, anything else makes it
        // too large.
        const std::size_t want = std::min(peeked.size(), kWorkerLineMax + 1 - line.size());
        auto [error, got] = co_await pipe.async_receive(asio::buffer(peeked.data(), want), WorkerPipe::message_peek,
                                                        asio::as_tuple(asio::use_awaitable));
        // As `want` is never 0, zero bytes without an error mean that the other end has closed;
        // without this the loop would spin on an ended stream.
        if (!error && got == 0)
            error = asio::error::eof;
        if (error)
            co_return stream_error(error);
        const char* end = peeked.data() + got;
        const char* feed = std::find(static_cast<const char*>(peeked.data()), end, '\n');
        // With "ab\ncd" waiting, `got` is 5 and `take` is 3: "ab" becomes the line and "cd" stays
        // in the pipe for the next reader.
        const std::size_t take = feed == end ? got : static_cast<std::size_t>(feed - peeked.data()) + 1;
        boost::system::error_code read_error;
        // The bytes were just peeked, so this synchronous read finds them waiting and does not
        // hold up the thread, as long as nobody else reads from the same pipe. It writes the same
        // bytes over the peeked ones, so `feed` still points at the line feed.
        const std::size_t taken = asio::read(pipe, asio::buffer(peeked.data(), take), read_error);
        if (read_error)
            co_return stream_error(read_error);
        if (feed != end && taken == take) {
            line.append(peeked.data(), take - 1);
            if (line.size() > kWorkerLineMax)
                co_return invalid_data_error(std::string(kWorkerHelloTooLarge));
            co_return line;
        }
        line.append(peeked.data(), taken);
        if (line.size() > kWorkerLineMax)
            co_return invalid_data_error(std::string(kWorkerHelloTooLarge));
    }
}

asio::awaitable<Result<std::string>> read_worker_hello(WorkerPipe& pipe, std::chrono::steady_clock::duration limit) {
    // The timer saturates a deadline past the clock's end, which then never comes.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto reading = read_worker_hello_line(pipe);
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Whichever side finishes first cancels the other. Both report errors as values and not as
    // exceptions, so a failed read also counts as finished and is returned at once instead of
    // waiting for the timer. Index 0 is the read, index 1 the timer. Bytes already taken when the
    // timer wins are lost with the abandoned read.
    auto outcome = co_await (std::move(reading) || std::move(waiting));
    if (outcome.index() == 1)
        co_return timed_out_error(std::string(kWorkerHelloTimedOut));
    co_return std::move(std::get<0>(outcome));
}

namespace {

// The whole line, repeating partial writes; a write that takes nothing is an error of its own
// rather than a loop without end.
asio::awaitable<Status> write_all_to_channel(WorkerPipe& pipe, const json::String& line) {
    std::size_t written = 0;
    while (written < line.size()) {
        // The rest of the line starts at `written`: if 10 of 25 bytes went out, the next call
        // offers the 15 from offset 10.
        auto [error, count] = co_await pipe.async_write_some(asio::buffer(line.data() + written, line.size() - written),
                                                             asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return stream_error(error);
        if (count == 0)
            co_return Error::other(std::string(kWriteZero));
        written += count;
    }
    co_return Status{};
}

}  // namespace

asio::awaitable<Status> send_worker_hello(WorkerPipe& pipe, const json::Json& value) {
    json::String line = json::write_compact(value);
    // Measured before the line feed is added, so that both ends count alike: a text of exactly
    // 65,536 bytes is sent here and accepted by read_worker_hello_line.
    if (line.size() > kWorkerLineMax)
        co_return invalid_data_error(std::string(kWorkerHelloTooLarge));
    line.push_back('\n');
    asio::steady_timer timer(co_await asio::this_coro::executor, kWorkerLineWriteLimit);
    auto writing = write_all_to_channel(pipe, line);
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The write refers to `line` in this coroutine's frame. The combined wait resumes only when
    // both sides have ended, the loser by cancellation, so the buffer outlives the write. A
    // cancelled write may have sent part of the line already, which leaves the stream without a
    // usable line boundary.
    auto outcome = co_await (std::move(writing) || std::move(waiting));
    if (outcome.index() == 1)
        co_return timed_out_error(std::string(kWorkerHelloWriteTimedOut));
    co_return std::move(std::get<0>(outcome));
}

Result<Context> read_context(const json::Document& doc, const json::Json& value) {
    if (!value.is_object())
        return Error::invalid("invalid type: expected struct Context");
    CT_ASSIGN_OR_RETURN(auto r, json::RecordReader::open(&doc, value, "struct Context",
                                                         {"cwd", "ttl_minutes", "grant_mode", "lang"}));
    // Runs before the members are read, so a misspelt key is reported as unknown and not as a
    // missing member.
    CT_TRY(r.refuse_unknown());
    Context context;
    CT_ASSIGN_OR_RETURN(context.cwd, r.str("cwd"));
    CT_ASSIGN_OR_RETURN(context.ttl_minutes, r.u64("ttl_minutes"));
    // Absent and null both mean no mode; anything else must be text.
    if (const json::Json* mode = r.get("grant_mode"); mode && !mode->is_null()) {
        if (!mode->is_string())
            return r.invalid_type("grant_mode", "a string or null");
        // Only the type is settled here: a mode such as "weekly" is read without complaint and is
        // refused later by validate_launch_context.
        context.grant_mode = json::to_std(mode->get_ref<const json::String&>());
    }
    CT_ASSIGN_OR_RETURN(context.lang, r.str("lang"));
    return context;
}

json::Json context_json(const Context& context) {
    json::Json out = json::Json::object();
    out["cwd"] = context.cwd;
    out["ttl_minutes"] = context.ttl_minutes;
    // A missing mode is written as null, which read_context reads back as none, so a context
    // survives the round trip unchanged. Both arms are wrapped in Json because the conditional
    // operator needs one common type.
    out["grant_mode"] = context.grant_mode ? json::Json(*context.grant_mode) : json::Json(nullptr);
    out["lang"] = context.lang;
    return out;
}

bool validate_launch_context(const Context& context) {
    static constexpr std::array<std::string_view, 5> kModes{"all", "per_use", "per_credential", "per_session",
                                                            "remember"};
    // The length is counted in bytes, not characters. A NUL would end the path early wherever it
    // is handed on as a C string.
    if (context.cwd.empty() || context.cwd.size() > kContextCwdMax || context.cwd.find('\0') != std::string::npos)
        return false;
    // The limit is 365 days of 1,440 minutes. The value is unsigned and 0 passes.
    if (context.ttl_minutes > kContextTtlMaxMinutes)
        return false;
    if (context.lang != "en" && context.lang != "zh")
        return false;
    // The comparison is exact, so "All" is refused; no mode at all is accepted.
    if (context.grant_mode && std::find(kModes.begin(), kModes.end(), *context.grant_mode) == kModes.end())
        return false;
    return true;
}

namespace {

// The line as one JSON object, with its repeated-key facts; white space around it is allowed.
Result<json::Document> parse_object(std::string_view line, std::string_view record) {
    CT_ASSIGN_OR_RETURN(auto doc, json::parse(line));
    // A line such as [1] or "x" is valid JSON and gets through the parser, so it has to be turned
    // away here.
    if (!doc.root().is_object())
        return invalid_data_error("invalid type: expected " + std::string(record));
    return doc;
}

Result<json::RecordReader> open_record(const json::Document& doc, std::string_view record,
                                       std::initializer_list<std::string_view> members) {
    // The reader is opened on the address of `doc` and on its root, so the caller must keep `doc`
    // alive for as long as it uses the reader. The parsers below hold both as locals, with `doc`
    // declared first.
    CT_ASSIGN_OR_RETURN(auto r, json::RecordReader::open(&doc, doc.root(), record, members));
    CT_TRY(r.refuse_unknown());
    return r;
}

// The required `context` member; null is as good as missing.
Result<Context> context_member(const json::Document& doc, const json::RecordReader& r) {
    const json::Json* context = r.get_present("context");
    if (!context)
        return r.missing("context");
    return read_context(doc, *context);
}

}  // namespace

// Does not compare op or protocol with the expected values: a line with protocol 2 parses, and
// is_valid_launch then says no. A caller must run both steps before acting on the launch.
Result<Launch> parse_launch_line(std::string_view line) {
    CT_ASSIGN_OR_RETURN(auto doc, parse_object(line, "struct Launch"));
    CT_ASSIGN_OR_RETURN(auto r, open_record(doc, "struct Launch", {"op", "protocol", "context"}));
    Launch launch;
    CT_ASSIGN_OR_RETURN(launch.op, r.str("op"));
    CT_ASSIGN_OR_RETURN(launch.protocol, r.u32("protocol"));
    CT_ASSIGN_OR_RETURN(launch.context, context_member(doc, r));
    return launch;
}

Result<WorkerHello> parse_worker_hello_line(std::string_view line) {
    CT_ASSIGN_OR_RETURN(auto doc, parse_object(line, "struct WorkerHello"));
    // The member list is closed, so a hello that also carries a context is refused as having an
    // unknown key.
    CT_ASSIGN_OR_RETURN(auto r, open_record(doc, "struct WorkerHello", {"op", "protocol"}));
    WorkerHello hello;
    CT_ASSIGN_OR_RETURN(hello.op, r.str("op"));
    CT_ASSIGN_OR_RETURN(hello.protocol, r.u32("protocol"));
    return hello;
}

Result<Started> parse_started_line(std::string_view line) {
    CT_ASSIGN_OR_RETURN(auto doc, parse_object(line, "struct Started"));
    CT_ASSIGN_OR_RETURN(auto r, open_record(doc, "struct Started", {"ok", "reason"}));
    Started started;
    CT_ASSIGN_OR_RETURN(started.ok, r.boolean("ok"));
    CT_ASSIGN_OR_RETURN(started.reason, r.opt_str("reason"));
    return started;
}

// An `ok` of false parses just as true does, and the context is not checked against the launch
// rules, so both are left for the caller to judge.
Result<Ready> parse_ready_line(std::string_view line) {
    CT_ASSIGN_OR_RETURN(auto doc, parse_object(line, "struct Ready"));
    CT_ASSIGN_OR_RETURN(auto r, open_record(doc, "struct Ready", {"ok", "context"}));
    Ready ready;
    CT_ASSIGN_OR_RETURN(ready.ok, r.boolean("ok"));
    CT_ASSIGN_OR_RETURN(ready.context, context_member(doc, r));
    return ready;
}

// The keys written here must stay the same as the member list in parse_launch_line. A key added on
// this side alone makes the reader refuse the whole line; the other three writers are tied to
// their parsers in the same way.
json::Json launch_json(const Launch& launch) {
    json::Json out = json::Json::object();
    out["op"] = launch.op;
    out["protocol"] = launch.protocol;
    out["context"] = context_json(launch.context);
    return out;
}

json::Json worker_hello_json(const WorkerHello& hello) {
    json::Json out = json::Json::object();
    out["op"] = hello.op;
    out["protocol"] = hello.protocol;
    return out;
}

json::Json started_json(const Started& started) {
    json::Json out = json::Json::object();
    out["ok"] = started.ok;
    // Unlike grant_mode in a context, an absent reason leaves its key out; parse_started_line
    // accepts that form.
    if (started.reason)
        out["reason"] = *started.reason;
    return out;
}

json::Json ready_json(const Ready& ready) {
    json::Json out = json::Json::object();
    out["ok"] = ready.ok;
    out["context"] = context_json(ready.context);
    return out;
}

Started started_ok() { return Started{true, std::nullopt}; }

Started started_failed() { return Started{false, std::string(kLaunchFailedReason)}; }

bool is_valid_launch(const Launch& launch) {
    return launch.op == kLaunchOp && launch.protocol == kMcpProtocol && validate_launch_context(launch.context);
}

bool is_valid_worker_hello(const WorkerHello& hello) {
    return hello.op == kWorkerHelloOp && hello.protocol == kMcpProtocol;
}

namespace {

// 9999-12-31T23:59:59Z in seconds since the epoch.
constexpr std::int64_t kLastRepresentableSecond = 253402300799;

// `now` plus `seconds` as milliseconds of the same clock, without overflow.
template <typename TimePoint>
bool fits_in_milliseconds(TimePoint now, std::int64_t seconds) {
    const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::int64_t sum = 0;
    // The product cannot overflow because parse_session_ttl has already held `seconds` to
    // kSessionTtlMaxSeconds: 9,223,372,036,854,775 times 1000 is still below the signed 64-bit
    // maximum. That check must stay ahead of this call.
    return !__builtin_add_overflow(now_ms, seconds * 1000, &sum);
}

}  // namespace

Result<std::chrono::seconds> parse_session_ttl(std::optional<std::string_view> value,
                                               std::chrono::system_clock::time_point wall_now,
                                               std::chrono::steady_clock::time_point steady_now) {
    if (!value || !ct::base::is_valid_utf8(*value))
        return std::chrono::seconds(0);
    const auto refused = [] { return invalid_data_error(std::string(kSessionTtlInvalid)); };
    std::string_view digits = *value;
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    // An empty value and a lone "+" both end here as errors, whereas a variable that is not set
    // gave 0 s above.
    if (digits.empty())
        return refused();
    std::uint64_t minutes = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return refused();
        // Both steps can overflow. For "18446744073709551616" the last multiplication gives
        // 18446744073709551610, which still fits, and adding the 6 is what fails. Leading zeros do
        // no harm: "007" is 7 minutes.
        if (__builtin_mul_overflow(minutes, 10U, &minutes) ||
            __builtin_add_overflow(minutes, static_cast<std::uint64_t>(c - '0'), &minutes))
            return refused();
    }
    std::uint64_t seconds = 0;
    if (__builtin_mul_overflow(minutes, 60U, &seconds) || seconds > kSessionTtlMaxSeconds)
        return refused();
    // Millisecond counts, not the clocks' own nanoseconds: those end after about 292 years and
    // would refuse a lifetime that is merely too long for a session, which the context check
    // reports in its own words.
    const auto signed_seconds = static_cast<std::int64_t>(seconds);
    const std::int64_t wall_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(wall_now.time_since_epoch()).count();
    // With the wall clock at the epoch, 4223371679 minutes are 253,402,300,740 s and pass, while
    // one minute more gives 253,402,300,800 s, one second past the last representable one.
    if (signed_seconds > kLastRepresentableSecond - wall_seconds)
        return refused();
    // The two clocks count from different starting points, so a lifetime that fits one need not
    // fit the other.
    if (!fits_in_milliseconds(wall_now, signed_seconds) || !fits_in_milliseconds(steady_now, signed_seconds))
        return refused();
    // "525601" comes back as 31,536,060 s although it is one minute over kContextTtlMaxMinutes;
    // validate_launch_context is what refuses it.
    return std::chrono::seconds(signed_seconds);
}

}  // namespace ct::platform

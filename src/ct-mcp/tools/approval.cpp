/*
 * Provides the tool that waits for one approval and then delivers what the approved request was
 * meant to produce. After an ok reply it tries in order to rerun the call remembered under the
 * approval id, to finish the work described by the reply's frontend member, and to show an HTTP
 * response as it came; failing these, the reply is marked already_consumed. A pending reply leaves
 * the remembered call in the store for a later wait, while a reply with another status removes it.
 */
#include "ct-mcp/tools/approval.hpp"

#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "ct-mcp/approval.hpp"
#include "ct-mcp/approval_wait.hpp"
#include "ct-mcp/continuation.hpp"
#include "ct-mcp/pending_calls.hpp"
#include "ct-mcp/tools/groups.hpp"
#include "ct-mcp/unlock.hpp"

namespace ct::mcp {

namespace asio = boost::asio;
using ct::base::json::find_member;
using ct::base::json::text;
using ct::base::json::text_member;
using layer::RpcError;

namespace {

// Both limits are themselves accepted, and wait_approval's error message repeats them as text, so
// change them together.
constexpr std::uint64_t kLeastWaitSeconds = 5;
constexpr std::uint64_t kMostWaitSeconds = 600;
// Run files granted for an approval without an expiry are kept this long.
constexpr std::int64_t kRunFilesDefaultSeconds = 600;

// An empty optional never equals a filled one, so a reply without a status text matches nothing
// and wait_approval treats its approval as over.
bool reply_has_status(const Json& value, std::string_view status) {
    return text_member(value, "status") == std::optional<std::string_view>(status);
}

// The shape of an HTTP response, which is shown as it is when nothing else can finish it.
bool is_http_response(const Json* result) {
    if (result == nullptr)
        return false;
    const Json* status = find_member(*result, "status");
    const auto body = text_member(*result, "body");
    // The status must be a number, which tells {"status": 200, "body": "x"} from a reply whose
    // status is a word. An empty body text still counts, as the test is for presence.
    return status != nullptr && ct::base::json::read_unsigned(*status) && body;
}

// A gateway script or an exported key is written as a private run file, which a locked
// session does not allow: the approval grants them until it expires, unless the owner
// unlocks meanwhile.
asio::awaitable<void> grant_run_files_for(const std::shared_ptr<Session>& session, const Json& answer) {
    bool unlocked = false;
    {
        // The inner block releases the mutex before the co_await below; a lock held across a
        // suspension could block other work or be released on another thread.
        std::lock_guard lock(session->connection_mutex);
        unlocked = session->connection.ready;
    }
    if (unlocked)
        co_return;
    std::int64_t expiry = 0;
    const Json* expires_at = find_member(answer, "expires_at");
    // The upper limit keeps the later cast to a signed value in range. A missing or unusable
    // expires_at falls back to now plus 600 s, so at second 1000 the expiry becomes 1600.
    const auto given = expires_at ? ct::base::json::read_unsigned(*expires_at, std::numeric_limits<std::int64_t>::max())
                                  : std::nullopt;
    if (given)
        expiry = static_cast<std::int64_t>(*given);
    else
        expiry = session->clock().unix_seconds() + kRunFilesDefaultSeconds;
    keep_run_files_until(session, co_await asio::this_coro::executor, expiry);
}

bool writes_run_files(const Json& frontend) {
    // A frontend that cannot be read as a continuation gives false, and then no run files are
    // granted.
    auto continuation = read_frontend_continuation(frontend);
    return continuation &&
           (continuation->tool == "credential_gateway" || continuation->tool == "credential_export_file");
}

}  // namespace

asio::awaitable<ToolOutcome> wait_approval(const ToolCall& call, WaitArgs args) {
    // max_wait_s may be left out; when given, 4 and 601 are refused, 5 and 600 accepted.
    if (args.approval_id.empty() ||
        (args.max_wait_s && (*args.max_wait_s < kLeastWaitSeconds || *args.max_wait_s > kMostWaitSeconds)))
        co_return RpcError{layer::kInvalidParams,
                           ct::i18n::pick_text("approval_id 必填，max_wait_s 必须是 5 到 600 之间的整数",
                                               "approval_id is required and max_wait_s must be an integer from 5 to 600"),
                           std::nullopt};
    const std::shared_ptr<Session>& session = call.handler->session;
    const std::chrono::steady_clock::duration budget =
        cap_to_call(tool_wait(*session, args.max_wait_s), call.context, session->clock());
    auto waited = co_await wait_for_approval_in_call(session, args.approval_id, budget);
    if (!waited)
        co_return RpcError{layer::kInternalError, waited.error().message, std::nullopt};
    Json answer = std::move(**waited);

    if (reply_has_status(answer, "ok")) {
        const Json* approved = find_member(answer, "result");
        // Copied, because approved points into answer, whose result member is erased further down
        // while the continuation still needs the value. A reply without a result yields JSON null.
        const Json result = approved != nullptr ? *approved : Json();
        // Only the wait that takes the remembered call out of the store runs it again.
        auto rerun = co_await rerun_pending_call(call.handler, args.approval_id, result, call.context);
        if (rerun)
            co_return std::move(*rerun);
        if (answer.is_object() && answer.contains("frontend")) {
            // Taken out of the reply so that it does not appear in the status shown to the client
            // if the continuation cannot finish.
            const Json frontend = std::move(answer["frontend"]);
            answer.erase("frontend");
            // The grant comes before the continuation, which writes the files, and reads
            // expires_at from the reply.
            if (writes_run_files(frontend))
                co_await grant_run_files_for(session, answer);
            // With the result gone, the HTTP check below must fail, so a reply whose continuation
            // does not finish ends as already_consumed and is not shown as a plain response.
            answer.erase("result");
            const MailChecks mail = default_mail_checks();
            auto finished = co_await run_frontend_continuation(frontend, result, session, mail);
            if (finished)
                co_return std::move(*finished);
        }
        if (!is_http_response(find_member(answer, "result"))) {
            answer["status"] = text("already_consumed");
            answer["reason"] = text("continuation_unavailable");
        }
    } else if (!reply_has_status(answer, "approval_pending") && !reply_has_status(answer, "still_pending")) {
        // The approval is over: the remembered call can never be finished.
        (void)call.handler->pending->take(args.approval_id);
    }
    // Reached by pending replies, finished approvals and ok replies that nothing above completed.
    co_return layer::ToolResult{JsonBox(render_approval_status(std::move(answer)))};
}

std::vector<ToolEntry> approval_tools() {
    // The route reads the arguments into WaitArgs first, so wait_approval is not entered when they
    // cannot be read.
    ToolRoute route = route_for<WaitArgs>(wait_approval);
    std::vector<ToolEntry> tools;
    tools.push_back(ToolEntry{"credential_wait_approval",
                              ct::i18n::pick_text(
                                  "等待一条待批准的 Corsanth 请求。批准后直接返回该请求的执行结果；不要重复发起原请求。每次只等一个 approval_id；还未决定时可以继续其他工作或再调用本工具。",
                                  "Wait for one pending Corsanth approval. After approval, return the original request's execution result directly; do not repeat the original request. Wait for one approval_id at a time; while pending, continue other work or call this tool again."),
                              JsonBox(args_schema<WaitArgs>()), std::nullopt, std::move(route)});
    return tools;
}

}  // namespace ct::mcp

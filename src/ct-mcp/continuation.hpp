// The frontend continuation: a small record sent with a tool's request to the helper, kept by
// the helper with a pending approval and given back with the approved result, so that a worker
// that no longer remembers the tool call can still shape the result as that tool would have.
// It names the tool, the operation the tool asked for and the few options that shape the
// tool's output; the helper's copy is untrusted and checked again before use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-mcp/mail/graph.hpp"
#include "ct-mcp/mail/imap.hpp"
#include "ct-mcp/mcp/tool_outcome.hpp"
#include "ct-mcp/session.hpp"

namespace ct::mcp {

// The tools whose approved result a continuation can finish.
enum class ContinuationTool {
    get,
    http_request,
    test,
    totp_code,
    aws_credentials,
    access_token,
    export_file,
    gateway,
    imap_test,
    graph_mail_test,
};

struct FrontendContinuation {
    std::string tool;
    std::string op;
    JsonBox options;  // an object; null counts as an empty one
};

// The IMAP check of a continuation is limited to this.
inline constexpr std::chrono::seconds kContinuationImapLimit{20};

std::optional<ContinuationTool> continuation_tool_from_name(std::string_view tool);

// The option keys allowed for the pair (possibly none); nothing when the pair has no
// continuation.
std::optional<std::span<const std::string_view>> continuation_allowed_options(std::string_view tool,
                                                                              std::string_view op);

// The pair has a continuation, every option key is allowed for it and every value passes its
// rule: `top` an integer from 1 to 20, `port` one from 1 to 65535, anything else a text of at
// most 300 bytes without control characters.
bool validate_frontend_continuation(const FrontendContinuation& continuation);

// The record from the allowed, non-null candidate options; nothing when the pair has no
// continuation or the record does not validate.
std::optional<FrontendContinuation> build_frontend_continuation(std::string_view tool, std::string_view op,
                                                                const Json& candidates);

// Reads the object form {tool, op, options?} (no other key) or the array form
// [tool, op, options?].
ct::base::Result<FrontendContinuation> read_frontend_continuation(const Json& value);

// The object form, keys in byte order (op, options, tool).
Json frontend_continuation_json(const FrontendContinuation& continuation);

// The mailbox checks a continuation runs; by default the real ones with the mail settings.
struct MailChecks {
    std::function<boost::asio::awaitable<ct::base::Result<ImapTestResult>>(
        std::chrono::steady_clock::duration limit, std::string host, std::string username,
        ct::base::SecretString access_token, std::optional<std::uint16_t> port)>
        imap;
    std::function<boost::asio::awaitable<ct::base::Result<GraphResult>>(
        ct::base::SecretString access_token, std::optional<std::string> folder, std::optional<std::uint32_t> top)>
        graph;
};
MailChecks default_mail_checks();

// The tool result that the continuation's tool gives for the approved `result` (null when the
// answer had none); nothing when the continuation does not read or validate, or the result
// lacks what that tool needs. Failures that concern the owner's data (a file not written, a
// failed mailbox check) are error results.
boost::asio::awaitable<std::optional<layer::ToolResult>> run_frontend_continuation(
    const Json& continuation, const Json& result, const std::shared_ptr<Session>& session,
    const MailChecks& mail = default_mail_checks());

}  // namespace ct::mcp

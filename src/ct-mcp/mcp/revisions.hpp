// The MCP protocol revisions this server speaks and the rules that settle a request's
// revision: which revision it names in `_meta`, whether its metadata must be complete,
// whether legacy handling applies, and which result members a revision adds.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-mcp/mcp/jsonrpc.hpp"

namespace ct::mcp::layer {

inline constexpr std::array<std::string_view, 5> kKnownRevisions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                    "2025-11-25", "2026-07-28"};
// From this revision on, a client names its revision on every request instead of agreeing on
// one with `initialize`.
inline constexpr std::string_view kMetaRevision = "2026-07-28";

inline constexpr std::string_view kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kProgressTokenKey = "progressToken";

inline constexpr std::int64_t kUnsupportedRevision = -32022;

bool is_known_revision(std::string_view revision);
// Byte-wise comparison with "2026-07-28".
bool at_or_after_meta_revision(std::string_view revision);

// The request's `_meta` object, or null when it has none (or a `_meta` that is no object).
const Json* request_meta(const Json& params);
// The revision the request names: `_meta`'s protocolVersion when it is a string.
std::optional<std::string> named_revision(const Json* meta);

// -32022 "Unsupported protocol version" with the requested and the supported revisions.
RpcError unsupported_revision(std::string_view requested);

// Under metadata checking: none when `_meta` holds both required keys well-formed, else the
// -32602 error naming the failing keys.
std::optional<RpcError> check_required_meta(const Json* meta);

// Whether results of `method` may be cached by the client (and so carry the cache members).
bool is_cacheable_method(std::string_view method);

// Adds the members that revisions from "2026-07-28" on require of a successful result.
void add_result_members(Json& result, std::string_view method);

}  // namespace ct::mcp::layer

// One text message of the relay's presence WebSocket read in full: a JSON object whose member
// "t" (anywhere in it) names its kind, the kind's members, and every other member kept. The
// link's keeper reads only the tag and the envelope (Frame, envelope_views.hpp); this reader
// is for whoever acts on the whole frame.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "ct-base/result.hpp"
#include "ct-records/device.hpp"
#include "ct-records/envelope.hpp"

namespace ct::relay_client {

struct WsPing {};
struct WsPong {};
struct WsAck {
    std::string id;
};
struct WsEnvelope {
    ct::records::Envelope envelope;
};
struct WsPairAccept {
    std::string pairing_id;
    ct::records::DeviceRecord joiner;
};
struct WsApprovalCancel {
    std::string id;
};

struct WsFrame {
    std::variant<WsPing, WsPong, WsAck, WsEnvelope, WsPairAccept, WsApprovalCancel> kind;
    // The members besides "t" and the kind's own, as given.
    ct::base::json::Json extra_fields;
};

// The keep-alive texts the relay client sends, exactly these bytes.
inline constexpr std::string_view kWsPingText = R"({"t":"ping"})";
inline constexpr std::string_view kWsPongText = R"({"t":"pong"})";

// The frame, or a remote protocol error: the strict parser's refusal, or "invalid_json" for a
// value that is not an object, a missing or unknown "t" (matched exactly), or a missing or
// mistyped member of the kind.
ct::base::Result<WsFrame> decode_ws_frame(std::string_view text);

}  // namespace ct::relay_client

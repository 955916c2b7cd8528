#include "ct-relay-client/records/ws_frame.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/protocol_error.hpp"
#include "ct-records/record.hpp"
#include "ct-records/strict_reader.hpp"

namespace ct::relay_client {

namespace {

using ct::base::Result;
using ct::base::json::Json;

ct::base::Error frame_refused(std::string detail) {
    return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_json, std::move(detail));
}

// The frame's object without "t" and the named members it took out.
class FrameMembers {
  public:
    explicit FrameMembers(Json object) : rest_(std::move(object)) { rest_.erase("t"); }

    Result<std::string> text(std::string_view name) {
        const auto it = rest_.find(name);
        if (it == rest_.end() || !it->is_string())
            return frame_refused("a frame member is missing or not text");
        const auto& value = it->get_ref<const Json::string_t&>();
        std::string out(value.data(), value.size());
        rest_.erase(it);
        return out;
    }

    template <class R>
    Result<R> record(std::string_view name) {
        const auto it = rest_.find(name);
        if (it == rest_.end())
            return frame_refused("a frame member is missing");
        auto read = ct::records::from_value<R>(*it);
        if (!read)
            return frame_refused("a frame member does not read");
        rest_.erase(it);
        return read;
    }

    Json take_rest() { return std::move(rest_); }

  private:
    Json rest_;
};

Result<decltype(WsFrame::kind)> frame_kind(std::string_view tag, FrameMembers& members) {
    if (tag == "ping")
        return WsPing{};
    if (tag == "pong")
        return WsPong{};
    if (tag == "ack") {
        CT_ASSIGN_OR_RETURN(std::string id, members.text("id"));
        return WsAck{std::move(id)};
    }
    if (tag == "envelope") {
        CT_ASSIGN_OR_RETURN(auto envelope, members.record<ct::records::Envelope>("envelope"));
        return WsEnvelope{std::move(envelope)};
    }
    if (tag == "pair_accept") {
        CT_ASSIGN_OR_RETURN(std::string pairing_id, members.text("pairing_id"));
        CT_ASSIGN_OR_RETURN(auto joiner, members.record<ct::records::DeviceRecord>("joiner"));
        return WsPairAccept{std::move(pairing_id), std::move(joiner)};
    }
    if (tag == "approval_cancel") {
        CT_ASSIGN_OR_RETURN(std::string id, members.text("id"));
        return WsApprovalCancel{std::move(id)};
    }
    return frame_refused("unknown frame kind");
}

}  // namespace

Result<WsFrame> decode_ws_frame(std::string_view text) {
    auto tree = ct::records::parse_json_strict(text);
    if (!tree)
        return frame_refused(tree.error().message);
    if (!tree->is_object())
        return frame_refused("a frame is an object");
    const auto tag = ct::base::json::text_member(*tree, "t");
    if (!tag)
        return frame_refused("a frame names its kind");
    const std::string kind_name(*tag);
    FrameMembers members(std::move(*tree));
    CT_ASSIGN_OR_RETURN(auto kind, frame_kind(kind_name, members));
    return WsFrame{std::move(kind), members.take_rest()};
}

}  // namespace ct::relay_client

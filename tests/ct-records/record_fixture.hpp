// Small helpers of the record tests: a strictly parsed tree, and a fixture text with one member
// replaced or removed (by JSON pointer), so a table of cases spells out only what differs.
#pragma once

#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ct-records/record.hpp"

namespace ct::records::test {

inline Json tree(std::string_view text) {
    auto v = parse_json_strict(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : Json();
}

inline std::string text_of(const Json& v) {
    const auto s = ct::base::json::write_compact(v);
    return std::string(s.data(), s.size());
}

inline std::string text_of(const ct::base::json::String& s) { return std::string(s.data(), s.size()); }

// `base` with the member at `pointer` set to the JSON text `value`, or removed when none.
inline std::string edit(std::string_view base, std::string_view pointer, std::optional<std::string_view> value) {
    Json t = tree(base);
    const Json::json_pointer at{ct::base::json::String(pointer.data(), pointer.size())};
    if (value) {
        t[at] = tree(*value);
    } else {
        const std::string p(pointer);
        const auto slash = p.rfind('/');
        Json& parent = t[Json::json_pointer{ct::base::json::String(p.substr(0, slash).c_str())}];
        parent.erase(ct::base::json::String(p.substr(slash + 1).c_str()));
    }
    return text_of(t);
}

inline constexpr std::nullopt_t removed = std::nullopt;

// A device record in its compact form, and an envelope, for the bodies that carry them.
inline const std::string kDeviceText =
    R"({"device_id":"d1","label":"L","os":"linux","key_kind":"tpm2","dk_pub":{"kty":"EC"},"ak_q":null,"ak_s":null,)"
    R"("caps":[],"attestation":null})";
inline const std::string kEnvelopeText =
    R"({"v":1,"type":"grant","id":"m1","account":"a","from":"d1","to":"d2","created_at":1,"exp":2,"enc":"E",)"
    R"("ct":"C","sig":"S"})";

inline const std::string kRecover = R"({"account_id":"acc","recovery_code":"old","new_recovery_code":"new","device":)" +
                             kDeviceText + R"(,"nonce":"n","sig":"s"})";

// A relay job command's params that read, for each op but "pending", in their written form.
struct OpParams {
    const char* op;
    std::string params;
};
inline std::vector<OpParams> relay_params_of_every_op() {
    return {
        {"authenticate", kDeviceText},
        {"register", kDeviceText.substr(0, kDeviceText.size() - 1) + R"(,"push_token":"t"})"},
        {"recover_account", kRecover},
        {"pair_start", R"({"token_hash":"h","initiator":)" + kDeviceText + R"(,"exp":-5,"x":1})"},
        {"pair_complete", R"({"token":"t","joiner":)" + kDeviceText + "}"},
        {"pair_finish", R"({"pairing_id":"p","confirm":{"sas":"123456","sig":"s"}})"},
        {"messages", R"({"envelopes":[)" + kEnvelopeText + "]}"},
        {"ack", R"({"ids":["m1"],"type":"grant"})"},
        {"challenge", R"({"device_id":"d1"})"},
        {"delete_device", R"({"device_id":"d2","challenge":"c","sig":"s"})"},
    };
}

// An unsigned approval decision in its compact form.
inline const std::string kDecisionText =
    R"({"approval_id":"a","digest":"d","nonce":"n","decision":"allow","level":"quick",)"
    R"("scope":{"mode":"per_use","level":"credential","until":0},"approver":"dev-1","approver_kind":"device",)"
    R"("issued_at":1,"sig":""})";

// The reading error of a failed result, or "ok".
template <class T>
std::string error_of(const Result<T>& r) {
    return r.ok() ? "ok" : r.error().message;
}

}  // namespace ct::records::test

/*
 * Turns a hardware-key create or derive into one JSON request to the agent and turns the reply
 * back into a key with its metadata. The command-line provider at the end calls the short form of
 * the request function, which supplies a payload buffer and hands over to the long form. There the
 * reply passes through the length, JSON, metadata and Hello checks in turn before a key is
 * returned. The buffer holds key bytes after a successful exchange, so it is wiped once the key
 * has been taken out of it.
 */
#include "ct-platform/hardware_key_request.hpp"

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "ct-vault/file_protection.hpp"

namespace ct::platform {
using ct::base::Error;
using ct::base::Result;
using ct::base::SecretBuffer;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::base::json::String;
using ct::base::json::text;
using ct::i18n::pick_text;
using ct::vault::CreatedHardwareKey;
using ct::vault::EnclaveMetadata;

namespace {

JsonBox enclave_request(HardwareKeyOperation operation, const std::optional<EnclaveMetadata>& metadata,
                        std::string_view reason, bool enrol) {
    Json request = Json::object();
    // The flag is sent only with a create; a derive drops it silently, since an existing key has
    // no PIN to choose.
    if (enrol && operation == HardwareKeyOperation::create)
        request["enrol"] = true;
    request["id"] = 0;
    request["op"] = "enclave";
    request["operation"] = operation == HardwareKeyOperation::create ? "create" : "derive";
    // A create has no metadata yet, so the member is sent as null instead of being left out.
    request["metadata"] = metadata ? enclave_metadata_value(*metadata) : Json(nullptr);
    request["reason"] = text(reason);
    return JsonBox(std::move(request));
}

// The key and metadata of an accepted payload; on failure nothing of the key survives.
Result<CreatedHardwareKey> accept_payload(std::span<const std::uint8_t> payload,
                                          const std::optional<EnclaveMetadata>& requested) {
    CT_ASSIGN_OR_RETURN(CreatedHardwareKey key, check_hardware_key_reply(payload, requested));
    // The reply check accepts any valid enclave metadata; this step also demands that it describes
    // a Hello key.
    if (auto hello = ct::vault::read_hello_key_metadata(key.metadata); !hello)
        return std::move(hello).error();  // `key` wipes its bytes as it goes
    return key;
}

// A reply header without payload: the operation failed.
Error failure_of(const Json& header) {
    // find is called only on an object; any other header takes the end iterator and so gets the
    // general message below.
    const auto error = header.is_object() ? header.find("error") : header.end();
    if (error != header.end() && error->is_string())
        return Error::other(ct::base::json::to_std(error->get_ref<const String&>()));
    return Error::other("Corsanth Hello failed");
}

}  // namespace

Json enclave_metadata_value(const EnclaveMetadata& metadata) {
    Json out = Json::object();
    out["version"] = metadata.version;
    out["key_blob"] = text(metadata.key_blob);
    out["peer_public_key"] = text(metadata.peer_public_key);
    return out;
}

Result<CreatedHardwareKey> check_hardware_key_reply(std::span<const std::uint8_t> payload,
                                                    const std::optional<EnclaveMetadata>& requested) {
    // The metadata needs at least one byte after the key: 32 bytes are refused and 33 are the
    // least that go on to the JSON reader.
    if (payload.size() <= kHardwareKeySize || payload.size() > kControlPayloadLimit)
        return Error::invalid(pick_text("硬件密钥响应长度不对", "Invalid hardware key response length"));
    const std::string_view metadata_text(reinterpret_cast<const char*>(payload.data()) + kHardwareKeySize,
                                        payload.size() - kHardwareKeySize);
    auto document = ct::base::json::parse(metadata_text);
    if (!document)
        return ct::vault::wrap_internal_error(document.error());
    auto metadata = ct::vault::read_enclave_metadata_json(*document, document->root());
    if (!metadata)
        return ct::vault::wrap_internal_error(metadata.error());
    CT_TRY(ct::vault::validate_key_metadata(*metadata));
    // Without requested metadata, as in a create, there is nothing to compare and any valid
    // metadata is accepted.
    if (requested && !(*requested == *metadata))
        return Error::invalid(pick_text("硬件密钥响应不匹配", "Hardware key response does not match"));
    // The first 32 bytes go into a buffer of their own, so the result outlives the caller's wipe
    // of the payload.
    return CreatedHardwareKey{std::move(*metadata), SecretBuffer(payload.first(kHardwareKeySize))};
}

Result<CreatedHardwareKey> enclave_control_request(HardwareKeyOperation operation,
                                                   const std::optional<EnclaveMetadata>& metadata,
                                                   std::string_view reason, ControlOptions options, bool enrol) {
    try {
        // The buffer is local to this call, so callers of this form never handle the raw payload.
        ControlPayload payload;
        return enclave_control_request(operation, metadata, reason, payload, std::move(options), enrol);
    } catch (const std::exception& e) {
        return ct::vault::wrap_internal_error(Error::other(e.what()));
    }
}

Result<CreatedHardwareKey> enclave_control_request(HardwareKeyOperation operation,
                                                   const std::optional<EnclaveMetadata>& metadata,
                                                   std::string_view reason, ControlPayload& payload,
                                                   ControlOptions options, bool enrol) {
    // A placeholder, because the reply is assigned inside the try block but read after it.
    Result<ControlReply> reply = Error::other("");
    try {
        reply = run_control_request("agent", enclave_request(operation, metadata, reason, enrol), payload,
                                    std::move(options));
    } catch (const std::exception& e) {
        // An exception may come after part of the payload has arrived, so the buffer is wiped on
        // this path too.
        payload.wipe();
        return ct::vault::wrap_internal_error(Error::other(e.what()));
    }
    if (!reply)
        return ct::vault::wrap_internal_error(reply.error());
    if (!reply->has_payload)
        return failure_of(*reply->header);
    // The key must be extracted before the wipe on the next line, which runs whether or not the
    // payload was accepted.
    auto key = accept_payload(payload.bytes(), metadata);
    payload.wipe();
    return key;
}

Result<CreatedHardwareKey> CliHardwareKeyOps::create(std::string_view reason) {
    return enclave_control_request(HardwareKeyOperation::create, std::nullopt, reason, options_, enrol_);
}

Result<SecretBuffer> CliHardwareKeyOps::derive(const EnclaveMetadata& metadata, std::string_view reason) {
    CT_TRY(ct::vault::read_hello_key_metadata(metadata));
    CT_ASSIGN_OR_RETURN(CreatedHardwareKey key,
                        enclave_control_request(HardwareKeyOperation::derive, metadata, reason, options_));
    // The metadata was already matched with the request, so only the key is handed on.
    return std::move(key.key);
}

}  // namespace ct::platform

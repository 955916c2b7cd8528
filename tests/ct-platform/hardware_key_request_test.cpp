/*
 * Pins down the client side of hardware key requests: the exact request line, how a reply is cut
 * into key and metadata, and what is refused. check_hardware_key_reply is tested on bare bytes
 * first; the later tests send create and derive through enclave_control_request or
 * CliHardwareKeyOps to a ScriptedServer, which plays back a fixed reply and records what it
 * received. Where a test owns the ControlPayload, it can also see that no key bytes stay behind in
 * it.
 */
#include "ct-platform/hardware_key_request.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ct-base/base64.hpp"
#include "ct-i18n/language.hpp"
#include "scripted_server.hpp"

namespace ct::platform {
namespace {

using ct::test::ScriptedServer;
using ct::vault::EnclaveMetadata;

std::string hardware_key_request_b64(std::string_view text) {
    return ct::base::base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Well-formed metadata of a Windows Hello key; `peer` varies the peer public key.
EnclaveMetadata request_hello_metadata(char peer = 'p') {
    // The key blob is this JSON encoded as a whole, so the public key inside it ends up base64
    // encoded twice.
    const std::string hello = R"({"key_name":"corsanth.vault.0123456789abcdef0123456789abcdef","public_key":")" +
                              hardware_key_request_b64("public key bytes") + R"("})";
    return EnclaveMetadata{2, hardware_key_request_b64(hello), hardware_key_request_b64(std::string(32, peer))};
}

// Well-formed metadata of another provider (a software key).
EnclaveMetadata software_metadata() { return EnclaveMetadata{4, hardware_key_request_b64(std::string(32, 's')), ""}; }

std::string metadata_text(const EnclaveMetadata& m) {
    return ct::base::json::to_std(ct::base::json::write_compact(ct::vault::enclave_metadata_to_json(m)));
}

// The key takes the first 32 bytes of a payload and the metadata text is whatever follows, with no
// separator between them.
const std::string kKey(32, 'K');

std::string payload_of(const std::string& metadata) { return kKey + metadata; }

// The header line announces the exact byte count and the raw payload follows its newline. For kKey
// alone this gives {"len":32,"ok":true}, a newline, then 32 times K.
std::string reply_with_payload(const std::string& payload) {
    return "{\"len\":" + std::to_string(payload.size()) + ",\"ok\":true}\n" + payload;
}

// The span borrows the string's storage. A temporary passed here lasts until the end of the full
// expression, which is long enough for a call made within it.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// all_of holds for an empty range, so an empty span also counts as zeroed.
bool no_byte_set(std::span<const std::uint8_t> b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

class HardwareKeyRequest : public ::testing::Test {
  protected:
    void SetUp() override { ct::i18n::set_language("en"); }
};

TEST_F(HardwareKeyRequest, ReplyPayloadChecks) {
    const EnclaveMetadata stored = request_hello_metadata();
    // `requested` holds the metadata a derive asked for and is empty for a create, where there is
    // no key to match. The 8,193-byte case is padded with spaces, which are harmless in JSON, so
    // its length is the sole reason for the refusal. Trailing white space is accepted after the
    // metadata, but any other text is not.
    struct Case {
        const char* name;
        std::string payload;
        std::optional<EnclaveMetadata> requested;
        std::string error;  // empty: accepted
    } cases[] = {
        {"32 bytes, no metadata", kKey, std::nullopt, "Invalid hardware key response length"},
        {"8,193 bytes", payload_of(metadata_text(stored) + std::string(8193 - 32 - metadata_text(stored).size(), ' ')),
         std::nullopt, "Invalid hardware key response length"},
        {"extra member", payload_of(R"({"version":2,"key_blob":"a","peer_public_key":"b","x":1})"), std::nullopt,
         "Internal error: "},
        {"repeated member", payload_of(R"({"version":2,"version":2,"key_blob":"a","peer_public_key":"b"})"),
         std::nullopt, "Internal error: "},
        {"text after the metadata", payload_of(metadata_text(stored) + " x"), std::nullopt, "Internal error: "},
        {"corrupt metadata", payload_of(metadata_text(EnclaveMetadata{2, "!!", "!!"})), std::nullopt,
         "Hardware key metadata is corrupt or unsupported"},
        {"derive answered with another key", payload_of(metadata_text(request_hello_metadata('q'))), stored,
         "Hardware key response does not match"},
        {"derive answered with its key", payload_of(metadata_text(stored) + " \n"), stored, ""},
        {"create takes any valid metadata", payload_of(metadata_text(request_hello_metadata('q'))), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = check_hardware_key_reply(bytes(c.payload), c.requested);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(result->key.view(), kKey);
        } else {
            ASSERT_FALSE(result);
            // For internal errors just the prefix is fixed; the detail after it is printed on
            // failure but not compared.
            if (c.error == "Internal error: ") {
                EXPECT_TRUE(result.error().message.starts_with(c.error)) << result.error().message;
            } else {
                EXPECT_EQ(result.error().message, c.error);
            }
        }
    }
    // The text follows the language in force when the check runs. SetUp puts English back before
    // the next test of this fixture.
    ct::i18n::set_language("zh");
    EXPECT_EQ(check_hardware_key_reply(bytes(kKey), std::nullopt).error().message, "硬件密钥响应长度不对");
    EXPECT_EQ(check_hardware_key_reply(bytes(payload_of(metadata_text(request_hello_metadata('q')))), stored).error().message,
              "硬件密钥响应不匹配");
}

TEST_F(HardwareKeyRequest, CreateSendsTheAgentRequestAndReturnsKeyAndMetadata) {
    const EnclaveMetadata created = request_hello_metadata('n');
    ScriptedServer server(reply_with_payload(payload_of(metadata_text(created))));
    // The buffer belongs to the caller, so it can be inspected after the call: the key has to
    // survive in the result while the buffer itself is wiped.
    ControlPayload payload;
    auto result = enclave_control_request(HardwareKeyOperation::create, std::nullopt, "Set up \"hardware\" protection",
                                          payload, server.options());
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->key.view(), kKey);
    EXPECT_EQ(result->metadata, created);
    EXPECT_TRUE(no_byte_set(payload.whole()));
    // The whole line is compared, so it fixes the member order, the explicit null for a create's
    // metadata, the escaped quotes in the reason and the newline that ends the request.
    EXPECT_EQ(server.received(),
              "{\"command\":\"agent\",\"op\":\"control\",\"request\":{\"id\":0,\"metadata\":null,\"op\":\"enclave\","
              "\"operation\":\"create\",\"reason\":\"Set up \\\"hardware\\\" protection\"}}\n");
}

TEST_F(HardwareKeyRequest, AnEnrollingProviderAsksForEnrolmentOnCreateOnly) {
    const EnclaveMetadata created = request_hello_metadata('n');
    ScriptedServer server(reply_with_payload(payload_of(metadata_text(created))));
    CliHardwareKeyOps ops(server.options());
    // The setting stays on the object, but it adds "enrol" to a create request and leaves a derive
    // untouched, as the second half shows.
    ops.enrol_on_create();
    auto result = ops.create("Recover");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(server.received(),
              "{\"command\":\"agent\",\"op\":\"control\",\"request\":{\"enrol\":true,\"id\":0,\"metadata\":null,"
              "\"op\":\"enclave\",\"operation\":\"create\",\"reason\":\"Recover\"}}\n");

    const EnclaveMetadata stored = request_hello_metadata();
    ScriptedServer derive_server(reply_with_payload(payload_of(metadata_text(stored))));
    CliHardwareKeyOps derive_ops(derive_server.options());
    derive_ops.enrol_on_create();
    ASSERT_TRUE(derive_ops.derive(stored, "Unlock"));
    // The word is searched for in the whole request, so the member is absent altogether and not
    // merely false.
    EXPECT_EQ(derive_server.received().find("enrol"), std::string::npos);
}

TEST_F(HardwareKeyRequest, DeriveSendsTheStoredMetadata) {
    const EnclaveMetadata stored = request_hello_metadata();
    ScriptedServer server(reply_with_payload(payload_of(metadata_text(stored))));
    CliHardwareKeyOps ops(server.options());
    // The reply has to carry the same metadata that was sent, or the derive would fail as a
    // mismatch.
    auto key = ops.derive(stored, "Unlock");
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(key->view(), kKey);
    EXPECT_EQ(server.received(), "{\"command\":\"agent\",\"op\":\"control\",\"request\":{\"id\":0,\"metadata\":{"
                                 "\"key_blob\":\"" + stored.key_blob + "\",\"peer_public_key\":\"" +
                                     stored.peer_public_key +
                                     "\",\"version\":2},\"op\":\"enclave\",\"operation\":\"derive\",\"reason\":\"Unlock\"}}\n");
}

TEST_F(HardwareKeyRequest, FailuresLeaveTheBufferZeroed) {
    const EnclaveMetadata stored = request_hello_metadata();
    // A reply without a payload passes the server's error text on unchanged, even when it is
    // empty. Once `len` is present the refusal is an internal error instead: "denied" with a
    // length of 40 becomes "Internal error: denied". The software key's metadata is well formed,
    // yet its provider is refused.
    struct Case {
        const char* name;
        std::string reply;
        std::optional<EnclaveMetadata> metadata;
        std::string error;
        bool prefix = false;
    } cases[] = {
        {"no payload, ok true, no error", "{\"ok\":true}\n", std::nullopt, "Corsanth Hello failed"},
        {"no payload, helper's text",
         "{\"error\":\"The per-user agent is not running; UI and hardware authentication are unavailable\",\"ok\":false}\n",
         std::nullopt, "The per-user agent is not running; UI and hardware authentication are unavailable"},
        {"no payload, empty text", "{\"error\":\"\",\"ok\":false}\n", std::nullopt, ""},
        {"payload header refused", "{\"error\":\"denied\",\"len\":40,\"ok\":false}\n", std::nullopt,
         "Internal error: denied"},
        {"connection closed without reply", "", std::nullopt, "Internal error: unexpected end of file"},
        {"32-byte payload", reply_with_payload(kKey), std::nullopt, "Invalid hardware key response length"},
        {"metadata with an extra member",
         reply_with_payload(payload_of(R"({"version":2,"key_blob":"a","peer_public_key":"b","x":1})")), std::nullopt,
         "Internal error: ", true},
        {"another key on derive", reply_with_payload(payload_of(metadata_text(request_hello_metadata('q')))), stored,
         "Hardware key response does not match"},
        {"not a Corsanth Hello key", reply_with_payload(payload_of(metadata_text(software_metadata()))), std::nullopt,
         "This key is not a Corsanth Hello key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.reply);
        ControlPayload payload;
        // Metadata in the case selects a derive; without it the request is a create.
        const auto operation = c.metadata ? HardwareKeyOperation::derive : HardwareKeyOperation::create;
        auto result = enclave_control_request(operation, c.metadata, "reason", payload, server.options());
        ASSERT_FALSE(result);
        if (c.prefix) {
            EXPECT_TRUE(result.error().message.starts_with(c.error)) << result.error().message;
        } else {
            EXPECT_EQ(result.error().message, c.error);
        }
        // Some of these cases deliver key bytes before they fail, so the wipe must also happen on
        // the error paths after the payload was read.
        EXPECT_TRUE(no_byte_set(payload.whole()));
    }
}

TEST_F(HardwareKeyRequest, TimeOutIsAnInternalError) {
    // The server keeps the connection open without answering; closing it would give the
    // end-of-file error instead. The 200 ms limit keeps the wait short.
    ScriptedServer server("", ScriptedServer::After::stay_silent);
    CliHardwareKeyOps ops(server.options(std::chrono::milliseconds(200)));
    auto created = ops.create("reason");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message, "Internal error: Corsanth control request timed out");
    ct::i18n::set_language("zh");
    ScriptedServer again("", ScriptedServer::After::stay_silent);
    // Just the prefix is translated; the detail behind it stays in English.
    EXPECT_EQ(CliHardwareKeyOps(again.options(std::chrono::milliseconds(200))).create("reason").error().message,
              "内部错误：Corsanth control request timed out");
}

TEST_F(HardwareKeyRequest, DeriveRefusesMetadataOfAnotherKindBeforeAskingAnyone) {
    ScriptedServer server("{\"ok\":true}\n");
    CliHardwareKeyOps ops(server.options());
    auto key = ops.derive(software_metadata(), "Unlock");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, "This key is not a Corsanth Hello key");
    // An empty record shows that the provider was checked before anything was sent, even though a
    // server was there to answer.
    EXPECT_EQ(server.received(), "");
}

}  // namespace
}  // namespace ct::platform

// The agent's device-key requests for the strong remote key, through the dispatch point, with
// the scripted PIN prompt and a Hello store under a temporary home.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-agent/device_key_requests.hpp"
#include "ct-agent/hello_operations.hpp"
#include "ct-base/base64url.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/rsa.hpp"
#include "ct-i18n/language.hpp"
#include "hello_fixture.hpp"
#include "support/json_text.hpp"

namespace ct::agent {
namespace {

using base::json::Json;
using ct::test::compact;
using base::json::String;
using namespace std::chrono_literals;

// Sends JSON requests to run_agent_request and checks the replies, the payloads and the PIN
// windows they open. Each test scripts its PIN entries first and does the work inside in_child,
// whose callback returns text with one line for each outcome; the parent then compares that text
// and reads the transcript. A failing step in the child thus appears as a different line or a
// short message. Both the scripted entries and the result lines go by position, so a step added in
// the middle shifts everything after it.
const std::string kVaultKey = "corsanth.vault.00112233445566778899aabbccddeeff";

// The id of 12 comes back in the reply, as the expected capabilities line shows. Passing nullopt
// leaves the role member out altogether, which is not the same as sending a role that is refused.
Json request(std::string_view operation, std::optional<std::string_view> role = "strong") {
    Json r = Json::object();
    r["id"] = std::uint64_t{12};
    r["op"] = "device_key";
    r["operation"] = String(operation);
    if (role)
        r["role"] = String(*role);
    return r;
}

// Falls back to the whole reply when there is no error member, so an unexpected success shows its
// JSON in the failed comparison.
std::string error_of(const RequestOutcome& outcome) {
    const auto error = base::json::text_member(*outcome.reply, "error");
    return error ? std::string(*error) : compact(*outcome.reply);
}

class DeviceKeyRequests : public test::HelloStoreTest {};

TEST_F(DeviceKeyRequests, ChecksInOrder) {
    script("");
    const std::string out = in_child([&] {
        const auto s = store();
        std::string lines;
        // Capabilities is answered with neither a store nor a role, so it must be handled before
        // both of those checks.
        lines += compact(*run_agent_request(nullptr, request("capabilities", std::nullopt), std::nullopt).reply) + "\n";
        // The same unknown operation is sent three times to fix the order of checks. With a store
        // and a good role it is unsupported_algorithm; without a store it is key_unavailable, and
        // with the role "quick" it is invalid_key. Both the store and the role are therefore
        // checked before the operation's name.
        lines += error_of(run_agent_request(&s, request("frobnicate"), std::nullopt)) + "\n";
        lines += error_of(run_agent_request(nullptr, request("frobnicate"), std::nullopt)) + "\n";
        lines += error_of(run_agent_request(&s, request("frobnicate", "quick"), std::nullopt)) + "\n";
        Json with_data = request("create");
        with_data["data"] = "AA";
        lines += error_of(run_agent_request(&s, with_data, std::nullopt)) + "\n";
        return lines;
    });
    EXPECT_EQ(out,
              "{\"device_key_protocol\":1,\"id\":12,\"ok\":true}\n"
              "unsupported_algorithm\n"
              "key_unavailable\n"
              "invalid_key\n"
              "invalid_key\n");
    EXPECT_TRUE(pin_lines().empty());
}

TEST_F(DeviceKeyRequests, CreatesAndSignsWithThePin) {
    script("pin 123456 123456\n"         // the vault key (enrolment)
           "pin 123456\n"                // the strong key, the PIN verified with the vault key
           "pin 123456\n"                // a sign of 131,072 bytes
           "pin 111111 222222 333333\n"  // three wrong entries
           "pin 999999 999999\n");       // another key under the strong key's name
    const std::string out = in_child([&] {
        // The transcript checks at the end look for English window texts, so the language is fixed
        // before any window opens.
        i18n::set_language("en");
        const auto s = store();
        std::string lines;
        const auto vault_part = test::new_part();
        platform::os::HelloPinTally tally;
        // Built once and used again for the second store's key further down, so the 20 seconds
        // count from here for both creations.
        const platform::os::HelloPinUse enrol{"Set up", 0, 0, std::chrono::steady_clock::now() + 20s};
        if (!s.create(kVaultKey, vault_part, std::nullopt, enrol, tally))
            return std::string("no vault key");

        // A creation needs two parts: the vault key's, against which the PIN is verified, and a
        // fresh one for the strong key itself.
        test::HelloMember hello;
        hello.parts[kVaultKey] = vault_part;
        hello.new_part = test::new_part();
        Json create = request("create");
        create["data"] = "";
        create["hello"] = hello.json();
        const RequestOutcome created = run_agent_request(&s, create, std::nullopt);
        if (!created.payload)
            return "create failed: " + compact(*created.reply);
        const auto& payload = *created.payload;
        // The payload is a four-byte big-endian length, that many signature bytes, then the
        // descriptor. A creation has no signature, so the length is 0 and the descriptor starts at
        // byte 4. The reply's len counts the header too: 4 plus the descriptor's size.
        const std::string descriptor_text(payload.view().substr(4));
        const Json descriptor = base::json::parse(descriptor_text)->release();
        const std::string name(*base::json::text_member(descriptor, "key_name"));
        lines += std::string(payload[0] == 0 && payload[1] == 0 && payload[2] == 0 && payload[3] == 0 &&
                                     (*created.reply)["len"] == 4 + descriptor_text.size() &&
                                     compact(descriptor) == descriptor_text
                                 ? "created"
                                 : "create reply " + compact(*created.reply)) +
                 "\n";
        lines += compact((*created.reply)["hello"]) + "\n";

        test::HelloMember signing;
        // The new key's name is known only from the descriptor; it is paired here with the part
        // that was sent as new_part.
        signing.parts[name] = *hello.new_part;
        const auto sign = [&](std::size_t size, const test::HelloMember& member) {
            Json r = request("sign");
            r["data"] = String(base::base64url_encode(std::vector<std::uint8_t>(size, 0x42)));
            r["metadata"] = descriptor;
            r["hello"] = member.json();
            return run_agent_request(&s, r, std::nullopt);
        };
        // This is the largest input accepted. One byte more, tried below, fails without opening a
        // PIN window.
        const RequestOutcome signed_ = sign(131072, signing);
        if (!signed_.payload)
            return lines + "sign failed: " + compact(*signed_.reply);
        const auto bytes = signed_.payload->span();
        const auto recorded = s.public_key(name);
        const std::vector<std::uint8_t> input(131072, 0x42);
        const auto numbers = base::crypto::read_rsa_public_key(*recorded);
        // The size is compared first, which keeps the indexing after it in range. The header 0, 0,
        // 1, 0 is 256, the length of an RSA-2048 signature, so the descriptor starts at 4 + 256 =
        // 260. The signature is verified with the key recorded in the store, and the descriptor's
        // modulus is compared with that same key, which ties the two together.
        const bool verified = bytes.size() == 4 + 256 + descriptor_text.size() && bytes[0] == 0 && bytes[1] == 0 &&
                              bytes[2] == 1 && bytes[3] == 0 &&
                              base::crypto::rsa_verify(*recorded, input, bytes.subspan(4, 256)) &&
                              base::json::text_member(descriptor["public_jwk"], "n") ==
                                  base::base64url_encode(numbers->modulus) &&
                              signed_.payload->view().substr(260) == descriptor_text;
        lines += std::string(verified ? "signed" : "sign payload differs") + "\n";
        lines += error_of(sign(131073, signing)) + "\n";
        // Uses up the scripted line of three wrong entries, matching the three tries that
        // HelloMember allows by default.
        lines += error_of(sign(16, signing)) + "\n";
        lines += error_of(sign(16, test::HelloMember{})) + "\n";  // no part

        // The name reused by another key, then deleted.
        const platform::os::HelloStore other(home_->path() / "other", ::geteuid());
        if (!other.create(name, test::new_part(), std::nullopt, enrol, tally))
            return lines + "no other key";
        // Both stores lie under the same temporary home, since a rename cannot cross file systems.
        // The name still resolves afterwards, but to a key that does not match the descriptor,
        // hence invalid_key; once the entry is removed the answer becomes key_unavailable.
        std::filesystem::rename(home_->path() / "other" / name, store_dir() / name);
        lines += error_of(sign(16, signing)) + "\n";
        std::filesystem::remove(store_dir() / name);
        lines += error_of(sign(16, signing)) + "\n";

        // No part of the vault's key: a create cannot verify the PIN and asks for none.
        test::HelloMember no_verifier;
        no_verifier.new_part = test::new_part();
        Json unverified = request("create");
        unverified["data"] = "";
        unverified["hello"] = no_verifier.json();
        lines += error_of(run_agent_request(&s, unverified, std::nullopt)) + "\n";
        return lines;
    });
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> v;
        std::size_t start = 0;
        // Text after the last newline is dropped, so an early return such as "no vault key" adds
        // no line. The count check below then fails and prints the full output.
        for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
            v.push_back(out.substr(start, end - start));
        return v;
    }();
    ASSERT_EQ(lines.size(), 9u) << out;
    EXPECT_EQ(lines[0], "created");
    // Only the start and end are compared, because the test does not fix the rest of the key's
    // name.
    EXPECT_TRUE(lines[1].starts_with("{\"created\":\"corsanth.remote.strong.")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("\"enrolled\":false,\"verified\":true,\"wrong\":0}")) << lines[1];
    EXPECT_EQ(lines[2], "signed");
    EXPECT_EQ(lines[3], "key_operation_failed");
    EXPECT_EQ(lines[4], "key_operation_failed");
    EXPECT_EQ(lines[5], "key_unavailable");
    EXPECT_EQ(lines[6], "invalid_key");
    EXPECT_EQ(lines[7], "key_unavailable");
    EXPECT_EQ(lines[8], "key_unavailable");
    const std::string shown = transcript();
    EXPECT_EQ(shown.find("prompt:"), std::string::npos) << shown;
    EXPECT_NE(shown.find("pin: Corsanth Hello | verify | Create the remote approval strong key |"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("pin: Corsanth Hello | verify | Sign with the remote approval strong key |"),
              std::string::npos)
        << shown;
    // One window for each scripted line. The oversized sign, the sign without a part, the reused
    // and the deleted name and the creation without a verifier opened none.
    EXPECT_EQ(pin_lines().size(), 5u) << shown;
}

}  // namespace
}  // namespace ct::agent

// The protocol setup and token tools end to end: the real ct-mcp started as the owner through
// its launcher and driven by the official MCP client, the staged helper storing and using the
// credentials, the owner's dialogs answered by the dialog script. The code and the token are
// checked against what OpenSSL computes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/crypto.hpp"
#include "support/openssl_cli.hpp"
#include "support/mcp_sdk_client.hpp"
#include "support/staged_helper.hpp"

namespace ct::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;


// RFC 6238 with SHA-1 and 8 digits at `unix_time` (30-second steps) for the Base32 secret
// GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ, the ASCII text "12345678901234567890".
std::string totp_at(std::int64_t unix_time) {
    const std::string key = "12345678901234567890";
    // Whole steps only: times 30 to 59 all give step 1, so the code changes exactly on multiples
    // of 30.
    std::uint64_t step = static_cast<std::uint64_t>(unix_time / 30);
    std::uint8_t counter[8];
    // Filled from the last byte backwards, since the HMAC input is the counter in big-endian
    // order: step 1 becomes seven zero bytes and then 1.
    for (int i = 7; i >= 0; --i, step >>= 8)
        counter[i] = static_cast<std::uint8_t>(step & 0xff);
    const auto mac = ct::base::crypto::hmac(ct::base::crypto::HashAlgorithm::sha1,
                                            std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                                            std::span<const std::uint8_t>(counter, 8));
    const auto bytes = mac.span();
    // The low four bits give 0 to 15. A SHA-1 MAC has 20 bytes, so the four bytes read from there
    // end at index 18 at the latest.
    const int offset = bytes[bytes.size() - 1] & 0x0f;
    // The top bit is masked off, which keeps the value within 31 bits.
    const std::uint32_t value = ((bytes[offset] & 0x7fu) << 24) | (bytes[offset + 1] << 16) | (bytes[offset + 2] << 8) |
                                bytes[offset + 3];
    char text[16];
    // The remainder keeps the last eight digits and %08u puts leading zeros back: 1200000042
    // leaves 42, printed as "00000042".
    std::snprintf(text, sizeof text, "%08u", value % 100000000u);
    return text;
}

class ProtocolToolsE2e : public StagedHelperTest {};

TEST_F(ProtocolToolsE2e, TotpAndJwtSetUpThenUsed) {
    const auto node = ct::test::find_node();
    // Asked before anything is staged, so a machine without the client skips instead of failing.
    if (auto reason = ct::test::mcp_sdk_unavailable_reason(node))
        GTEST_SKIP() << *reason;
    // The result texts compared below are the English ones.
    env_["CORSANTH_LANG"] = "en";
    serve_signed_mcp();
    // A skip or fatal failure inside a called function returns only from that function, so the
    // test has to stop here itself.
    if (IsSkipped() || HasFatalFailure())
        return;

    TempDir work("ct-proto", 0755);
    ct::test::copy_mcp_sdk(work.path(), {"protocols.mjs"});
    const std::string pem = openssl_genpkey({"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
    const fs::path key = work.path() / "es256.pem";
    write_bytes(key, pem);
    ::chmod(key.c_str(), 0644);
    // The link names neither period nor algorithm, so the defaults of 30 seconds and SHA-1 apply,
    // as totp_at assumes; only the digits differ from the usual six.
    const std::string link = "otpauth://totp/ACME:alice?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8";
    // The link reaches the tools through this dialog answer alone; no call below carries it.
    write_text(install_.path() / "opt/corsanth/test-dialog-script", "secret " + link + "\nconfirm yes\n", 0644);

    // Each entry is a tool name, a space and its JSON arguments. The order matters: a setup comes
    // before the use of what it stored, and results are read below by the same index.
    const std::vector<std::string> calls = {
        R"(credential_setup_totp {"purpose":"two-factor login","name":"acme"})",
        R"(credential_totp_code {"purpose":"two-factor login","name":"acme","type":"totp"})",
        R"(credential_setup_jwt {"purpose":"sign builds","name":"store","algorithm":"ES256","issuer":"iss-1","key_id":"K1","audience":"appstoreconnect-v1","key_file":")" +
            key.string() + R"("})",
        R"(credential_access_token {"purpose":"sign builds","name":"store"})",
    };
    // The clock is read on both sides of the run because a step can end meanwhile: from second 29
    // to second 31 the step goes from 0 to 1, and either code is accepted.
    const std::int64_t before = std::time(nullptr);
    const ProgramResult run = ct::test::run_mcp_client_as(kOwner, *node, work.path(), "protocols.mjs", install_.path(),
                                                          install_.program("ct-mcp"), calls, env_, 180s);
    const std::int64_t after = std::time(nullptr);
    ASSERT_EQ(run.exit_code(), 0) << run.err;
    const std::vector<json> results = ct::test::json_lines(run.out);
    // Fatal, because the checks below index results 0 to 3.
    ASSERT_EQ(results.size(), 4u) << run.out << run.err;
    for (const json& r : results) {
        EXPECT_FALSE(r["isError"].get<bool>()) << r.dump() << "\n" << run.err;
        // The secret is this 16-character group twice, so half of it showing up is enough to fail.
        EXPECT_EQ(r["text"].get<std::string>().find("GEZDGNBVGY3TQOJQ"), std::string::npos);
        EXPECT_EQ(r["text"].get<std::string>().find("PRIVATE KEY"), std::string::npos);
    }
    // A new vault: each setup creates its type on the way.
    EXPECT_TRUE(results[0]["text"].get<std::string>().starts_with(
        "Credential type \"totp\" did not exist and was created; Saved TOTP \"totp/acme\". Current code "))
        << results[0];

    const std::string code_text = results[1]["text"];
    ASSERT_TRUE(code_text.starts_with("Code:\n")) << code_text;
    // "Code:\n" is 6 characters long; the JSON starts right after it.
    const std::string code = json::parse(code_text.substr(6))["code"];
    EXPECT_TRUE(code == totp_at(before) || code == totp_at(after)) << code << " " << totp_at(before);

    EXPECT_EQ(results[2]["text"], "Credential type \"jwt\" did not exist and was created; Saved JWT template \"jwt/store\". Consider deleting the original private key file " +
                                      key.string() + ".");
    const std::string token_text = results[3]["text"];
    ASSERT_TRUE(token_text.starts_with("access token:\n")) << token_text;
    // Here the prefix is 14 characters, newline included.
    const std::string jwt = json::parse(token_text.substr(14))["access_token"];
    const auto first = jwt.find('.');
    // Different first and last dots prove three parts. For "aa.bb.cc" they are at 2 and 5: the
    // signed text is "aa.bb" and the signature "cc".
    const auto second = jwt.rfind('.');
    ASSERT_TRUE(first != std::string::npos && second > first) << jwt;
    const auto signature = ct::base::base64url_decode(jwt.substr(second + 1));
    ASSERT_TRUE(signature.has_value());
    // A JWT carries an ES256 signature as two raw 32-byte numbers, while openssl dgst reads DER,
    // hence the conversion before it is written.
    ASSERT_EQ(signature->size(), 64u);
    write_bytes(work.path() / "signed", jwt.substr(0, second));
    write_bytes(work.path() / "signature.der", ecdsa_der(*signature));
    // The public half comes from the key file given to the setup, so a passing check ties the
    // token to that very key.
    const ProgramResult pub = openssl({"pkey", "-in", key.string(), "-pubout", "-out", (work.path() / "pub.pem").string()});
    ASSERT_EQ(pub.exit_code(), 0) << pub.err;
    const ProgramResult verified =
        openssl({"dgst", "-sha256", "-verify", (work.path() / "pub.pem").string(), "-signature",
                 (work.path() / "signature.der").string(), (work.path() / "signed").string()});
    EXPECT_EQ(verified.exit_code(), 0) << verified.out << verified.err;
}

}  // namespace
}  // namespace ct::test

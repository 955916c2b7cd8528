/*
 * Checks the values computed for OAuth logins and mail sign-in: known inputs must give known text,
 * fresh logins must differ yet agree with their own challenge, and a failing random source must
 * surface as an error.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "ct-mcp/tools/protocols/oauth_flow.hpp"
#include "ct-mcp/tools/protocols/xoauth2.hpp"

namespace ct::mcp {
namespace {

// Padding counts as foreign, so a trailing "=" fails. An empty text passes, which is why the
// lengths are checked separately.
bool is_base64url(const std::string& text) {
    return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
           std::string::npos;
}

TEST(ProtocolValues, PkceChallengeAndFreshLoginValues) {
    EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

    auto first = make_pkce_login();
    auto second = make_pkce_login();
    ASSERT_TRUE(first.ok() && second.ok());
    for (const PkceLogin* login : {&*first, &*second}) {
        // Unpadded base64url carries six bits per character: 32 bytes need 43 characters, and the
        // 32 characters of state hold 24 bytes.
        EXPECT_EQ(login->code_verifier.size(), 43U);
        EXPECT_EQ(login->state.size(), 32U);
        EXPECT_TRUE(is_base64url(login->code_verifier) && is_base64url(login->state)) << login->code_verifier;
        EXPECT_EQ(login->code_challenge, code_challenge_s256(login->code_verifier));
        EXPECT_EQ(login->code_challenge.size(), 43U);
    }
    EXPECT_NE(first->code_verifier, second->code_verifier);
    EXPECT_NE(first->state, second->state);

    // The random source is passed in, so its failure can be forced. The error must come back
    // unchanged, with no login made from an unfilled buffer.
    auto failed = make_pkce_login([](std::span<std::uint8_t>) -> base::Status {
        return base::Error::os(EIO, "random source failed");
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "random source failed");
}

TEST(ProtocolValues, Xoauth2InitialResponse) {
    // Decodes to "user=", 0x01, "auth=Bearer t", 0x01, 0x01.
    EXPECT_EQ(xoauth2_initial_response("", "t"), "dXNlcj0BYXV0aD1CZWFyZXIgdAEB");
    EXPECT_EQ(xoauth2_initial_response("someuser@example.com", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg"),
              "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNrQmhkSFJoZG1"
              "semRHRXVZMjl0Q2cBAQ==");
}

}  // namespace
}  // namespace ct::mcp

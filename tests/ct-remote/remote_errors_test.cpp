// Which failures of an inbound envelope are final.
#include <gtest/gtest.h>

#include <string>

#include "ct-base/protocol_error.hpp"
#include "ct-remote/approvals/permanent_rejection.hpp"

namespace ct::remote {
namespace {

using ct::base::protocol_error_code;
using ct::base::RemoteProtocolError;

// The two casts pin places in the enumeration as well as texts: value 19 must stay invalid_grant
// and 23 must stay not_waiting, so a code inserted before them fails here although its name is
// right.
TEST(RemoteErrors, PermanentRejections) {
    EXPECT_EQ(protocol_error_code(RemoteProtocolError::invalid_json), "invalid_json");
    EXPECT_EQ(protocol_error_code(static_cast<RemoteProtocolError>(19)), "invalid_grant");
    EXPECT_EQ(protocol_error_code(static_cast<RemoteProtocolError>(23)), "not_waiting");

    // Every protocol code but the two of this device's keys.
    int permanent_codes = 0;
    // A code added to the enumeration is walked too and must be permanent, unless it is one of the
    // two own_key names.
    for (std::size_t i = 0; i < ct::base::kRemoteProtocolErrorCount; ++i) {
        const std::string_view code = protocol_error_code(static_cast<RemoteProtocolError>(i));
        const bool own_key = code == "key_unavailable" || code == "key_operation_failed";
        EXPECT_EQ(is_permanent_rejection(code), !own_key) << code;
        permanent_codes += own_key ? 0 : 1;
    }
    // The enumeration holds 24 codes, and 24 - 2 = 22. The count also fails if a key code is
    // renamed, which the loop alone would accept.
    EXPECT_EQ(permanent_codes, 22);
    for (const char* code : {"wrong_pairing", "wrong_account", "revoked_device", "unpaired_device", "untrusted_device",
                             "already_consumed", "pair_key_mismatch", "stale_presence_hint", "global_grant_excluded",
                             "invalid_approval_request", "unexpected_directive_result"})
        EXPECT_TRUE(is_permanent_rejection(code)) << code;
    // The match is on the whole text: another case, a blank at either end, a missing last letter
    // or a trailing newline makes it a different code.
    for (const char* code : {"key_unavailable", "key_operation_failed", "unknown_token", "state_unavailable",
                             "forbidden", "", "Replay", "replay ", " replay", "repla", "invalid_json\n",
                             "remote_unavailable", "invalid_remote_op"})
        EXPECT_FALSE(is_permanent_rejection(code)) << "'" << code << "'";
    // A text with a NUL after a listed code is another text.
    EXPECT_FALSE(is_permanent_rejection(std::string_view("replay\0", 7)));
}

}  // namespace
}  // namespace ct::remote

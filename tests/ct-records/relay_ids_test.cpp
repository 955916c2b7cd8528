// The forms of the device and account ids that the helper and the relay client both check.
#include "ct-records/relay_ids.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ct::records {
namespace {

// The accepted ids use letters, digits, '-' and '_', up to 256 bytes. The characters '+', '/' and
// '=' of padded standard base64 are refused, as are the empty id and non-ASCII bytes.
TEST(RelayIds, DeviceIdsAreBase64urlTextsOfABoundedLength) {
    const struct {
        std::string id;
        bool accepted;
    } cases[] = {
        {"01ARZ3NDEKTSV4RRFFQ69G5FAV", true},  // a ULID
        {"AAECAwQFBgcICQoLDA0ODw", true},      // 16 bytes as unpadded base64url
        {"dev-1_x", true},
        {std::string(256, 'd'), true},
        {std::string(257, 'd'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"a b", false},
        {"a\tb", false},
        {"a\"b", false},
        {"a\\b", false},
        {"a=", false},
        {"a+b", false},
        {"caf\xC3\xA9", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_device_id(c.id), c.accepted) << c.id;
}

// Wider than the device form: spaces, ':' and most punctuation pass, with the same limit of 256
// bytes. Slash, quote, backslash, control bytes and DEL do not. "." and ".." are refused as whole
// ids, while "..." is accepted.
TEST(RelayIds, AccountIdsArePrintableAsciiThatNoPathOrTextReadsDifferently) {
    // The case with a NUL byte passes its length, 3, explicitly; built from the bare literal, the
    // string would end after "a".
    const struct {
        std::string id;
        bool accepted;
    } cases[] = {
        {"acc-1", true},
        {"unregistered:01ARZ3NDEKTSV4RRFFQ69G5FAV", true},
        {"a b~!@#$%^&*()", true},
        {"...", true},
        {std::string(256, 'a'), true},
        {std::string(257, 'a'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"a\"b", false},
        {"a\\b", false},
        {"a\tb", false},
        {"a\nb", false},
        {std::string("a\0b", 3), false},
        {"a\x7f", false},
        {"caf\xC3\xA9", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_account_id(c.id), c.accepted) << c.id;
}

}  // namespace
}  // namespace ct::records

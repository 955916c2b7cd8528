// The body of the relay's recovery request and the proof the recovering device signs.
#include <gtest/gtest.h>

#include <string>

#include "ct-records/account_recovery.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::error_of;
using test::kDeviceText;
using test::text_of;
using test::tree;

// Codes as the relay and this helper draw them: base64url of 32 bytes.
const std::string kCodeRecoveryBodies = "T1dORVItQ09ERS1vd25lci1jb2RlLWtlcHQtb2ZmbGk";
// Differs from kCodeRecoveryBodies, so a reader that swapped the old and the new code would fail
// the two view() checks in RequestTable.
const std::string kNewCode = "TkVXLUNPREUtZHJhd24tYnktdGhlLWhlbHBlci0wMQ";

// The keys stand in the order the writer uses, because RequestTable compares this text with
// to_json byte for byte. `tail` lands between the sig value and the closing brace, so it has to
// start with its own comma, as in `,"label":"x"`.
std::string request_object(const std::string& tail = "") {
    return R"({"account_id":"acc","recovery_code":")" + kCodeRecoveryBodies + R"(","new_recovery_code":")" + kNewCode +
           R"(","device":)" + kDeviceText + R"(,"nonce":"bm9uY2U","sig":"c2ln")" + tail + "}";
}

// Gives the positional form with five elements and leaves the signature out. The caller supplies
// the sixth through `tail`: an empty tail is the "five elements" case, `,"c2ln"` makes a full
// request, and `,"c2ln",null` makes seven.
std::string request_array(const std::string& tail = "") {
    return R"(["acc",")" + kCodeRecoveryBodies + R"(",")" + kNewCode + R"(",)" + kDeviceText + R"(,"bm9uY2U")" + tail + "]";
}

// The request reads from an object or from an array of exactly six elements, and it is closed: an
// added key is refused with the list of known names. When both nonce and sig are gone, the error
// names nonce, the earlier field.
TEST(RecoveryBodies, RequestTable) {
    const struct {
        const char* name;
        std::string input;
        const char* error;  // "ok" when it reads like the full object
    } cases[] = {
        {"object", request_object(), "ok"},
        {"array", request_array(R"(,"c2ln")"), "ok"},
        {"a seventh key", request_object(R"(,"label":"x")"),
         "unknown field `label`, expected one of `account_id`, `recovery_code`, `new_recovery_code`, `device`, "
         "`nonce`, `sig`"},
        {"five elements", request_array(), "invalid length 5, expected struct RecoverAccountRequest with 6 elements"},
        {"seven elements", request_array(R"(,"c2ln",null)"), "invalid length 7, expected fewer elements in array"},
        {"device a string", test::edit(request_object(), "/device", R"("d1")"),
         "invalid type: string (value not shown), expected struct DeviceRecord"},
        {"recovery_code a number", test::edit(request_object(), "/recovery_code", "7"),
         "invalid type: integer `7`, expected a string"},
        {"no sig", test::edit(request_object(), "/sig", test::removed), "missing field `sig`"},
        {"neither nonce nor sig", test::edit(test::edit(request_object(), "/sig", test::removed), "/nonce", test::removed),
         "missing field `nonce`"},
        {"a text", R"("acc")", "invalid type: string (value not shown), expected struct RecoverAccountRequest"},
    };
    const RecoverAccountRequest full = from_json<RecoverAccountRequest>(request_object()).value();
    // The two codes are checked against the constants first. The table only compares one read
    // result with another, which would still agree if both forms misread a code in the same way.
    EXPECT_EQ(full.recovery_code.view(), kCodeRecoveryBodies);
    EXPECT_EQ(full.new_recovery_code.view(), kNewCode);
    for (const auto& c : cases) {
        const auto r = from_json<RecoverAccountRequest>(c.input);
        EXPECT_EQ(error_of(r), c.error) << c.name;
        // A refused request must not carry either code in its message, since error texts may be
        // passed on. That is why string values are reported as "(value not shown)", while a number
        // such as 7 is printed.
        if (r.ok())
            EXPECT_EQ(*r, full) << c.name;
        else
            for (const std::string& code : {kCodeRecoveryBodies, kNewCode})
                EXPECT_EQ(r.error().message.find(code), std::string::npos) << c.name;
    }
    // Comparing text pins the member order, which the comparison of trees on the next line does
    // not have to notice.
    EXPECT_EQ(text_of(to_json(full)), request_object());
    EXPECT_EQ(to_value(full), tree(request_object()));
}

TEST(RecoveryBodies, ProofAndHash) {
    RecoverAccountProof proof;
    proof.account_id = "acc";
    proof.device = from_json<DeviceRecord>(kDeviceText).value();
    proof.nonce = "bm9uY2U";
    // The proof carries the hash of the new code in place of the code, so the signed text ties the
    // request to that code without revealing it.
    proof.new_recovery_code_hash = recovery_code_hash(kNewCode);
    // A SHA-256 digest is 32 bytes, so its hex form has 64 digits. The next check also rules out
    // uppercase, which would change the signed bytes.
    EXPECT_EQ(proof.new_recovery_code_hash.size(), 64u);
    EXPECT_EQ(proof.new_recovery_code_hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    // SHA-256 of "abc".
    EXPECT_EQ(recovery_code_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // `action` is not set by this test, so the writer supplies it. The plain form keeps record
    // order, with nonce ahead of the hash.
    EXPECT_EQ(text_of(to_json(proof)), R"({"action":"recover_account","account_id":"acc","device":)" + kDeviceText +
                                           R"(,"nonce":"bm9uY2U","new_recovery_code_hash":")" +
                                           proof.new_recovery_code_hash + "\"}");
    // The canonical form sorts keys instead: account_id comes before action, and
    // new_recovery_code_hash before nonce because 'e' sorts before 'o'. The nested device has to
    // be canonical too, so the expected text runs it through canonical_text_of.
    const auto canonical = to_canonical_json(proof);
    ASSERT_TRUE(canonical.ok());
    EXPECT_EQ(*canonical, R"({"account_id":"acc","action":"recover_account","device":)" +
                              canonical_text_of(tree(kDeviceText)).value() + R"(,"new_recovery_code_hash":")" +
                              proof.new_recovery_code_hash + R"(","nonce":"bm9uY2U"})");
    EXPECT_EQ(canonical->find(kNewCode), std::string::npos);

    // The hash follows the new code alone.
    std::string changed = kNewCode;
    // The swap guarantees a different last character whatever the constant ends in. Here 'Q'
    // becomes 'A'.
    changed.back() = changed.back() == 'A' ? 'B' : 'A';
    EXPECT_NE(recovery_code_hash(changed), recovery_code_hash(kNewCode));
    RecoverAccountRequest one = from_json<RecoverAccountRequest>(request_object()).value();
    RecoverAccountRequest other = one;
    other.recovery_code = ct::base::SecretString(std::string_view("another-owner-code"));
    EXPECT_EQ(recovery_code_hash(one.new_recovery_code.view()), recovery_code_hash(other.new_recovery_code.view()));
}

}  // namespace
}  // namespace ct::records

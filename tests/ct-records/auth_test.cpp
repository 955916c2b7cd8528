// The authentication and device bodies: the challenge request, the registration with its
// push token, the deletion command and the revocation proof.
#include <gtest/gtest.h>

#include <string>

#include "ct-records/auth.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::error_of;
using test::kDeviceText;
using test::text_of;
using test::tree;

// Reads JSON texts into the challenge, registration, deletion and proof records and compares what
// is written back, or the refusal's message, with exact literals. Plain text keeps a fixed member
// order while canonical text sorts the names, so a writer that moves a member fails here. The
// tests share nothing but the fixture's device text and can run in any order.
TEST(AuthBodies, ChallengeRequest) {
    const auto one = from_value<ChallengeRequest>(tree(R"({"device_id":"d1","n":5})"));
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(to_value(*one), tree(R"({"device_id":"d1","n":5})"));
    // The unknown members arrive around device_id but are written after it in byte order: Zeta
    // before zeta, since Z is 0x5A and z is 0x7A.
    const auto two = from_value<ChallengeRequest>(tree(R"({"zeta":[],"device_id":"d1","Zeta":null})"));
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(text_of(to_json(*two)), R"({"device_id":"d1","Zeta":null,"zeta":[]})");
    EXPECT_EQ(error_of(from_value<ChallengeRequest>(tree(R"({"device_id":1})"))),
              "invalid type: integer `1`, expected a string");
    // Names match by exact case, so Device_id counts as an unknown member and the required one is
    // still missing.
    EXPECT_EQ(error_of(from_value<ChallengeRequest>(tree(R"({"Device_id":"d1"})"))), "missing field `device_id`");
}

TEST(AuthBodies, RegistrationTable) {
    // The device's compact text without its closing brace, so members can follow it.
    const std::string device = kDeviceText.substr(0, kDeviceText.size() - 1);
    const struct {
        const char* name;
        std::string input;
        std::string written;  // the compact text; the error when refused
        // True by default, so that just the refused rows have to state it.
        bool reads = true;
    } cases[] = {
        {"no push_token", device + "}", device + "}"},
        {"push_token null", R"({"push_token":null,)" + device.substr(1) + "}", device + R"(,"push_token":null})"},
        {"push_token a text", device + R"(,"push_token":"t"})", device + R"(,"push_token":"t"})"},
        {"push_token an object", device + R"(,"push_token":{"b":1,"a":2}})", device + R"(,"push_token":{"a":2,"b":1}})"},
        {"unknown keys belong to the device", device + R"(,"region":"eu","push_token":"t"})",
         device + R"(,"region":"eu","push_token":"t"})"},
        {"an array", "[" + kDeviceText + "]", "invalid device registration", false},
        {"a text", R"("d1")", "invalid device registration", false},
        // The device record's own error is not passed on.
        {"no dk_pub", test::edit(kDeviceText, "/dk_pub", test::removed), "invalid device record", false},
        {"label a number", test::edit(kDeviceText, "/label", "5"), "invalid device record", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = from_value<DeviceRegistration>(tree(c.input));
        // ASSERT ends the test here, so the code below never takes a value from a refused record
        // or an error from a good one.
        ASSERT_EQ(r.ok(), c.reads) << error_of(r);
        if (!c.reads) {
            EXPECT_EQ(r.error().message, c.written);
            continue;
        }
        EXPECT_EQ(text_of(to_json(*r)), c.written);
        // Reading the written text again must give an equal record, so absent and null push_token
        // stay two different states.
        EXPECT_EQ(from_json<DeviceRegistration>(text_of(to_json(*r))).value(), *r);
    }
}

TEST(AuthBodies, DeletionAndProof) {
    // Filled by position, so this line depends on the order in which the members are declared.
    const DeleteDevice deletion{"d2", "chal", "c2ln"};
    EXPECT_EQ(text_of(to_json(deletion)), R"({"device_id":"d2","challenge":"chal","sig":"c2ln"})");

    DeviceDeleteProof first;
    first.account = "acc";
    first.by = "d1";
    first.device_id = "d2";
    first.challenge = "chal";
    // Copied before the extras are set, so the two proofs differ just in how their extras were
    // made: parsed in one, assigned in the other.
    DeviceDeleteProof second = first;
    first.extra_fields = tree(R"({"b":1,"a":2})");
    second.extra_fields = Json::object();
    second.extra_fields["b"] = 1;
    second.extra_fields["a"] = 2;
    EXPECT_EQ(text_of(to_json(first)),
              R"({"action":"revoke_device","account":"acc","by":"d1","device_id":"d2","challenge":"chal","a":2,"b":1})");
    EXPECT_EQ(to_value(first), tree(text_of(to_json(first))));
    const auto canonical = to_canonical_json(first);
    ASSERT_TRUE(canonical.ok());
    // Extras are sorted in among the named members, a prefix first: a, account, action, b, by.
    EXPECT_EQ(*canonical,
              R"({"a":2,"account":"acc","action":"revoke_device","b":1,"by":"d1","challenge":"chal","device_id":"d2"})");
    EXPECT_EQ(to_canonical_json(second).value(), *canonical);
    EXPECT_EQ(to_value(second)["action"], Json("revoke_device"));
}

}  // namespace
}  // namespace ct::records

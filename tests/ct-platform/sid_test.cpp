/*
 * Checks the conversion of SIDs between bytes and text, and the mapping between Linux uids and
 * SIDs that trust decisions build on. Text conversion serves as the readable form in which the
 * other tests check their results. Input that isn't a well-formed SID must give nullopt or false.
 */
#include "ct-platform/sid.hpp"

#include <gtest/gtest.h>

#include "ct-platform/identity.hpp"
#include "ct-platform/os/proc.hpp"
#include "ct-platform/trust.hpp"

namespace ct::platform {
namespace {

// The bytes are a revision, a count of sub-authorities, a six-byte big-endian authority and then
// four little-endian bytes for each sub-authority. So 1, 1, 0 0 0 0 0 5, 18 0 0 0 reads as
// S-1-5-18.
TEST(Sid, ConvertsBinaryToText) {
    const SidBytes local_system = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    EXPECT_EQ(convert_sid_to_string(local_system), "S-1-5-18");
    EXPECT_EQ(*create_well_known_sid(WellKnownSid::local_system), local_system);
    EXPECT_EQ(convert_sid_to_string(sid_for_uid(1000)), "S-1-22-1-1000");
    EXPECT_EQ(convert_sid_to_string(*create_well_known_sid(WellKnownSid::builtin_administrators)), "S-1-5-32-544");
    EXPECT_EQ(convert_sid_to_string(SidBytes{}), std::nullopt);
    // A count of zero is allowed: the eight header bytes alone make a complete SID.
    EXPECT_EQ(convert_sid_to_string(SidBytes{1, 0, 0, 0, 0, 0, 0, 0}), "S-1-0");
}

TEST(Sid, TextRoundTripsAndRejectsMalformedForms) {
    // These sit at the limits: the largest 32-bit sub-authority, an authority wider than 32 bits,
    // which is written in hex, and fifteen sub-authorities.
    for (const std::string& text : std::vector<std::string>{"S-1-5-18", "S-1-22-1-4294967295", std::string(kTrustedInstallerSidText),
                             "S-1-0x123456789ABC-7", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"}) {
        const auto sid = convert_string_to_sid(text);
        ASSERT_TRUE(sid) << text;
        EXPECT_TRUE(is_valid_sid(*sid));
        EXPECT_EQ(convert_sid_to_string(*sid), text);
    }
    // One step past those limits fails: 4294967296 is 2^32, 281474976710656 is 2^48 and no longer
    // fits six bytes, and the long form has sixteen sub-authorities. Signs, spaces and a
    // lower-case "s" are refused, not tolerated.
    for (const char* text : {"", "S-1", "S-1-", "S-2-5-18", "s-1-5-18", "S-1-5-", "S-1-5--18", "S-1-5-x",
                             "S-1-5-+18", "S-1-5-4294967296", "S-1-281474976710656-1", " S-1-5-18", "S-1-5-18 ",
                             "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", "alice"})
        EXPECT_FALSE(convert_string_to_sid(text)) << text;
}

// The length must be exactly 8 + 4 * count, so one spare byte after twelve makes a SID invalid.
TEST(Sid, ValidityAndEquality) {
    const SidBytes twelve = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    SidBytes thirteen = twelve;
    thirteen.push_back(0);
    EXPECT_TRUE(is_valid_sid(twelve));
    EXPECT_TRUE(sids_equal(twelve, twelve));
    EXPECT_FALSE(is_valid_sid(thirteen));
    EXPECT_FALSE(sids_equal(thirteen, thirteen));  // invalid: unequal even to itself
    EXPECT_FALSE(is_valid_sid(SidBytes{2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}));  // revision
    // The size agrees with the count here, 8 + 4 * 16 = 72 bytes, so it is the count above fifteen
    // that gets it refused.
    SidBytes sixteen(8 + 4 * 16, 0);
    sixteen[0] = 1;
    sixteen[1] = 16;
    EXPECT_FALSE(is_valid_sid(sixteen));
    EXPECT_FALSE(sids_equal(sid_for_uid(1), sid_for_uid(2)));
}

// The first argument is the effective uid, the second the login uid. The login uid decides only
// when the effective uid is 0.
TEST(Sid, ProcessSidFollowsEffectiveAndLoginUid) {
    EXPECT_EQ(convert_sid_to_string(process_sid(1000, os::kUnsetId)), "S-1-22-1-1000");
    EXPECT_EQ(convert_sid_to_string(process_sid(1000, 0)), "S-1-22-1-1000");  // login uid says nothing here
    EXPECT_EQ(convert_sid_to_string(process_sid(0, os::kUnsetId)), "S-1-5-18");
    EXPECT_EQ(convert_sid_to_string(process_sid(0, 1000)), "S-1-22-1-1000");  // the owner under sudo
}

// Goes the other way, from SID to uid. A group such as S-1-5-32-544 stands for no single uid, and
// malformed bytes give nullopt as well.
TEST(Sid, TheUidAProcessActsFor) {
    EXPECT_EQ(uid_acting_for_sid(process_sid(0, 1000)), 1000u);  // the owner under sudo, not root
    EXPECT_EQ(uid_acting_for_sid(process_sid(1000, os::kUnsetId)), 1000u);
    EXPECT_EQ(uid_acting_for_sid(process_sid(0, os::kUnsetId)), 0u);
    EXPECT_EQ(uid_acting_for_sid(*convert_string_to_sid("S-1-5-32-544")), std::nullopt);
    EXPECT_EQ(uid_acting_for_sid(ct::base::SidBytes{1, 2}), std::nullopt);
}

TEST(Sid, TrustedPrincipalsInOrder) {
    const auto list = list_trusted_principal_sids();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(convert_sid_to_string(list[0]), "S-1-5-32-544");
    EXPECT_EQ(convert_sid_to_string(list[1]), "S-1-5-18");
    EXPECT_EQ(convert_sid_to_string(list[2]), kTrustedInstallerSidText);
    EXPECT_TRUE(check_sid_trusted(list, *convert_string_to_sid("S-1-5-18")));
    // The per-uid SID of uid 0 isn't the local system SID in the list, so root has to be mapped
    // through process_sid to match.
    EXPECT_FALSE(check_sid_trusted(list, sid_for_uid(0)));
    // Invalid entries are skipped, never matched.
    SidBytes broken = list[1];
    broken.push_back(0);
    EXPECT_FALSE(check_sid_trusted({broken}, broken));
}

}  // namespace
}  // namespace ct::platform

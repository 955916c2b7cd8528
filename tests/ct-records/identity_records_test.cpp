// The remote identity, the device directory and its journal as the vault keeps them.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ct-records/identity_records.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::edit;
using test::error_of;
using test::kDeviceText;
using test::removed;
using test::text_of;
using test::tree;

// The added region is not a named device member. It shows that the device inside an identity keeps
// unknown members although the identity itself refuses them.
const std::string kDeviceWithExtra = edit(kDeviceText, "/region", R"("eu")");
// Spells out all six members, including quick as null, because that is how an identity is written
// back. The result can therefore be compared with this text directly.
const std::string kIdentity = R"({"version":1,"account":"unregistered:d1","local":)" + kDeviceWithExtra +
                              R"(,"identity":{"version":1,"role":"identity"},"quick":null,"strong":{"k":1}})";
// Each directory entry is a two-element array of device record and revoked flag, not an object
// with names.
const std::string kDirectory =
    R"({"version":1,"revision":0,"account":"acc","records":[[)" + kDeviceText + R"(,false]]})";

// Wraps a read in a callable without a type parameter, so that one table can hold rows for
// identities, directories and journals. The lambda owns a copy of the text, because the edited
// strings passed in are temporaries that are gone by the time the row runs.
template <class T>
std::function<std::string()> reads(std::string text) {
    return [text] { return error_of(from_json<T>(text)); };
}

TEST(IdentityRecords, ReadersTable) {
    const std::string identity_array = R"([1,"unregistered:d1",)" + kDeviceWithExtra +
                                       R"(,{"version":1,"role":"identity"},null,{"k":1}])";
    // Leaving out quick and strong is fine in an object, but the array form needs all six
    // positions: five elements are refused even though only strong is missing. Version is 32-bit,
    // so 4294967296 is one too many, and 1.0 is refused because a number with a fraction part is
    // never taken as an integer.
    const struct {
        const char* name;
        std::function<std::string()> read;
        const char* error;  // "ok" when it reads
    } cases[] = {
        {"identity", reads<Identity>(kIdentity), "ok"},
        {"identity with note", reads<Identity>(edit(kIdentity, "/note", "1")),
         "unknown field `note`, expected one of `version`, `account`, `local`, `identity`, `quick`, `strong`"},
        {"identity without quick and strong",
         reads<Identity>(edit(edit(kIdentity, "/quick", removed), "/strong", removed)), "ok"},
        {"identity without identity", reads<Identity>(edit(kIdentity, "/identity", removed)),
         "missing field `identity`"},
        {"identity of six elements", reads<Identity>(identity_array), "ok"},
        {"identity of five elements", reads<Identity>(R"([1,"a",)" + kDeviceText + R"(,{},null])"),
         "invalid length 5, expected struct Identity with 6 elements"},
        {"identity of seven elements", reads<Identity>(R"([1,"a",)" + kDeviceText + R"(,{},null,null,null])"),
         "invalid length 7, expected fewer elements in array"},
        {"version 2^32", reads<Identity>(edit(kIdentity, "/version", "4294967296")),
         "invalid value: integer `4294967296`, expected u32"},
        {"version 1.0", reads<Identity>(edit(kIdentity, "/version", "1.0")),
         "invalid type: floating point `1.0`, expected u32"},
        {"identity null", reads<Identity>("null"), "invalid type: null, expected struct Identity"},
        {"directory", reads<Directory>(kDirectory), "ok"},
        {"revision u64 max", reads<Directory>(edit(kDirectory, "/revision", "18446744073709551615")), "ok"},
        {"an entry as an object",
         reads<Directory>(edit(kDirectory, "/records/0", R"({"record":)" + kDeviceText + R"(,"revoked":false})")),
         "invalid type: map, expected struct DirectoryEntry"},
        {"a bare record as entry", reads<Directory>(edit(kDirectory, "/records/0", kDeviceText)),
         "invalid type: map, expected struct DirectoryEntry"},
        {"an entry of three", reads<Directory>(edit(kDirectory, "/records/0/2", "1")),
         "invalid length 3, expected fewer elements in array"},
        {"a revoked flag that is a text", reads<Directory>(edit(kDirectory, "/records/0/1", R"("no")")),
         "invalid type: string (value not shown), expected a boolean"},
        {"directory with another member", reads<Directory>(edit(kDirectory, "/x", "1")),
         "unknown field `x`, expected one of `version`, `revision`, `account`, `records`"},
        {"journal", reads<DirectoryJournal>(R"({"id":"j","old":)" + kDirectory + R"(,"next":)" + kDirectory + "}"),
         "ok"},
        {"journal of two", reads<DirectoryJournal>(R"(["j",)" + kDirectory + "]"),
         "invalid length 2, expected struct DirectoryJournal with 3 elements"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.read(), c.error) << c.name;

    const Identity identity = from_json<Identity>(kIdentity).value();
    // Both forms must give the same record, so a value from either can be compared without knowing
    // how it was stored.
    EXPECT_EQ(from_json<Identity>(identity_array).value(), identity);
    EXPECT_EQ(identity.local.extra_fields, tree(R"({"region":"eu"})"));
    EXPECT_FALSE(identity.quick.has_value());
    // Written with every member, quick and strong as null when none.
    const Identity bare = from_json<Identity>(edit(edit(kIdentity, "/quick", removed), "/strong", removed)).value();
    EXPECT_EQ(to_value(bare)["quick"], Json(nullptr));
    EXPECT_EQ(to_value(bare)["strong"], Json(nullptr));
    // Six members even though two were absent on input: reading accepts the gap, writing fills it
    // with null. A grant, by contrast, keeps absent and null apart.
    EXPECT_EQ(to_value(bare).size(), 6u);
    EXPECT_EQ(to_value(identity), tree(kIdentity));

    const Directory directory = from_json<Directory>(kDirectory).value();
    ASSERT_EQ(directory.records.size(), 1u);
    EXPECT_FALSE(directory.records[0].revoked);
    EXPECT_EQ(to_value(directory), tree(kDirectory));
    // The largest unsigned 64-bit value must survive exactly. Passing through a double on the way
    // would round it to 2^64.
    EXPECT_EQ(from_json<Directory>(edit(kDirectory, "/revision", "18446744073709551615"))->revision,
              18446744073709551615u);
}

TEST(IdentityRecords, JournalNamespaceAndDirectoryEquality) {
    const Json journal_object = tree(R"({"id":"j","old":)" + kDirectory + R"(,"next":)" + kDirectory + "}");
    // The next directory is itself given by position: version 1, revision 1, the account and an
    // empty record list. Array forms may thus be nested inside one another.
    const Json journal_array = tree(R"(["j",)" + kDirectory + R"(,[1,1,"acc",[]]])");
    const auto from_object = read_directory_journal(&journal_object);
    ASSERT_TRUE(from_object.ok());
    ASSERT_TRUE(from_object->has_value());
    const auto from_array = read_directory_journal(&journal_array);
    ASSERT_TRUE(from_array.ok()) << from_array.error().message;
    EXPECT_EQ((*from_array)->old, (*from_object)->old);
    EXPECT_EQ((*from_array)->next.revision, 1u);
    const Json null_value(nullptr);
    // No pointer and a JSON null both mean that there is no journal, which is a success holding an
    // empty optional. Anything present but unreadable, such as the text below, is an error, so
    // callers must check for failure before checking for presence.
    EXPECT_FALSE(read_directory_journal(nullptr).value().has_value());
    EXPECT_FALSE(read_directory_journal(&null_value).value().has_value());
    const Json text("x");
    EXPECT_FALSE(read_directory_journal(&text).ok());

    const auto entry = [](const std::string& device, bool revoked) {
        return DirectoryEntry{from_json<DeviceRecord>(device).value(), revoked};
    };
    const std::string other = edit(kDeviceText, "/device_id", R"("d2")");
    const std::vector<DirectoryEntry> list = {entry(kDeviceText, false), entry(other, true)};
    const std::vector<DirectoryEntry> reordered = {entry(other, true), entry(kDeviceText, false)};
    const std::vector<DirectoryEntry> flag = {entry(kDeviceText, false), entry(other, false)};
    // Equality depends on order, on the revoked flag and on length. The shortened list is a prefix
    // of the full one, so a comparison that stopped at the shorter end would wrongly accept it.
    EXPECT_TRUE(directory_records_equal(list, list));
    EXPECT_FALSE(directory_records_equal(list, reordered));
    EXPECT_FALSE(directory_records_equal(list, flag));
    EXPECT_FALSE(directory_records_equal(list, std::span(list).first(1)));
    // Extras by value: 1 equals 1 but not 1.0.
    const std::vector<DirectoryEntry> one = {entry(edit(kDeviceText, "/n", "1"), false)};
    // Parsed separately from the list above, so that equality has to come from the values and not
    // from shared storage.
    const std::vector<DirectoryEntry> one_again = {entry(edit(kDeviceText, "/n", "1"), false)};
    const std::vector<DirectoryEntry> one_float = {entry(edit(kDeviceText, "/n", "1.0"), false)};
    EXPECT_TRUE(directory_records_equal(one, one_again));
    EXPECT_FALSE(directory_records_equal(one, one_float));
}

}  // namespace
}  // namespace ct::records

// The pairing confirmation: its reader and written forms, and the canonical text and signing
// input the kit makes of it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ct-records/canonical_text.hpp"
#include "ct-records/device.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::text_of;
using test::tree;

TEST(PairConfirmRecord, ReadWrittenAndReadAgain) {
    const auto confirm = from_json<PairConfirm>(R"({"zz":[1],"sig":"c2ln","sas":"123456","a":true})");
    ASSERT_TRUE(confirm.ok()) << confirm.error().message;
    EXPECT_EQ(confirm->sas, "123456");
    EXPECT_EQ(confirm->sig, "c2ln");
    // Named members in their order, then the extras in byte order.
    const std::string written = text_of(to_json(*confirm));
    EXPECT_EQ(written, R"({"sas":"123456","sig":"c2ln","a":true,"zz":[1]})");
    EXPECT_EQ(to_value(*confirm), tree(written));
    EXPECT_EQ(from_value<PairConfirm>(to_value(*confirm)).value(), *confirm);

    const struct {
        const char* input;
        const char* error;
    } refused[] = {
        {R"({"sig":"c2ln"})", "missing field `sas`"},
        {R"({"sas":"123456"})", "missing field `sig`"},
        {R"({})", "missing field `sas`"},
        {R"({"sas":"123456","sig":null})", "invalid type: null, expected a string"},
        {R"({"sas":null,"sig":""})", "invalid type: null, expected a string"},
        {R"({"sas":123456,"sig":""})", "invalid type: integer `123456`, expected a string"},
        {R"(["123456",""])", "invalid type: sequence, expected struct PairConfirm"},
    };
    for (const auto& c : refused) {
        const auto r = from_json<PairConfirm>(c.input);
        ASSERT_FALSE(r.ok()) << c.input;
        EXPECT_EQ(r.error().message, c.error) << c.input;
    }
    EXPECT_FALSE(from_json<PairConfirm>(R"({"sas":"1","sas":"2","sig":""})").ok());
}

TEST(PairConfirmRecord, CanonicalTextAndSigningInput) {
    const auto confirm = [](std::string sig, const char* extras) {
        PairConfirm out;
        out.sas = "123456";
        out.sig = std::move(sig);
        out.extra_fields = tree(extras);
        return out;
    };
    const struct {
        const char* name;
        PairConfirm record;
        std::optional<std::string> canonical;  // none: "invalid_json"
        std::optional<std::string> signing_input;
    } cases[] = {
        {"unsigned", confirm("", "{}"), R"({"sas":"123456","sig":""})", R"({"sas":"123456"})"},
        {"signed", confirm("c2ln", "{}"), R"({"sas":"123456","sig":"c2ln"})", R"({"sas":"123456"})"},
        {"extras signed too", confirm("c2ln", R"({"exclude_global":true})"),
         R"({"exclude_global":true,"sas":"123456","sig":"c2ln"})", R"({"exclude_global":true,"sas":"123456"})"},
        // U+1F600 is D83D DE00 in UTF-16 and so sorts before U+E000.
        {"names beyond ASCII by UTF-16 units", confirm("", "{\"\xee\x80\x80\":2,\"\xf0\x9f\x98\x80\":1}"),
         "{\"sas\":\"123456\",\"sig\":\"\",\"\xf0\x9f\x98\x80\":1,\"\xee\x80\x80\":2}",
         "{\"sas\":\"123456\",\"\xf0\x9f\x98\x80\":1,\"\xee\x80\x80\":2}"},
        {"an extra sig", confirm("", R"({"sig":"x"})"), std::nullopt, std::nullopt},
        {"an extra sas", confirm("", R"({"sas":"654321"})"), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto canonical = to_canonical_json(c.record);
        const auto input = record_signing_input(c.record);
        if (c.canonical) {
            ASSERT_TRUE(canonical.ok());
            EXPECT_EQ(*canonical, *c.canonical);
        } else {
            ASSERT_FALSE(canonical.ok());
            EXPECT_EQ(canonical.error().code, "invalid_json");
        }
        if (c.signing_input) {
            ASSERT_TRUE(input.ok());
            EXPECT_EQ(*input, *c.signing_input);
        } else {
            ASSERT_FALSE(input.ok());
            EXPECT_EQ(input.error().code, "invalid_json");
        }
    }
    // The value form without `sig` has the same signing input as the record with any `sig`.
    Json unsigned_value = to_value(confirm("c2ln", "{}"));
    unsigned_value.erase("sig");
    EXPECT_EQ(canonical_signing_bytes(unsigned_value).value(), R"({"sas":"123456"})");
}

}  // namespace
}  // namespace ct::records

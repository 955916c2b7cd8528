// The envelope record: any member order, extras kept and authenticated in the header text.
#include <gtest/gtest.h>

#include <string>

#include "ct-records/envelope.hpp"

namespace ct::records {
namespace {

std::string envelope_compact(const Envelope& e) {
    const auto text = to_json(e);
    return std::string(text.data(), text.size());
}

const std::string kOrdered =
    R"({"v":1,"type":"approval_request","id":"m1","account":"acc","from":"d1","to":"d2",)"
    R"("created_at":1718000000,"exp":1718000300,"enc":"ENC","ct":"CT","sig":"SIG",)"
    R"("push":{"mode":"banner"},"x-note":"n"})";

const std::string kReversed =
    R"({"x-note":"n","push":{"mode":"banner"},"sig":"SIG","ct":"CT","enc":"ENC","exp":1718000300,)"
    R"("created_at":1718000000,"to":"d2","from":"d1","account":"acc","id":"m1","type":"approval_request","v":1})";

// `kOrdered` with one member's value replaced.
std::string with(const std::string& key, const std::string& value) {
    std::string text = kOrdered;
    const auto at = text.find("\"" + key + "\":") + key.size() + 3;
    const auto end = text.find_first_of(",}", text[at] == '{' ? text.find('}', at) + 1 : at);
    return text.replace(at, end - at, value);
}

TEST(EnvelopeRecord, AnyMemberOrderReadsAlike) {
    const auto ordered = from_json<Envelope>(kOrdered);
    const auto reversed = from_json<Envelope>(kReversed);
    ASSERT_TRUE(ordered.ok());
    ASSERT_TRUE(reversed.ok());
    EXPECT_EQ(*ordered, *reversed);
    EXPECT_EQ(envelope_compact(*reversed), kOrdered);
    EXPECT_EQ(ordered->type.named(), EnvelopeTypeName::approval_request);
    EXPECT_EQ(ordered->extra_fields.size(), 2u);
    const auto value = to_value(*ordered);
    EXPECT_EQ(value.size(), 13u);
    EXPECT_EQ(value.at("push").at("mode"), "banner");
    EXPECT_EQ(*to_canonical_json(*ordered),
              R"({"account":"acc","created_at":1718000000,"ct":"CT","enc":"ENC","exp":1718000300,"from":"d1",)"
              R"("id":"m1","push":{"mode":"banner"},"sig":"SIG","to":"d2","type":"approval_request","v":1,"x-note":"n"})");
}

TEST(EnvelopeRecord, MemberValuesTable) {
    struct Case {
        const char* name;
        std::string input;
        std::string error;  // empty: reads and is written back unchanged
    };
    const Case cases[] = {
        {"type case differs", with("type", R"("Approval_request")"), ""},
        {"v 2", with("v", "2"), ""},
        {"v 2^32-1", with("v", "4294967295"), ""},
        {"v 2^32", with("v", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {"v -1", with("v", "-1"), "invalid value: integer `-1`, expected u32"},
        {"v 1.0", with("v", "1.0"), "invalid type: floating point `1.0`, expected u32"},
        {"v text", with("v", R"("1")"), "invalid type: string (value not shown), expected u32"},
        {"negative created_at", with("created_at", "-5"), ""},
        {"exp 2^53", with("exp", "9007199254740992"), ""},
        {"exp 2^63", with("exp", "9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
        {"exp fraction", with("exp", "1.5"), "invalid type: floating point `1.5`, expected i64"},
        {"type number", with("type", "7"), "invalid type: integer `7`, expected a string"},
        {"sig null", with("sig", "null"), "invalid type: null, expected a string"},
        {"second id", R"({"id":"m0",)" + kOrdered.substr(1), "duplicate JSON field"},
        {"not an object", R"(["v"])", "invalid type: sequence, expected struct Envelope"},
    };
    for (const auto& c : cases) {
        const auto e = from_json<Envelope>(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(e.ok()) << c.name << ": " << e.error().message;
            EXPECT_EQ(envelope_compact(*e), c.input) << c.name;
        } else {
            ASSERT_FALSE(e.ok()) << c.name;
            EXPECT_EQ(e.error().message, c.error) << c.name;
        }
    }
    EXPECT_EQ(from_json<Envelope>(with("type", R"("Approval_request")"))->type.named(), std::nullopt);
    EXPECT_EQ(from_json<Envelope>(with("v", "2"))->v, 2u);
}

TEST(EnvelopeRecord, EveryNamedMemberIsRequired) {
    const auto full = from_json<Envelope>(kOrdered);
    ASSERT_TRUE(full.ok());
    for (const auto& m : Envelope::members()) {
        Json v = to_value(*full);
        v.erase(ct::base::json::String(m.name.data(), m.name.size()));
        const auto e = from_value<Envelope>(v);
        ASSERT_FALSE(e.ok()) << m.name;
        EXPECT_EQ(e.error().message, "missing field `" + std::string(m.name) + "`");
    }
}

TEST(EnvelopeRecord, CanonicalRangeOfExp) {
    const auto edge = from_json<Envelope>(with("exp", "9007199254740991"));
    ASSERT_TRUE(edge.ok());
    EXPECT_NE(to_canonical_json(*edge)->find(R"("exp":9007199254740991,)"), std::string::npos);
    const auto beyond = from_json<Envelope>(with("exp", "9007199254740992"));
    ASSERT_TRUE(beyond.ok());
    EXPECT_NE(envelope_compact(*beyond).find(R"("exp":9007199254740992,)"), std::string::npos);
    const auto canonical = to_canonical_json(*beyond);
    ASSERT_FALSE(canonical.ok());
    EXPECT_EQ(canonical.error().code, "invalid_json");
}

TEST(EnvelopeRecord, HeaderText) {
    auto e = from_json<Envelope>(kReversed);
    ASSERT_TRUE(e.ok());
    const auto header = envelope_header_canonical_text(*e);
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(*header, R"({"account":"acc","created_at":1718000000,"exp":1718000300,"from":"d1","id":"m1",)"
                       R"("push":{"mode":"banner"},"to":"d2","type":"approval_request","v":1,"x-note":"n"})");

    Envelope big = *e;
    big.extra_fields["x-note"] = Json::array({1, 9007199254740992ULL});
    const auto too_big = envelope_header_canonical_text(big);
    ASSERT_FALSE(too_big.ok());
    EXPECT_EQ(too_big.error().code, "invalid_json");

    // An extra under an envelope name would make the header say something else.
    for (const char* name : {"id", "v", "enc", "ct", "sig"}) {
        Envelope bad = *e;
        bad.extra_fields[name] = "x";
        const auto refused = envelope_header_canonical_text(bad);
        ASSERT_FALSE(refused.ok()) << name;
        EXPECT_EQ(refused.error().code, "invalid_json");
    }
}

TEST(EnvelopeRecord, ListOfEnvelopes) {
    const auto list = from_json<std::vector<Envelope>>("[" + kOrdered + "," + kReversed + "]");
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0], (*list)[1]);
    const auto bad = from_json<std::vector<Envelope>>("[" + kOrdered + R"(,{"v":1}])");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "missing field `type`");
}

}  // namespace
}  // namespace ct::records

// The bodies of the relay's message endpoints: read, written, read again.
#include <gtest/gtest.h>

#include <string>

#include "ct-records/relay_bodies.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::error_of;
using test::kEnvelopeText;
using test::text_of;
using test::tree;

// Reads `input`; a record that reads writes `written` and reads back as itself, else the read
// fails with `written` as its error.
template <class T>
void read_and_write(const std::string& input, const std::string& written, bool reads) {
    const auto r = from_value<T>(tree(input));
    ASSERT_EQ(r.ok(), reads) << error_of(r);
    if (!reads) {
        EXPECT_EQ(r.error().message, written);
        return;
    }
    EXPECT_EQ(text_of(to_json(*r)), written);
    EXPECT_EQ(to_value(*r), tree(written));
    EXPECT_EQ(from_value<T>(to_value(*r)).value(), *r);
}

TEST(RelayBodies, SendAndAckTable) {
    // The compact writer's member order is the fixture's, so the texts compare as written.
    std::string other_type = kEnvelopeText;
    other_type.replace(other_type.find("grant"), 5, "other_thing");
    std::string no_ct = kEnvelopeText;
    no_ct.erase(no_ct.find(R"(,"ct":"C")"), 9);
    const struct {
        const char* name;
        bool send;  // SendMessagesRequest, else AckMessagesRequest
        std::string input;
        std::string written;  // compact text; the error text when refused
        bool reads = true;
    } cases[] = {
        {"no envelopes", true, R"({"z":1,"envelopes":[],"a":null})", R"({"envelopes":[],"a":null,"z":1})"},
        {"two envelopes", true, R"({"envelopes":[)" + kEnvelopeText + "," + kEnvelopeText + "]}",
         R"({"envelopes":[)" + kEnvelopeText + "," + kEnvelopeText + "]}"},
        {"an envelope type not named here", true, R"({"envelopes":[)" + other_type + "]}",
         R"({"envelopes":[)" + other_type + "]}"},
        {"the second envelope without ct", true, R"({"envelopes":[)" + kEnvelopeText + "," + no_ct + "]}",
         "missing field `ct`", false},
        {"envelopes missing", true, R"({"Envelopes":[]})", "missing field `envelopes`", false},
        {"envelopes not an array", true, R"({"envelopes":{}})", "invalid type: map, expected a sequence", false},
        {"the empty key is an extra", true, R"({"":0,"envelopes":[]})", R"({"envelopes":[],"":0})"},
        {"not an object", true, R"([[]])", "invalid type: sequence, expected struct SendMessagesRequest", false},
        {"type null", false, R"({"type":null,"ids":["a"]})", R"({"ids":["a"]})"},
        {"no type", false, R"({"ids":["a"]})", R"({"ids":["a"]})"},
        {"type and an extra", false, R"({"x":[1],"type":"grant","ids":[]})", R"({"ids":[],"type":"grant","x":[1]})"},
        {"an id that is a number", false, R"({"ids":["a",1]})", "invalid type: integer `1`, expected a string",
         false},
        {"type a number", false, R"({"ids":[],"type":5})", "invalid type: integer `5`, expected a string", false},
        {"ids missing", false, R"({"type":"grant"})", "missing field `ids`", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.send)
            read_and_write<SendMessagesRequest>(c.input, c.written, c.reads);
        else
            read_and_write<AckMessagesRequest>(c.input, c.written, c.reads);
    }
}

}  // namespace
}  // namespace ct::records

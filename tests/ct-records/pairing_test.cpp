// The pairing bodies and records: readers, the written forms, and the pair_accept plaintext.
#include <gtest/gtest.h>

#include <string>

#include "ct-records/pairing.hpp"
#include "ct-records/relay.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::error_of;
using test::kDeviceText;
using test::text_of;
using test::tree;

const std::string kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(PairingBodies, ReadersTable) {
    const std::string start = R"({"token_hash":")" + kHash + R"(","initiator":)" + kDeviceText + R"(,"exp":)";
    const std::string accept = R"({"token":"dG9r","joiner":)" + kDeviceText;
    const struct {
        const char* name;
        Result<bool> (*read)(const std::string&);
        std::string input;
        const char* error;  // "ok" when it reads
    } cases[] = {
#define READS(T) +[](const std::string& s) -> Result<bool> { \
    CT_TRY(from_json<T>(s));                                 \
    return true;                                             \
}
        {"start, exp -1", READS(PairStartRequest), start + "-1}", "ok"},
        {"start, exp 1.5", READS(PairStartRequest), start + "1.5}", "invalid type: floating point `1.5`, expected i64"},
        {"start, exp 2^63", READS(PairStartRequest), start + "9223372036854775808}",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"start, initiator not a device", READS(PairStartRequest),
         R"({"token_hash":"h","initiator":"d1","exp":1})", "invalid type: string (value not shown), expected struct DeviceRecord"},
        {"start, token_hash null", READS(PairStartRequest),
         R"({"token_hash":null,"initiator":)" + kDeviceText + R"(,"exp":1})", "invalid type: null, expected a string"},
        {"start, not an object", READS(PairStartRequest), "[]", "invalid type: sequence, expected struct PairStartRequest"},
        {"accept", READS(PairAccept), accept + "}", "ok"},
        {"accept, Token for token", READS(PairAccept), R"({"Token":"dG9r","joiner":)" + kDeviceText + "}",
         "missing field `token`"},
        {"accept, array text", READS(PairAccept), R"(["dG9r",)" + kDeviceText + "]",
         "invalid type: sequence, expected struct PairAccept"},
        {"accept, trailing text", READS(PairAccept), accept + "} {}", nullptr},
        {"accept, joiner without dk_pub", READS(PairAccept),
         test::edit(accept + "}", "/joiner/dk_pub", test::removed), "missing field `dk_pub`"},
        {"complete", READS(PairCompleteRequest), accept + R"(,"x":null})", "ok"},
        {"complete, no joiner", READS(PairCompleteRequest), R"({"token":"dG9r"})", "missing field `joiner`"},
        {"finish", READS(PairFinishRequest), R"({"pairing_id":"p1","confirm":{"sas":"123456","sig":"c2ln"}})", "ok"},
        {"finish, confirm a string", READS(PairFinishRequest), R"({"pairing_id":"p1","confirm":"123456"})",
         "invalid type: string (value not shown), expected struct PairConfirm"},
        {"finish, confirm with sig null", READS(PairFinishRequest),
         R"({"pairing_id":"p1","confirm":{"sas":"123456","sig":null}})", "invalid type: null, expected a string"},
        {"finish, no confirm", READS(PairFinishRequest), R"({"pairing_id":"p1"})", "missing field `confirm`"},
#undef READS
    };
    for (const auto& c : cases) {
        const auto r = c.read(c.input);
        if (c.error == nullptr)
            EXPECT_FALSE(r.ok()) << c.name;
        else
            EXPECT_EQ(error_of(r), c.error) << c.name;
    }
}

TEST(PairingBodies, WrittenForms) {
    // Named members first in table order, then the extras; the value form sorts them all.
    const std::string start_text =
        R"({"token_hash":")" + kHash + R"(","initiator":)" + kDeviceText + R"(,"exp":-1,"x":true})";
    const auto start = from_json<PairStartRequest>(start_text);
    ASSERT_TRUE(start.ok()) << start.error().message;
    EXPECT_EQ(start->exp, -1);
    EXPECT_EQ(text_of(to_json(*start)), start_text);
    EXPECT_EQ(text_of(to_value(*start)),
              R"({"exp":-1,"initiator":)" + text_of(tree(kDeviceText)) + R"(,"token_hash":")" + kHash + R"(","x":true})");

    const auto finish = from_json<PairFinishRequest>(R"({"z":1,"confirm":{"sig":"c2ln","sas":"123456"},"pairing_id":"p1"})");
    ASSERT_TRUE(finish.ok());
    EXPECT_EQ(text_of(to_json(*finish)), R"({"pairing_id":"p1","confirm":{"sas":"123456","sig":"c2ln"},"z":1})");
    EXPECT_EQ(from_value<PairFinishRequest>(to_value(*finish)).value(), *finish);

    // The pair_accept plaintext is the complete request's canonical text, read as PairAccept.
    const auto complete =
        from_json<PairCompleteRequest>(R"({"token":"dG9r","joiner":)" + kDeviceText + R"(,"Token":"other"})");
    ASSERT_TRUE(complete.ok());
    EXPECT_EQ(text_of(to_json(*complete)), R"({"token":"dG9r","joiner":)" + kDeviceText + R"(,"Token":"other"})");
    const auto plaintext = to_canonical_json(*complete);
    ASSERT_TRUE(plaintext.ok());
    const auto accepted = from_json<PairAccept>(*plaintext);
    ASSERT_TRUE(accepted.ok()) << accepted.error().message;
    EXPECT_EQ(accepted->token, complete->token);
    EXPECT_EQ(accepted->joiner, complete->joiner);
    EXPECT_EQ(accepted->extra_fields, tree(R"({"Token":"other"})"));

    // The reply of a new offer, before a caller adds members.
    PairingReply reply;
    PairOffer offer;
    offer.token_hash = kHash;
    offer.initiator = from_json<DeviceRecord>(kDeviceText).value();
    reply.extra_fields["offer"] = to_value(offer);
    reply.extra_fields["token"] = "dG9r";
    reply.extra_fields["uri"] = "corsanth://pair?t=dG9r";
    reply.extra_fields["qr_data"] = "corsanth://pair?t=dG9r";
    reply.extra_fields["expires_at"] = 1718000300;
    const Json value = to_value(reply);
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it)
        keys.emplace_back(it.key().data(), it.key().size());
    EXPECT_EQ(keys, (std::vector<std::string>{"expires_at", "offer", "qr_data", "sas", "token", "uri"}));
    EXPECT_EQ(value["sas"], Json(""));
    EXPECT_EQ(text_of(to_value(offer)), R"({"initiator":)" + text_of(tree(kDeviceText)) + R"(,"token_hash":")" + kHash + "\"}");
}

// The readers of the pairing and registration answers name exactly their keys; any other key,
// one that differs only in case and the empty key included, is kept.
TEST(PairingBodies, KeyRecognition) {
    const auto extras = [](const auto& r) { return r.extra_fields; };
    const Json expected = tree(R"({"":1,"Pairing_id":2,"account_id ":3})");
    const std::string tail = R"(,"":1,"Pairing_id":2,"account_id ":3})";
    EXPECT_EQ(extras(from_json<PairStartResponse>(R"({"pairing_id":"p")" + tail).value()), expected);
    EXPECT_EQ(extras(from_json<PairCompleteResponse>(R"({"pairing_id":"p","initiator":)" + kDeviceText +
                                                     R"(,"account_id":null)" + tail)
                         .value()),
              expected);
    EXPECT_EQ(extras(from_json<PairStartRequest>(R"({"token_hash":"h","initiator":)" + kDeviceText +
                                                 R"(,"exp":0)" + tail)
                         .value()),
              expected);
    EXPECT_EQ(extras(from_json<RegisterDeviceResponse>(R"({"account_id":"a","device_id":"d")" + tail).value()),
              expected);
}

}  // namespace
}  // namespace ct::records

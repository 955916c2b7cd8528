// Device and key records: fixtures read, written back and read again byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "ct-records/device.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::tree;

// Copies the writer's output by pointer and length into a std::string, so the tests can compare it
// with literals and call find, substr and ends_with on it.
template <class T>
std::string compact(const T& record) {
    const auto text = to_json(record);
    return std::string(text.data(), text.size());
}

// Members stand in the order the writer emits them, because this text serves as input and as
// expected output. The coordinates differ from those in kKeyQ (AX against QX), so a reader that
// mixed up `dk_pub` and `ak_q` would change the text.
const std::string kJwk = R"({"kty":"EC","crv":"P-256","x":"AX","y":"AY"})";
const std::string kKeyQ = R"({"pub":{"kty":"EC","crv":"P-256","x":"QX","y":"QY"},"alg":"ES256"})";

// A device record in declaration order, with the members after `dk_pub` given.
std::string device(const std::string& rest, const std::string& os = R"("ios")") {
    // `os` is spliced in as raw JSON, quotes included, which lets a case pass `true` to put a
    // boolean there. `rest` must be empty or begin with a comma, since it follows the closing
    // brace of `dk_pub` directly.
    return R"({"device_id":"d1","label":"Phone","os":)" + os + R"(,"key_kind":"secure_enclave","dk_pub":)" + kJwk +
           rest + "}";
}

// Leaves out `dk_sig`, so that a test can put that member in front: `dk_sig` is written between
// `dk_pub` and `ak_q`, and a round trip that expects its own input back depends on this position.
const std::string kTail = R"(,"ak_q":)" + kKeyQ + R"(,"ak_s":null,"caps":["approve_quick"],"attestation":null)";

// Reads, writes, reads and writes again: the second text equals the first.
template <class T>
std::string round_trip(const std::string& text) {
    const auto first = from_json<T>(text);
    EXPECT_TRUE(first.ok()) << text << ": " << (first.ok() ? "" : first.error().message);
    // The ASSERT macros return without a value and so can't be used in a function returning a
    // string. The explicit return keeps a failed result from being dereferenced, and the empty
    // string also fails the caller's comparison with the expected text.
    if (!first.ok())
        return {};
    const std::string once = compact(*first);
    const auto second = from_json<T>(once);
    EXPECT_TRUE(second.ok()) << once;
    if (!second.ok())
        return {};
    // Records and texts are both compared: equal records show that the written text reads back to
    // the same value, equal texts that writing has settled after one pass, even when the input had
    // another key order.
    EXPECT_EQ(*second, *first) << once;
    EXPECT_EQ(compact(*second), once);
    // The value form holds the same members.
    if constexpr (offers_value_form<T>()) {
        // Compiled only for types that offer a value form, so the helper also works for records
        // without one. Comparing with the tree of the written text ties the two writers together:
        // a member that only one of them emits fails here.
        EXPECT_EQ(to_value(*first), tree(once));
    }
    return once;
}

// Written back as `written`, or refused with `error` when `written` is empty.
template <class T>
void check(const std::string& input, const std::string& written, const std::string& error) {
    if (!written.empty()) {
        // An accepted input is checked by the full round trip; `error` plays no part on this path.
        EXPECT_EQ(round_trip<T>(input), written);
        return;
    }
    const auto r = from_json<T>(input);
    // Leaves only this helper, not the calling test, so the loop in the caller goes on with its
    // next case.
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_EQ(r.error().message, error);
}

TEST(DeviceRecords, FixturesRoundTrip) {
    struct Case {
        const char* name;
        std::string input;
        std::string written;  // empty: the input itself
    };
    // Declared members come out in declaration order whatever the input order, and undeclared ones
    // follow, sorted by key: `zeta`, `alpha` is written as `alpha`, `zeta`, and the object inside
    // `alpha` is sorted too. Unknown `os` and `caps` strings are kept as they are, including the
    // repeated `sync`. A null `dk_sig` stays null and a missing one stays missing.
    const Case cases[] = {
        {"dk_sig absent", device(kTail), ""},
        {"dk_sig null", device(R"(,"dk_sig":null)" + kTail), ""},
        {"dk_sig key", device(R"(,"dk_sig":{"pub":)" + kJwk + R"(,"alg":"RS256","kid":"k1"})" + kTail), ""},
        {"all nullable null",
         device(R"(,"ak_q":null,"ak_s":null,"caps":[],"attestation":null)"), ""},
        {"attestation kept",
         device(R"(,"ak_q":null,"ak_s":)" + kKeyQ +
                R"(,"caps":["approve_strong"],"attestation":{"kind":"app_attest","doc":{"b":[1,2],"a":"x"}})"),
         device(R"(,"ak_q":null,"ak_s":)" + kKeyQ +
                R"(,"caps":["approve_strong"],"attestation":{"kind":"app_attest","doc":{"a":"x","b":[1,2]}})")},
        {"unknown os and caps",
         device(R"(,"ak_q":null,"ak_s":null,"caps":["sync","sync","teleport"],"attestation":null)", R"("plan9")"), ""},
        {"extras in descending order", device(kTail + R"(,"zeta":1,"alpha":{"b":2,"a":1})"),
         device(kTail + R"(,"alpha":{"a":1,"b":2},"zeta":1)")},
        {"keys in any order",
         R"({"attestation":null,"caps":[],"ak_s":null,"ak_q":null,"dk_pub":)" + kJwk +
             R"(,"key_kind":"tpm2","os":"linux","label":"L","device_id":"d"})",
         R"({"device_id":"d","label":"L","os":"linux","key_kind":"tpm2","dk_pub":)" + kJwk +
             R"(,"ak_q":null,"ak_s":null,"caps":[],"attestation":null})"},
    };
    for (const auto& c : cases) {
        // Failures inside round_trip are reported at the helper's own lines, so the trace is what
        // names the case.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(round_trip<DeviceRecord>(c.input), c.written.empty() ? c.input : c.written);
    }
}

TEST(DeviceRecords, ThreeStatesOfTheSignatureKey) {
    const auto absent = from_json<DeviceRecord>(device(kTail));
    const auto null = from_json<DeviceRecord>(device(R"(,"dk_sig":null)" + kTail));
    const auto key = from_json<DeviceRecord>(device(R"(,"dk_sig":)" + kKeyQ + kTail));
    // The lines below dereference the three results, which is valid only when the reads succeeded.
    ASSERT_TRUE(absent.ok() && null.ok() && key.ok());
    EXPECT_TRUE(absent->dk_sig.absent());
    EXPECT_TRUE(null->dk_sig.is_null());
    ASSERT_TRUE(key->dk_sig.has_value());
    EXPECT_EQ(key->dk_sig->alg, SignatureAlgorithm::ES256);
    EXPECT_EQ(*key->dk_sig->pub.x, "QX");
    // The difference between absent and null must survive writing: an absent key leaves no member
    // behind, while a null one is written as an explicit null.
    EXPECT_FALSE(to_value(*absent).contains("dk_sig"));
    EXPECT_TRUE(to_value(*null).at("dk_sig").is_null());
    // `ak_s` and `attestation` have two states only. Null reads as no value, and leaving the
    // member out is an error, as the refusals table shows.
    EXPECT_FALSE(absent->ak_s.has_value());
    EXPECT_FALSE(absent->attestation.has_value());
}

TEST(DeviceRecords, RefusalsTable) {
    struct Case {
        const char* name;
        std::string input;
        std::string error;
    };
    // The cases also fix which error wins. A bad value is reported before a missing member: with
    // `os` set to 5 and no `label`, the message is about the integer. Of several missing members
    // the first in declaration order is named, so `label` comes before `caps`. Messages quote
    // numbers, booleans and unknown variants, but a string of the wrong type is replaced by "value
    // not shown".
    const Case cases[] = {
        {"no ak_q", device(R"(,"ak_s":null,"caps":[],"attestation":null)"), "missing field `ak_q`"},
        {"no ak_s", device(R"(,"ak_q":null,"caps":[],"attestation":null)"), "missing field `ak_s`"},
        {"no attestation", device(R"(,"ak_q":null,"ak_s":null,"caps":[])"), "missing field `attestation`"},
        {"no label and no caps",
         R"({"device_id":"d","os":"ios","key_kind":"tpm2","dk_pub":)" + kJwk + R"(,"ak_q":null,"ak_s":null,"attestation":null})",
         "missing field `label`"},
        {"wrong value before missing member",
         R"({"device_id":"d","os":5,"key_kind":"tpm2"})", "invalid type: integer `5`, expected a string"},
        {"null", "null", "invalid type: null, expected struct DeviceRecord"},
        {"string", R"("x")", "invalid type: string (value not shown), expected struct DeviceRecord"},
        {"array", "[]", "invalid type: sequence, expected struct DeviceRecord"},
        {"dk_pub string", R"({"dk_pub":"k"})", "invalid type: string (value not shown), expected struct PublicJwk"},
        {"dk_pub null", R"({"dk_pub":null})", "invalid type: null, expected struct PublicJwk"},
        {"unknown algorithm", device(R"(,"ak_q":{"pub":)" + kJwk + R"(,"alg":"ES384"},"ak_s":null,"caps":[],"attestation":null)"),
         "unknown variant `ES384`, expected `ES256` or `RS256`"},
        {"caps not a list", device(R"(,"ak_q":null,"ak_s":null,"caps":"sync","attestation":null)"),
         "invalid type: string (value not shown), expected a sequence"},
        {"os boolean", device(R"(,"ak_q":null,"ak_s":null,"caps":[],"attestation":null)", "true"),
         "invalid type: boolean `true`, expected a string"},
        {"nested missing member", device(R"(,"ak_q":{"alg":"ES256"},"ak_s":null,"caps":[],"attestation":null)"),
         "missing field `pub`"},
        {"repeated key", device(kTail + R"(,"label":"again")"), "duplicate JSON field"},
    };
    for (const auto& c : cases) {
        const auto r = from_json<DeviceRecord>(c.input);
        // Stops the whole test at the first input that is accepted, because the next line reads
        // the error of a failed result.
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message, c.error) << c.name;
    }
}

TEST(DeviceRecords, ExtrasInByteOrderAndUtf16Order) {
    const auto r = from_json<DeviceRecord>(device(kTail + R"(,"zeta":1,"alpha":{"b":2,"a":1})"));
    ASSERT_TRUE(r.ok());
    const auto canonical = to_canonical_json(*r);
    ASSERT_TRUE(canonical.ok());
    // The canonical form sorts declared and extra members together, so `alpha` lands between
    // `ak_s` and `attestation` instead of after the declared members as in the compact form.
    // Nested keys are sorted as well: `alg` before `pub`, `crv` before `kty`.
    EXPECT_EQ(*canonical, R"({"ak_q":{"alg":"ES256","pub":{"crv":"P-256","kty":"EC","x":"QX","y":"QY"}},"ak_s":null,)"
                          R"("alpha":{"a":1,"b":2},"attestation":null,"caps":["approve_quick"],"device_id":"d1",)"
                          R"("dk_pub":{"crv":"P-256","kty":"EC","x":"AX","y":"AY"},"key_kind":"secure_enclave",)"
                          R"("label":"Phone","os":"ios","zeta":1})");

    // U+FF01 sorts after U+1F600 by UTF-16 code units, before it by UTF-8 bytes.
    const auto wide = from_json<DeviceRecord>(device(kTail + ",\"\xF0\x9F\x98\x80\":2,\"\xEF\xBC\x81\":1"));
    ASSERT_TRUE(wide.ok());
    const std::string text = compact(*wide);
    // The compact form orders extras by UTF-8 bytes: U+FF01 starts with EF and U+1F600 with F0, so
    // U+FF01 comes first.
    EXPECT_LT(text.find("\xEF\xBC\x81"), text.find("\xF0\x9F\x98\x80"));
    const std::string canon = *to_canonical_json(*wide);
    // The canonical form compares UTF-16 code units. U+1F600 becomes the surrogate pair D83D DE00,
    // and D83D is less than FF01, so the order is reversed.
    EXPECT_LT(canon.find("\xF0\x9F\x98\x80"), canon.find("\xEF\xBC\x81"));
    EXPECT_TRUE(canon.ends_with("\"\xF0\x9F\x98\x80\":2,\"\xEF\xBC\x81\":1}"));
}

TEST(DeviceRecords, KeyRecords) {
    struct Case {
        const char* name;
        std::string input;
        std::string written;  // empty: refused with `error`
        std::string error;
    };
    // `crv` may be missing or null and keeps that state when written; `kty` is required. A member
    // the type doesn't declare, such as `d`, is written after the declared ones, so `d`, `x`
    // becomes `x`, `d`.
    const Case jwk_cases[] = {
        {"crv null", R"({"kty":"EC","crv":null})", R"({"kty":"EC","crv":null})", ""},
        {"no crv", R"({"kty":"EC"})", R"({"kty":"EC"})", ""},
        {"private member kept", R"({"kty":"EC","d":"secret","x":"X"})", R"({"kty":"EC","x":"X","d":"secret"})", ""},
        {"rsa", R"({"e":"AQAB","n":"N","kty":"RSA"})", R"({"kty":"RSA","n":"N","e":"AQAB"})", ""},
        {"no kty", R"({"crv":"P-256"})", "", "missing field `kty`"},
        {"crv number", R"({"kty":"EC","crv":1})", "", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : jwk_cases) {
        SCOPED_TRACE(c.name);
        check<PublicJwk>(c.input, c.written, c.error);
    }
    const auto with_d = from_json<PublicJwk>(R"({"kty":"EC","d":"secret"})");
    // Undeclared members are collected in `extra_fields`, from which the writer emits them again.
    EXPECT_EQ(with_d->extra_fields, tree(R"({"d":"secret"})"));
    EXPECT_TRUE(from_json<PublicJwk>(R"({"kty":"EC","crv":null})")->crv.is_null());
    EXPECT_TRUE(from_json<PublicJwk>(R"({"kty":"EC"})")->crv.absent());

    // `doc` must be present but may hold null, text or an object. An object comes back with its
    // keys sorted: `z`, `a` turns into `a`, `z`.
    const Case attestation_cases[] = {
        {"no doc", R"({"kind":"none"})", "", "missing field `doc`"},
        {"doc null", R"({"kind":"none","doc":null})", R"({"kind":"none","doc":null})", ""},
        {"doc text", R"({"kind":"tpm_quote","doc":"x"})", R"({"kind":"tpm_quote","doc":"x"})", ""},
        {"doc object", R"({"kind":"nitro_nsm","doc":{"z":[],"a":{}}})", R"({"kind":"nitro_nsm","doc":{"a":{},"z":[]}})",
         ""},
        {"kind number", R"({"kind":1,"doc":null})", "", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : attestation_cases) {
        SCOPED_TRACE(c.name);
        check<Attestation>(c.input, c.written, c.error);
    }

    // Unlike in DeviceRecord, `attestation` may be left out here, and a missing one is kept apart
    // from a null one.
    const Case protection_cases[] = {
        {"no attestation", R"({"kind":"software_key"})", R"({"kind":"software_key"})", ""},
        {"attestation null", R"({"kind":"tpm2","attestation":null})", R"({"kind":"tpm2","attestation":null})", ""},
        {"attestation", R"({"attestation":{"doc":1,"kind":"none"},"kind":"tpm2","x":0})",
         R"({"kind":"tpm2","attestation":{"kind":"none","doc":1},"x":0})", ""},
        {"no kind", R"({"attestation":null})", "", "missing field `kind`"},
    };
    for (const auto& c : protection_cases) {
        SCOPED_TRACE(c.name);
        check<Protection>(c.input, c.written, c.error);
    }

    // `protection` must be present and must be an object; null is refused as a wrong type, not
    // treated as missing.
    const Case requester_cases[] = {
        {"requester", R"({"device_id":"d","label":"L","os":"linux","protection":{"kind":"software_key"}})",
         R"({"device_id":"d","label":"L","os":"linux","protection":{"kind":"software_key"}})", ""},
        {"protection null", R"({"device_id":"d","label":"L","os":"linux","protection":null})", "",
         "invalid type: null, expected struct Protection"},
        {"no protection", R"({"device_id":"d","label":"L","os":"linux"})", "", "missing field `protection`"},
    };
    for (const auto& c : requester_cases) {
        SCOPED_TRACE(c.name);
        check<Requester>(c.input, c.written, c.error);
    }
}

TEST(DeviceRecords, ListingEntryAndFlattenedWriters) {
    // Both names are supplied as extras with values that contradict the expected entry, to show
    // which source wins.
    const auto r = from_json<DeviceRecord>(device(kTail + R"(,"attestation_status":"verified","revoked":true)"));
    ASSERT_TRUE(r.ok());
    // The argument decides `revoked`, overriding the stored `true`, and `attestation_status` comes
    // out as "unverified" despite the extra that says "verified".
    const Json entry = device_list_entry_to_value(*r, false);
    EXPECT_EQ(entry.at("revoked"), false);
    EXPECT_EQ(entry.at("attestation_status"), "unverified");
    EXPECT_EQ(entry.at("device_id"), "d1");
    EXPECT_EQ(device_list_entry_to_value(*r, true).at("revoked"), true);

    // A registration body: the device's keys, then the enclosing record's own.
    const auto plain = from_json<DeviceRecord>(device(kTail + R"(,"extra":1)"));
    CompactWriter w;
    w.begin_object();
    // Writes members without the surrounding braces, so the caller must open the object before and
    // close it after, and may add keys of its own.
    device_record_fields_write_json(*plain, w);
    w.key("push_token");
    w.string("t");
    w.end_object();
    const std::string whole = compact(*plain);
    // Dropping the final brace of the standalone text and appending the enclosing key gives the
    // expected body: the device's extras come before `push_token`.
    EXPECT_EQ(std::string(w.text().data(), w.text().size()),
              whole.substr(0, whole.size() - 1) + R"(,"push_token":"t"})");
    Json body = Json::object();
    // Set before the call to show that the device's members are added to an existing object and
    // don't replace its content.
    body["push_token"] = nullptr;
    device_record_fields_to_value(*plain, body);
    Json expected = to_value(*plain);
    expected["push_token"] = nullptr;
    EXPECT_EQ(body, expected);
}

TEST(DeviceRecords, PresenceHintAndRevoke) {
    // The input keys run against declaration order, so the compact text shows reordering and the
    // canonical text shows sorting.
    const auto hint = from_json<PresenceHint>(R"({"sent_at":1718000001,"since":1718000000,"state":"idle","device_id":"d"})");
    ASSERT_TRUE(hint.ok());
    EXPECT_EQ(compact(*hint), R"({"device_id":"d","state":"idle","since":1718000000,"sent_at":1718000001})");
    EXPECT_EQ(*to_canonical_json(*hint), R"({"device_id":"d","sent_at":1718000001,"since":1718000000,"state":"idle"})");

    PresenceHint late = *hint;
    // This is 2^53, one above 2^53 - 1, the last integer that a double holds without ambiguity.
    // The compact writer still emits it, while the canonical writer returns an error instead of
    // text.
    late.sent_at = 9007199254740992;
    EXPECT_EQ(compact(late), R"({"device_id":"d","state":"idle","since":1718000000,"sent_at":9007199254740992})");
    const auto canonical = to_canonical_json(late);
    ASSERT_FALSE(canonical.ok());
    EXPECT_EQ(canonical.error().code, "invalid_json");

    struct Case {
        std::string input;
        std::string error;
    };
    // 9223372036854775808 is 2^63, one more than an i64 can hold. It is refused as an invalid
    // value, whereas 1.5 is refused as an invalid type.
    const Case refusals[] = {
        {R"({"device_id":"d","state":"asleep","since":1,"sent_at":1})",
         "unknown variant `asleep`, expected one of `present`, `idle`, `away`"},
        {R"({"device_id":"d","state":"away","since":1.5,"sent_at":1})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"device_id":"d","state":"away","since":9223372036854775808,"sent_at":1})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"device_id":"d","state":"away","since":1})", "missing field `sent_at`"},
    };
    for (const auto& c : refusals)
        EXPECT_EQ(from_json<PresenceHint>(c.input).error().message, c.error) << c.input;
    // A state is also accepted as an object with the variant name as its key and null as its
    // value. Negative and zero times pass, so the reader sets no lower bound at zero.
    EXPECT_TRUE(from_json<PresenceHint>(R"({"device_id":"d","state":{"away":null},"since":-1,"sent_at":0})").ok());

    // `why` isn't dropped: DeviceRevoke keeps extra members through a round trip, and in the
    // canonical form they are sorted along with `device_id`.
    EXPECT_EQ(round_trip<DeviceRevoke>(R"({"device_id":"d","why":"lost"})"), R"({"device_id":"d","why":"lost"})");
    EXPECT_EQ(*to_canonical_json(*from_json<DeviceRevoke>(R"({"z":1,"device_id":"d"})")), R"({"device_id":"d","z":1})");
    EXPECT_EQ(from_json<DeviceRevoke>("{}").error().message, "missing field `device_id`");
}

}  // namespace
}  // namespace ct::records

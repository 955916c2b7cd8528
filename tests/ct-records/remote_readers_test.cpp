// The name readers of the remote records: each open record's member names and each closed
// enumeration's names in their fixed order, compared exactly, and the two list readers.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "ct-records/approval_decision.hpp"
#include "ct-records/approval_request.hpp"
#include "ct-records/device.hpp"
#include "ct-records/directive.hpp"
#include "ct-records/envelope.hpp"
#include "ct-records/grant.hpp"
#include "ct-records/pairing.hpp"
#include "ct-records/pipe.hpp"
#include "ct-records/relay.hpp"
#include "ct-records/relay_bodies.hpp"
#include "ct-records/tool_result.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::edit;
using test::kEnvelopeText;
using test::text_of;
using test::tree;

using NameList = std::vector<std::string_view>;

// Vectors are compared element by element, so a moved name fails just like a missing or added one.
TEST(RemoteReaders, MemberNameTables) {
    struct Case {
        const char* record;
        // A list of views that own no characters: the names must point at text that outlives the
        // table, as the string literals in `expected` do.
        NameList names;
        NameList expected;
    };
    // A member outside its record's list is an unnamed one. `d` is not listed for PublicJwk, for
    // instance, and the last test of this group finds it among the extras.
    const Case cases[] = {
        {"ApprovalRequest", member_names<ApprovalRequest>(),
         {"approval_id", "kind", "digest", "nonce", "exp", "requester", "agent", "credential", "operation", "purpose",
          "tier", "min_level", "scope_options", "requested_scope", "merged_count", "delivery"}},
        {"Requester", member_names<Requester>(), {"device_id", "label", "os", "protection"}},
        {"Protection", member_names<Protection>(), {"kind", "attestation"}},
        {"Attestation", member_names<Attestation>(), {"kind", "doc"}},
        {"Agent", member_names<Agent>(), {"runtime", "cwd", "user", "pid"}},
        {"Credential", member_names<Credential>(), {"ref", "kind", "display", "proxy_only"}},
        {"Operation", member_names<Operation>(), {"summary", "method", "host", "path", "query_keys", "body_bytes"}},
        {"Delivery", member_names<Delivery>(), {"mode", "escalate_after_s"}},
        {"ApprovalDecision", member_names<ApprovalDecision>(),
         {"approval_id", "digest", "nonce", "decision", "level", "scope", "approver", "approver_kind", "quorum",
          "issued_at", "reason", "sig"}},
        {"GrantScope", member_names<GrantScope>(),
         {"level", "credential", "hosts", "methods", "paths", "agent", "max_tier"}},
        {"Grant", member_names<Grant>(),
         {"kind", "jti", "iss", "iss_alg", "iss_kind", "aud", "scope", "budget", "nbf", "exp", "origin", "confirm",
          "sig"}},
        {"Directive", member_names<Directive>(),
         {"kind", "id", "iss", "iss_alg", "iss_kind", "aud", "op", "args", "nonce", "exp", "sig"}},
        {"DirectiveResult", member_names<DirectiveResult>(), {"id", "ok", "error", "state"}},
        {"ToolResult", member_names<ToolResult>(),
         {"status", "approval_id", "expires_at", "approver", "wait_tool", "next_steps", "result"}},
        {"QueryAuditArgs", member_names<QueryAuditArgs>(), {"since", "limit"}},
        {"Envelope", member_names<Envelope>(),
         {"v", "type", "id", "account", "from", "to", "created_at", "exp", "enc", "ct", "sig"}},
        {"DeviceRecord", member_names<DeviceRecord>(),
         {"device_id", "label", "os", "key_kind", "dk_pub", "dk_sig", "ak_q", "ak_s", "caps", "attestation"}},
        {"PublicJwk", member_names<PublicJwk>(), {"kty", "crv", "x", "y", "n", "e"}},
        {"PresenceHint", member_names<PresenceHint>(), {"device_id", "state", "since", "sent_at"}},
        {"PairConfirm", member_names<PairConfirm>(), {"sas", "sig"}},
        {"PairFinishRequest", member_names<PairFinishRequest>(), {"pairing_id", "confirm"}},
        {"SendMessagesRequest", member_names<SendMessagesRequest>(), {"envelopes"}},
        {"OkResponse", member_names<OkResponse>(), {"ok"}},
    };
    // A non-fatal check, so one wrong list does not hide the records after it.
    for (const auto& c : cases)
        EXPECT_EQ(c.names, c.expected) << c.record;
}

// Copies the text table of E into a list. The table's order carries meaning: the position of a
// name is expected to be the number of its enumerator.
template <class E>
NameList variant_names() {
    // std::begin and std::end work here on the array itself, so the length follows the table and
    // is not repeated.
    return NameList(std::begin(EnumTexts<E>::texts), std::end(EnumTexts<E>::texts));
}

// Reads `value` as E; its member number, or -1.
template <class E>
int variant_number(const Json& value) {
    const auto read = from_value<E>(value);
    // -1 cannot be confused with a name, since positions in the expected lists start at 0.
    return read ? static_cast<int>(*read) : -1;
}

// The names are checked twice: as a list, and by reading each of them back to its number. An
// enumerator moved without its text would pass the first check but fail the second.
TEST(RemoteReaders, VariantTables) {
    struct Case {
        const char* enumeration;
        NameList names;
        NameList expected;
        // Reduces a typed reader to a plain number, so enumerations of different types share one
        // loop.
        std::function<int(const Json&)> read;
    };
    const Case cases[] = {
        {"Presence", variant_names<Presence>(), {"present", "idle", "away"}, &variant_number<Presence>},
        {"OutboundStage", variant_names<OutboundStage>(), {"spooled", "accepted", "inspect"}, &variant_number<OutboundStage>},
        {"Tier", variant_names<Tier>(), {"T0", "T1", "T2"}, &variant_number<Tier>},
        {"Decision", variant_names<Decision>(), {"allow", "deny"}, &variant_number<Decision>},
        {"DecisionScopeLevel", variant_names<DecisionScopeLevel>(), {"credential", "device"},
         &variant_number<DecisionScopeLevel>},
        {"ApprovalKind", variant_names<ApprovalKind>(), {"unlock", "use", "admin"}, &variant_number<ApprovalKind>},
        {"GrantSource", variant_names<GrantSource>(), {"preauthorization", "settings"}, &variant_number<GrantSource>},
        {"ScopeMode", variant_names<ScopeMode>(), {"per_use", "per_credential", "per_session", "remember", "standing"},
         &variant_number<ScopeMode>},
        {"ScopeOption", variant_names<ScopeOption>(),
         {"per_use", "per_credential", "per_session", "remember:1h", "remember:8h", "remember:24h",
          "standing:credential", "standing:device"},
         &variant_number<ScopeOption>},
        {"DirectiveOp", variant_names<DirectiveOp>(),
         {"set_mode", "revoke_grant", "revoke_all_grants", "lock", "set_unlock_ttl", "set_class", "set_device_label",
          "revoke_device", "notify", "query_status", "query_pending", "query_grants", "query_audit",
          "cancel_approval"},
         &variant_number<DirectiveOp>},
        {"RelayControlResult kind", variant_names<RelayControlKind>(),
         {"authenticated", "registered", "recovered", "pair_started", "pair_completed", "accepted", "ok", "challenge",
          "pending", "failure"},
         &variant_number<RelayControlKind>},
        {"SignatureAlgorithm", variant_names<SignatureAlgorithm>(), {"ES256", "RS256"}, &variant_number<SignatureAlgorithm>},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.names, c.expected) << c.enumeration;
        // The index doubles as the expected number: "away" is third in the Presence list and so
        // must read as 2.
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const std::string name(c.expected[i]);
            const int number = static_cast<int>(i);
            EXPECT_EQ(c.read(Json(name)), number) << c.enumeration << " " << name;
            // The second accepted form is an object whose only member is the name with a null
            // value, such as `{"away":null}`.
            EXPECT_EQ(c.read(tree("{\"" + name + "\":null}")), number) << c.enumeration << " " << name;
            // Exact comparison: no trimming, no case folding, no prefix.
            std::string other_case = name;
            // Flips the case of the first character, so "present" becomes "Present" and "T0"
            // becomes "t0". The casts are needed because the <cctype> functions are undefined for
            // a negative char.
            other_case[0] = static_cast<char>(std::isupper(static_cast<unsigned char>(name[0]))
                                                  ? std::tolower(static_cast<unsigned char>(name[0]))
                                                  : std::toupper(static_cast<unsigned char>(name[0])));
            // The last variant drops the final character, as in "per_us". It relies on no name
            // being another name less its last character; a pair like that would make a correct
            // reader fail here.
            for (const std::string& near : {other_case, " " + name, name + " ", name.substr(0, name.size() - 1)})
                EXPECT_EQ(c.read(Json(near)), -1) << c.enumeration << " '" << near << "'";
        }
        EXPECT_EQ(c.read(Json("")), -1) << c.enumeration;
        // 0 is the number of the first name, but a number is not accepted in place of a name.
        EXPECT_EQ(c.read(Json(0)), -1) << c.enumeration;
    }
    // The kind of a relay control result in its array form is a string; another element fails.
    EXPECT_TRUE(from_json<RelayControlResult>(R"(["failure","replay"])").ok());
    EXPECT_FALSE(from_json<RelayControlResult>(R"([{"failure":null},"replay"])").ok());
    EXPECT_FALSE(from_json<RelayControlResult>(R"([9,"replay"])").ok());
}

TEST(RemoteReaders, UnnamedMembersAndListReaders) {
    // A member spelled like a named one in another case is another member.
    const auto envelope = from_json<Envelope>(edit(kEnvelopeText, "/Type", R"("x")"));
    ASSERT_TRUE(envelope.ok()) << envelope.error().message;
    // `Type` was neither merged into `type` nor refused; it is kept under its own spelling.
    EXPECT_EQ(text_of(envelope->extra_fields), R"({"Type":"x"})");
    EXPECT_EQ(envelope->type.text(), "grant");
    const auto jwk = from_json<PublicJwk>(R"({"kty":"EC","crv":"P-256","x":"X","y":"Y","d":"D","KTY":"k"})");
    ASSERT_TRUE(jwk.ok()) << jwk.error().message;
    // The text is sorted by character code, so `KTY` comes before `d` although the input has them
    // the other way round.
    EXPECT_EQ(text_of(jwk->extra_fields), R"({"KTY":"k","d":"D"})");

    // A list of envelopes fails whole at its first element that is not an envelope.
    using Envelopes = std::vector<Envelope>;
    EXPECT_TRUE(from_json<Envelopes>("[]").value().empty());
    EXPECT_EQ(from_json<Envelopes>("[" + kEnvelopeText + "]").value().size(), 1u);
    // The first element is valid, so the refusal shows that no shortened list is returned.
    EXPECT_FALSE(from_json<Envelopes>("[" + kEnvelopeText + ",7]").ok());
    EXPECT_FALSE(from_json<Envelopes>("[" + kEnvelopeText + ",[]]").ok());
    // The same rule has to hold when the list is a member of a record.
    EXPECT_FALSE(from_json<SendMessagesRequest>(R"({"envelopes":[)" + kEnvelopeText + ",7]}").ok());
    EXPECT_TRUE(from_json<SendMessagesRequest>(R"({"envelopes":[]})").ok());

    // Scope options: each element is an option; an empty list reads.
    using Options = std::vector<ScopeOption>;
    EXPECT_TRUE(from_json<Options>("[]").value().empty());
    // The two spellings of an option, text and object with null, may be mixed within one list.
    EXPECT_EQ(from_json<Options>(R"(["per_use",{"remember:8h":null}])").value(),
              (Options{ScopeOption::per_use, ScopeOption::remember_8h}));
    // "remember" is a name of ScopeMode but not of ScopeOption, whose names carry a duration, and
    // "remember:2h" is not one of those listed. The last input is a valid option that is not in a
    // list.
    for (const char* bad : {R"(["per_use","remember:2h"])", R"(["per_use","remember"])", R"(["per_use",null])",
                            R"("per_use")"})
        EXPECT_FALSE(from_json<Options>(bad).ok()) << bad;
}

}  // namespace
}  // namespace ct::records

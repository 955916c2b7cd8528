// Closed and open enumerations: reading rules, refusals and the three written forms.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ct-records/enums.hpp"
#include "ct-records/relay.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::tree;

using Reader = std::function<Result<std::string>(const Json&, const ReadContext&)>;

// Reads the value as E and gives its compact text.
template <class E>
Reader as() {
    return [](const Json& v, const ReadContext& ctx) -> Result<std::string> {
        CT_ASSIGN_OR_RETURN(const E e, from_value<E>(v, ctx));
        const auto text = to_json(e);
        return std::string(text.data(), text.size());
    };
}

TEST(RemoteEnums, ReadingTable) {
    struct Case {
        const char* name;
        Reader read;
        std::string input;
        std::string written;  // the compact text read back, or
        std::string error;    // the refusal
        bool buffered = false;
    };
    const Case cases[] = {
        {"tier text", as<Tier>(), R"("T1")", R"("T1")", ""},
        {"tier unit map", as<Tier>(), R"({"T0":null})", R"("T0")", ""},
        {"tier map with value", as<Tier>(), R"({"T0":1})", "", "invalid type: integer `1`, expected unit"},
        {"tier empty map", as<Tier>(), R"({})", "", "invalid value: map, expected map with a single key"},
        {"tier two keys", as<Tier>(), R"({"T0":null,"T1":null})", "", "invalid value: map, expected map with a single key"},
        {"tier two unknown keys", as<Tier>(), R"({"x":null,"y":null})", "",
         "invalid value: map, expected map with a single key"},
        {"tier number", as<Tier>(), "5", "", "invalid type: integer `5`, expected string or map"},
        {"tier null", as<Tier>(), "null", "", "invalid type: null, expected string or map"},
        {"tier list", as<Tier>(), R"(["T0"])", "", "invalid type: sequence, expected string or map"},
        {"tier lower case", as<Tier>(), R"("t0")", "", "unknown variant `t0`, expected one of `T0`, `T1`, `T2`"},
        {"tier unknown key", as<Tier>(), R"({"t0":null})", "", "unknown variant `t0`, expected one of `T0`, `T1`, `T2`"},
        {"tier {} unbuffered", as<Tier>(), R"({"T0":{}})", "", "invalid type: map, expected unit"},
        {"tier {} buffered", as<Tier>(), R"({"T0":{}})", R"("T0")", "", true},
        {"tier non-empty map buffered", as<Tier>(), R"({"T0":{"a":1}})", "", "invalid type: map, expected unit", true},
        {"scope option", as<ScopeOption>(), R"("remember:1h")", R"("remember:1h")", ""},
        {"scope option remember", as<ScopeOption>(), R"("remember")", "",
         "unknown variant `remember`, expected one of `per_use`, `per_credential`, `per_session`, `remember:1h`, "
         "`remember:8h`, `remember:24h`, `standing:credential`, `standing:device`"},
        {"scope mode remember", as<ScopeMode>(), R"("remember")", R"("remember")", ""},
        {"approval level", as<ApprovalLevel>(), R"("Quick")", "", "unknown variant `Quick`, expected `quick` or `strong`"},
        {"grant kind", as<GrantKind>(), R"("directive")", "", "unknown variant `directive`, expected `grant`"},
        {"budget period", as<BudgetPeriod>(), R"({"24h":null})", R"("24h")", ""},
        {"notify policy", as<NotifyPolicy>(), R"({"always-phone":null})", R"("always-phone")", ""},
        {"notify policy text", as<NotifyPolicy>(), R"("prefer_local")", "",
         "unknown variant `prefer_local`, expected one of `prefer-local`, `always-phone`, `both`"},
        {"agent runtime case", as<AgentRuntime>(), R"("Claude-Code")", R"("Claude-Code")", ""},
        {"agent runtime number", as<AgentRuntime>(), "1", "", "invalid type: integer `1`, expected a string"},
        {"decision approver org", as<DecisionApproverKind>(), R"("org")", R"("org")", ""},
        {"approver org", as<ApproverKind>(), R"("org")", R"("org")", ""},
        {"credential kind empty", as<RequestCredentialKind>(), R"("")", R"("")", ""},
        {"device os upper", as<DeviceOs>(), R"("Windows")", R"("Windows")", ""},
        {"device os", as<DeviceOs>(), R"("windows")", R"("windows")", ""},
        {"device os map", as<DeviceOs>(), R"({"linux":null})", "", "invalid type: map, expected a string"},
        {"device os null", as<DeviceOs>(), "null", "", "invalid type: null, expected a string"},
        {"key kind", as<KeyKind>(), R"("software_key")", R"("software_key")", ""},
        {"protection kind", as<ProtectionKind>(), R"("software_key")", R"("software_key")", ""},
        {"envelope type", as<EnvelopeType>(), R"("Approval_request")", R"("Approval_request")", ""},
        {"local verification", as<LocalVerificationKind>(), R"("windows_hello")", R"("windows_hello")", ""},
        {"relay failure", as<RelayControlError>(), R"("teapot")", "",
         "unknown variant `teapot`, expected one of `bad_envelope`, `unauthorized`, `forbidden`, `unknown_token`, "
         "`replay`, `expired`, `payload_too_large`, `rate_limited`, `relay_unreachable`, `invalid_remote_response`, "
         "`invalid_identity_challenge`"},
        {"caps", as<Caps>(), R"(["sync","sync","teleport"])", R"(["sync","sync","teleport"])", ""},
        {"caps not a list", as<Caps>(), R"("sync")", "", "invalid type: string (value not shown), expected a sequence"},
        {"caps element", as<Caps>(), R"(["sync",1])", "", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        const auto got = c.read(tree(c.input), ReadContext{.buffered = c.buffered});
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
            EXPECT_EQ(*got, c.written) << c.name;
        } else {
            ASSERT_FALSE(got.ok()) << c.name;
            EXPECT_EQ(got.error().message, c.error) << c.name;
        }
    }
}

TEST(RemoteEnums, NamedAndRetainedValues) {
    EXPECT_EQ(*from_value<ScopeOption>(Json("remember:1h")), ScopeOption::remember_1h);
    EXPECT_EQ(static_cast<int>(*from_value<ScopeOption>(Json("remember:1h"))), 3);
    EXPECT_EQ(*from_value<ScopeMode>(Json("remember")), ScopeMode::remember);
    EXPECT_EQ(static_cast<int>(*from_value<ScopeMode>(Json("remember"))), 3);
    EXPECT_EQ(*from_value<BudgetPeriod>(tree(R"({"24h":null})")), BudgetPeriod::one_day);

    EXPECT_EQ(from_value<AgentRuntime>(Json("Claude-Code"))->named(), std::nullopt);
    EXPECT_EQ(from_value<AgentRuntime>(Json("claude-code"))->named(), AgentRuntimeName::claude_code);
    EXPECT_EQ(from_value<DecisionApproverKind>(Json("org"))->named(), std::nullopt);
    EXPECT_EQ(from_value<ApproverKind>(Json("org"))->named(), ApproverKindName::org);
    const auto empty = from_value<RequestCredentialKind>(Json(""));
    EXPECT_EQ(empty->named(), std::nullopt);
    EXPECT_EQ(empty->text(), "");
    EXPECT_EQ(from_value<DeviceOs>(Json("Windows"))->named(), std::nullopt);
    EXPECT_EQ(from_value<DeviceOs>(Json("windows"))->named(), DeviceOsName::windows);
    EXPECT_EQ(from_value<KeyKind>(Json("software_key"))->named(), std::nullopt);
    EXPECT_EQ(from_value<ProtectionKind>(Json("software_key"))->named(), ProtectionKindName::software_key);
    EXPECT_EQ(static_cast<int>(*from_value<ProtectionKind>(Json("software_key"))->named()), 3);
    EXPECT_EQ(from_value<EnvelopeType>(Json("pair_offer"))->named(), EnvelopeTypeName::pair_offer);
    // Equal when the same named value, or both retained with the same text.
    EXPECT_EQ(DeviceOs::parse("linux"), DeviceOs(DeviceOsName::linux));
    EXPECT_EQ(DeviceOs::parse("plan9"), DeviceOs::parse("plan9"));
    EXPECT_NE(DeviceOs::parse("plan9"), DeviceOs::parse("Plan9"));
}

// Every text of every enumeration reads to its own value and is written back in all three
// forms as the quoted text.
template <class E>
constexpr const auto& texts_of() {
    if constexpr (IsOpen<E>::value)
        return EnumTexts<typename E::named_type>::texts;
    else
        return EnumTexts<E>::texts;
}

template <class E>
void expect_round_trip() {
    for (std::size_t i = 0; i < std::size(texts_of<E>()); ++i) {
        const std::string_view text = texts_of<E>()[i];
        const std::string quoted = "\"" + std::string(text) + "\"";
        const auto e = from_json<E>(quoted);
        ASSERT_TRUE(e.ok()) << text;
        EXPECT_EQ(to_value(*e), Json(std::string(text))) << text;
        EXPECT_EQ(std::string(to_json(*e).c_str()), quoted);
        EXPECT_EQ(*to_canonical_json(*e), quoted);
        if constexpr (ClosedEnum<E>) {
            EXPECT_EQ(static_cast<std::size_t>(*e), i) << text;
            EXPECT_EQ(*from_json<E>("{" + quoted + ":null}"), *e);
        } else {
            EXPECT_EQ(static_cast<std::size_t>(*e->named()), i) << text;
        }
    }
}

TEST(RemoteEnums, EveryTextRoundTrips) {
    expect_round_trip<Tier>();
    expect_round_trip<ApprovalKind>();
    expect_round_trip<ApprovalLevel>();
    expect_round_trip<Decision>();
    expect_round_trip<ScopeMode>();
    expect_round_trip<DecisionScopeLevel>();
    expect_round_trip<GrantScopeLevel>();
    expect_round_trip<ScopeOption>();
    expect_round_trip<DeliveryMode>();
    expect_round_trip<BudgetPeriod>();
    expect_round_trip<GrantKind>();
    expect_round_trip<DirectiveKind>();
    expect_round_trip<DirectiveOp>();
    expect_round_trip<GrantSource>();
    expect_round_trip<SignatureAlgorithm>();
    expect_round_trip<Presence>();
    expect_round_trip<ToolStatus>();
    expect_round_trip<NotifyPolicy>();
    expect_round_trip<RelayControlError>();
    expect_round_trip<RelayControlKind>();
    expect_round_trip<ApproverKind>();
    expect_round_trip<DecisionApproverKind>();
    expect_round_trip<AgentRuntime>();
    expect_round_trip<RequestCredentialKind>();
    expect_round_trip<LocalVerificationKind>();
    expect_round_trip<DeviceOs>();
    expect_round_trip<KeyKind>();
    expect_round_trip<DeviceCapability>();
    expect_round_trip<AttestationKind>();
    expect_round_trip<ProtectionKind>();
    expect_round_trip<EnvelopeType>();
}

TEST(RemoteEnums, CapabilityListCanonicalText) {
    const auto caps = from_json<Caps>(R"(["approve_quick","sync"])");
    ASSERT_TRUE(caps.ok());
    EXPECT_EQ(*to_canonical_json(*caps), R"(["approve_quick","sync"])");
    EXPECT_EQ(to_value(*caps), tree(R"(["approve_quick","sync"])"));
    const auto unknown = from_json<Caps>(R"(["sync","sync","teleport"])");
    EXPECT_EQ(*to_canonical_json(*unknown), R"(["sync","sync","teleport"])");
    EXPECT_EQ((*unknown)[2].named(), std::nullopt);
}

}  // namespace
}  // namespace ct::records

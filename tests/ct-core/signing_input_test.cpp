// The bytes a decision, a grant and a directive are signed over: one function makes them from
// the record, the helper's signer signs them, and a re-read of the signed record from a text
// written differently still verifies.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "ct-core/canonical_signature.hpp"
#include "ct-records/approval_decision.hpp"
#include "ct-records/directive.hpp"
#include "ct-records/grant.hpp"
#include "support/key_signer.hpp"

namespace ct::core {
namespace {

using ct::base::json::Json;
using ct::base::json::String;
namespace rec = ct::records;

std::string text(const String& s) { return std::string(s.data(), s.size()); }
std::string compact(const Json& v) { return text(ct::base::json::write_compact(v)); }

// The same object written another way: members in reverse order with white space around them,
// and the first "A" inside a string written as \u0041.
std::string rewritten(const Json& object) {
    std::string out = "{ ";
    bool first = true;
    // Only the top-level members are reversed; a nested object such as `scope` is written by
    // write_compact as it stands.
    for (auto it = object.rbegin(); it != object.rend(); ++it) {
        if (!first)
            out += " ,\n ";
        first = false;
        out += text(ct::base::json::write_compact(Json(it.key()))) + " : " + text(ct::base::json::write_compact(*it));
    }
    out += " }";
    // Outside strings JSON has no capital A (its literals are true, false and null), so the first
    // one found lies in a name or a string value, and the escape leaves the parsed value
    // unchanged. A text without an A comes back with only its order and white space changed.
    const auto at = out.find("A");
    if (at != std::string::npos)
        out.replace(at, 1, "\\u0041");
    return out;
}

// It has no capital A, so `rewritten` cannot place its escape here.
const std::string kDigest = "3b5d5c3712955042212316173ccf37be800b0e6c7d4b2d2e8a8c3f0d4a9e1f20";

// Members go in shuffled and come out sorted, those of the nested scope too: approval_id,
// approver, approver_kind, decision, digest and so on. `sig` is dropped, while the null `reason`
// and the extra `zz` stay in the signed text.
TEST(SigningInput, DecisionFixtureSpelledOut) {
    const std::string input =
        R"({"approval_id":"01J9ZQ4V7KX3M2N8P5R6S0T1W4","digest":")" + kDigest +
        R"(","nonce":"n0nce","decision":"allow","level":"quick","scope":{"mode":"per_use","level":"credential","until":0},)"
        R"("approver":"dev-b","approver_kind":"device","issued_at":1718000000,"reason":null,"sig":"AAAA","zz":1})";
    const std::string expected =
        R"({"approval_id":"01J9ZQ4V7KX3M2N8P5R6S0T1W4","approver":"dev-b","approver_kind":"device","decision":"allow",)"
        R"("digest":")" + kDigest +
        R"(","issued_at":1718000000,"level":"quick","nonce":"n0nce","reason":null,)"
        R"("scope":{"level":"credential","mode":"per_use","until":0},"zz":1})";
    const auto decision = rec::from_json<rec::ApprovalDecision>(input);
    ASSERT_TRUE(decision.ok()) << decision.error().message;
    EXPECT_EQ(rec::decision_signing_input(*decision).value(), expected);
}

// One fixture per family: its text, the signing input of a record, and the record with its
// `sig` replaced, read back from a text.
struct Family {
    const char* name;
    std::string fixture;
    // A Result, because both reading the text and making the canonical bytes can fail.
    std::function<ct::base::Result<std::string>(const std::string& text)> signing_input;
    std::function<ct::base::Result<Json>(const std::string& text)> value;  // the record's value form
};

// Hides the record type R behind two functions over text, so that the tests can loop over
// decisions, grants and directives alike. Both functions read the text into R first, and a read
// error is passed on as their own result.
template <class R>
Family family(const char* name, std::string fixture, ct::base::Result<std::string> (*input)(const R&)) {
    return Family{name, std::move(fixture),
                  [input](const std::string& t) -> ct::base::Result<std::string> {
                      CT_ASSIGN_OR_RETURN(const R r, rec::from_json<R>(t));
                      return input(r);
                  },
                  [](const std::string& t) -> ct::base::Result<Json> {
                      CT_ASSIGN_OR_RETURN(const R r, rec::from_json<R>(t));
                      return rec::to_value(r);
                  }};
}

// The order matters: later tests pick a family by index, 0 for the decision, 1 for the grant and 2
// for the directive. Each fixture holds "Alpha", which gives `rewritten` an A to escape, and an
// empty `sig`.
std::vector<Family> families() {
    return {
        family<rec::ApprovalDecision>(
            "decision",
            R"({"approval_id":"01J9ZQ4V7KX3M2N8P5R6S0T1W4","digest":")" + kDigest +
                R"(","nonce":"n0nce","decision":"allow","level":"quick","scope":{"mode":"per_use","level":"credential","until":0},)"
                R"("approver":"Alpha","approver_kind":"device","issued_at":1718000000,"sig":""})",
            &rec::decision_signing_input),
        family<rec::Grant>(
            "grant",
            R"({"kind":"grant","jti":"01J9ZQ4V7KX3M2N8P5R6S0T1W4","iss":"dev-a","iss_alg":"ES256","iss_kind":"device",)"
            R"("aud":"Alpha","scope":{"level":"device","hosts":null,"max_tier":"T1"},"nbf":1718000000,"exp":null,)"
            R"("origin":"settings","sig":""})",
            &rec::grant_signing_bytes),
        family<rec::Directive>(
            "directive",
            R"({"kind":"directive","id":"01J9ZQ4V7KX3M2N8P5R6S0T1W4","iss":"dev-a","iss_alg":"ES256","iss_kind":"device",)"
            R"("aud":"Alpha","op":"lock","args":{},"nonce":"n0nce","exp":1718000600,"sig":""})",
            &rec::directive_signing_input),
    };
}

TEST(SigningInput, SignedRecordsVerifyWhenReadFromAnotherText) {
    for (const auto& f : families()) {
        ct::test::KeySigner signer;
        const Json key = signer.approval_key();
        const Json unsigned_value = f.value(f.fixture).value();
        // The signer covers exactly the record's signing input.
        EXPECT_EQ(rec::canonical_signing_bytes(unsigned_value).value(), f.signing_input(f.fixture).value()) << f.name;
        const auto sig = sign_canonical_document(unsigned_value, rec::SignatureAlgorithm::ES256, signer);
        ASSERT_TRUE(sig.ok()) << f.name;
        Json signed_value = unsigned_value;
        // Filling `sig` after signing is possible because the signing input leaves that member
        // out.
        signed_value["sig"] = String(sig->data(), sig->size());
        const std::string other = rewritten(signed_value);
        // Guards the test itself: without an escape in the text, the re-read would prove less
        // about differing spellings.
        ASSERT_NE(other.find("\\u0041"), std::string::npos) << f.name;
        const auto reread = f.value(other);
        ASSERT_TRUE(reread.ok()) << f.name << ": " << reread.error().message;
        EXPECT_TRUE(verify_canonical_document(*reread, *sig, key).ok()) << f.name;
        EXPECT_EQ(f.signing_input(other).value(), f.signing_input(f.fixture).value()) << f.name;
        // A changed sig leaves the input alone; a changed member breaks the signature.
        Json resigned = signed_value;
        resigned["sig"] = "BBBB";
        EXPECT_EQ(f.signing_input(compact(resigned)).value(), f.signing_input(f.fixture).value())
            << f.name;
        // An extra member is signed too, so adding `zz` to a verified record has to fail the
        // check.
        Json changed = *reread;
        changed["zz"] = 1;
        EXPECT_EQ(verify_canonical_document(changed, *sig, key).error().code, "invalid_signature") << f.name;
    }
}

TEST(SigningInput, NullAbsentAndExtraMembersChangeTheInput) {
    const auto fs = families();
    struct Case {
        std::size_t family;
        const char* pointer;
        const char* a;  // JSON text, or nullptr for "key absent"
        const char* b;
    };
    // Each pair differs in one member only, null or a value against no member at all; a canonical
    // form that dropped nulls would make the first five pairs equal.
    const Case cases[] = {
        {0, "/reason", "null", nullptr},
        {0, "/quorum", "null", nullptr},
        {1, "/confirm", "null", nullptr},
        {1, "/budget", "null", nullptr},
        {1, "/scope/hosts", "null", nullptr},
        {2, "/zz", "1", nullptr},
    };
    for (const auto& c : cases) {
        const auto& f = fs[c.family];
        auto with = [&](const char* value) {
            Json t = Json::parse(f.fixture);
            const Json::json_pointer at{String(c.pointer)};
            if (value) {
                // Assigning through the pointer creates the member where the fixture lacks it, as
                // with `/reason`.
                t[at] = Json::parse(value);
            } else {
                // Splits the pointer at its last slash: `/scope/hosts` gives the parent `/scope`
                // and the key `hosts`, while `/reason` gives an empty parent, which is the whole
                // document. Erasing a key the fixture lacks does nothing.
                const std::string p(c.pointer);
                t[Json::json_pointer{String(p.substr(0, p.rfind('/')).c_str())}].erase(
                    String(p.substr(p.rfind('/') + 1).c_str()));
            }
            return f.signing_input(compact(t));
        };
        const auto a = with(c.a);
        const auto b = with(c.b);
        ASSERT_TRUE(a.ok() && b.ok()) << f.name << c.pointer;
        EXPECT_NE(*a, *b) << f.name << c.pointer;
    }
}

TEST(SigningInput, IntegersBeyondTwoToThe53FailAsInvalidJson) {
    const auto fs = families();
    const std::pair<std::size_t, const char*> cases[] = {{0, "issued_at"}, {1, "nbf"}, {2, "exp"}};
    for (const auto& [index, key] : cases) {
        const auto& f = fs[index];
        Json t = Json::parse(f.fixture);
        // This is 2^53, one past the largest integer the canonical form takes. The record readers
        // still accept it, so the limit is met only when the bytes are made.
        t[String(key)] = std::uint64_t{9007199254740992};
        const std::string text_form = compact(t);
        // Reading must succeed first: `signing_input` reads the text too, and its error could
        // otherwise come from there.
        ASSERT_TRUE(f.value(text_form).ok()) << f.name;  // it reads
        const auto input = f.signing_input(text_form);
        ASSERT_FALSE(input.ok()) << f.name;
        EXPECT_EQ(input.error().code, "invalid_json") << f.name;
    }
    // The same limit through decision_canonical_text, which takes the typed record directly.
    const auto decision = rec::from_json<rec::ApprovalDecision>(
        compact([&] {
            Json t = Json::parse(fs[0].fixture);
            t["issued_at"] = std::uint64_t{9007199254740992};
            return t;
        }()));
    ASSERT_TRUE(decision.ok());
    EXPECT_EQ(rec::decision_canonical_text(*decision).error().code, "invalid_json");
}

}  // namespace
}  // namespace ct::core

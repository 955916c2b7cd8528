/*
 * Checks the rules for credential names, type names, attributes, descriptions and values by
 * calling each validator directly, with no vault involved. The tests run tables of inputs at and
 * just past each limit and compare either the accepted result or the full error text. Small
 * lambdas turn a result into one string, so that success and failure can be compared in the same
 * way. Names are trimmed before they are checked, while attribute names, descriptions and values
 * are taken exactly as given.
 */
#include "ct-vault/names.hpp"

#include <gtest/gtest.h>


namespace ct::vault {
namespace {

// The message quotes the name as the caller gave it, before trimming: for three spaces it shows
// all three between the quotes.
std::string credential_error(std::string_view given) {
    return "Invalid credential name \"" + std::string(given) +
           "\": only lowercase letters, digits, _ . @ : - are allowed, must start with a letter or digit, max 128 "
           "characters";
}

std::string type_error(std::string_view given) {
    return "Invalid credential type \"" + std::string(given) +
           "\": only lowercase letters, digits, _ . - are allowed, must start with a letter or digit, max 64 "
           "characters";
}

TEST(Names, CredentialAndTypeNames) {
    // One table serves both validators, because they differ in two ways only: credential names
    // also allow @ and :, and may have 128 characters where types stop at 64.
    struct Case {
        std::string given;
        const char* credential;  // trimmed result, or nullptr when refused
        const char* type;
    };
    // One letter plus 127 makes exactly 128 characters; t64 is built the same way for the type
    // limit, and t65 is one past it.
    const std::string c128 = "a" + std::string(127, 'b');
    const std::string t64 = "a" + std::string(63, 'b');
    const std::string t65 = t64 + "b";
    // The rows keep pointers into c128, t64 and t65, so those strings must outlive the table and
    // stay unchanged.
    const Case cases[] = {
        {"prod", "prod", "prod"},
        {"  prod  ", "prod", "prod"},
        {"\t\xe3\x80\x80prod\xc2\xa0\n", "prod", "prod"},  // U+3000 and U+00A0 are white space too
        {"\xe2\x80\x8bprod", nullptr, nullptr},            // U+200B is not
        {"user@example.com", "user@example.com", nullptr},
        {"a:b", "a:b", nullptr},
        {"0.a_b-c", "0.a_b-c", "0.a_b-c"},
        {c128, c128.c_str(), nullptr},
        {c128 + "b", nullptr, nullptr},
        {t64, t64.c_str(), t64.c_str()},
        {t65, t65.c_str(), nullptr},
        {"", nullptr, nullptr},
        {"   ", nullptr, nullptr},
        {"Prod", nullptr, nullptr},
        {"-a", nullptr, nullptr},
        {"_a", nullptr, nullptr},
        {".a", nullptr, nullptr},
        {"a b", nullptr, nullptr},
        {"a/b", nullptr, nullptr},
        {"caf\xc3\xa9", nullptr, nullptr},
        {std::string("a\0b", 3), nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto cred = validate_credential_name(c.given);
        auto type = validate_type_name(c.given);
        if (c.credential) {
            // ASSERT ends the test here on a refusal, so the next line never reads a value that is
            // not there.
            ASSERT_TRUE(cred.ok()) << c.given;
            EXPECT_EQ(*cred, c.credential);
        } else {
            ASSERT_FALSE(cred.ok()) << c.given;
            EXPECT_EQ(cred.error().message, credential_error(c.given));
        }
        if (c.type) {
            ASSERT_TRUE(type.ok()) << c.given;
            EXPECT_EQ(*type, c.type);
        } else {
            ASSERT_FALSE(type.ok()) << c.given;
            EXPECT_EQ(type.error().message, type_error(c.given));
        }
    }
}

TEST(Names, Attributes) {
    auto error_of = [](const TextMap& m) {
        auto r = validate_attributes(m);
        return r.ok() ? std::string("ok") : r.error().message;
    };
    // Leaving the attributes out is accepted and gives an empty map.
    EXPECT_TRUE(validate_attributes(std::nullopt)->empty());

    // Keys k0 to k19 fill the map to its limit of 20; k20 below is the entry that goes over.
    TextMap twenty;
    for (int i = 0; i < 20; ++i)
        twenty[std::string("k").append(std::to_string(i))] = std::string("v");
    EXPECT_EQ(error_of(twenty), "ok");
    auto copy = validate_attributes(twenty);
    // The accepted map comes back equal to the input, with nothing trimmed or dropped.
    EXPECT_EQ(*copy, twenty);
    twenty["k20"] = "v";
    EXPECT_EQ(error_of(twenty), "attributes may have at most 20 entries");

    const std::string astral = "\xf0\x9f\x94\x91";  // U+1F511, two UTF-16 units
    struct Case {
        std::string name, value, expected;
    };
    // Length is counted in UTF-16 units, not bytes: 998 + 2 = 1000 passes although it takes 1002
    // bytes, and 999 + 2 = 1001 fails. An empty value is fine, an empty name is not.
    const Case cases[] = {
        {"Env.Name-1_x", "", "ok"},
        {std::string(64, 'A'), "v", "ok"},
        {"k", std::string(1000, 'x'), "ok"},
        {"k", std::string(998, 'x') + astral, "ok"},
        {"k", std::string(999, 'x') + astral, "attribute \"k\" must be a string of at most 1000 characters"},
        {"k", std::string(1001, 'x'), "attribute \"k\" must be a string of at most 1000 characters"},
        {std::string(65, 'A'), "v", "Invalid attribute name \"" + std::string(65, 'A') + "\""},
        {"", "v", "Invalid attribute name \"\""},
        {"env\n", "v", "Invalid attribute name \"env\n\""},
        {"env ", "v", "Invalid attribute name \"env \""},
        {" env", "v", "Invalid attribute name \" env\""},
        {"en:v", "v", "Invalid attribute name \"en:v\""},
    };
    // Each row becomes a map with one entry, so the limit on entries cannot hide the rule under
    // test.
    for (const auto& c : cases)
        EXPECT_EQ(error_of({{c.name, c.value}}), c.expected) << c.name;
}

TEST(Names, DescriptionsAndValuesCountUtf16Units) {
    const std::string astral = "\xf0\x9f\x94\x91";  // two UTF-16 units
    const std::string description_error = "description must be a string of at most 500 characters";
    const std::string value_error = "Credential value must be a string of 1-65536 characters";
    auto description = [](std::optional<std::string_view> d) {
        auto r = validate_description(d);
        // The prefix keeps an accepted text apart from an error message, and makes an accepted
        // empty text visible as "ok:".
        return r.ok() ? "ok:" + *r : r.error().message;
    };
    auto value = [](std::optional<std::string_view> v) {
        auto r = validate_value(v);
        return r.ok() ? "ok:" + std::string(r->view()) : r.error().message;
    };
    // A missing description counts as empty, whereas a missing value is refused below.
    EXPECT_EQ(description(std::nullopt), "ok:");
    EXPECT_EQ(description(" kept as given "), "ok: kept as given ");
    EXPECT_EQ(description(std::string(498, 'd') + astral), "ok:" + std::string(498, 'd') + astral);
    EXPECT_EQ(description(std::string(499, 'd') + astral), description_error);
    EXPECT_EQ(description(std::string(501, 'd')), description_error);

    EXPECT_EQ(value(std::nullopt), value_error);
    EXPECT_EQ(value(""), value_error);
    // A single space is a real value, since values are not trimmed before the check for emptiness.
    EXPECT_EQ(value(" "), "ok: ");
    EXPECT_EQ(value(std::string(65536, 'v')), "ok:" + std::string(65536, 'v'));
    // 65535 + 2 = 65537 units, one too many, although the text has only 65536 characters.
    EXPECT_EQ(value(std::string(65535, 'v') + astral), value_error);
    EXPECT_EQ(value(std::string(65537, 'v')), value_error);
}

}  // namespace
}  // namespace ct::vault

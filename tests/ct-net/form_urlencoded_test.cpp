/*
 * Checks that writing and reading form data keep the pairs in order and escape or decode bytes as
 * expected, first with hand-picked strings and then against a shared table of cases. Parsed pairs
 * are turned into ordinary strings first, so the reading checks compare whole lists.
 */
#include "ct-net/form_urlencoded.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include "url_cases.hpp"

namespace ct::net {
namespace {

using testing::load_table;

std::vector<std::pair<std::string, std::string>> plain(const std::vector<FormPair>& pairs) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : pairs)
        out.emplace_back(p.name, std::string(p.value.view()));
    return out;
}

TEST(FormCodec, WritesFieldsInOrder) {
    const std::vector<FormField> fields = {{"v", "a b&c"}};
    EXPECT_EQ(serialize_form(fields).view(), "v=a+b%26c");
    EXPECT_EQ(form_urlencode("~*-._é"), "%7E*-._%C3%A9");
    EXPECT_EQ(serialize_form({}).view(), "");
    // The length is given because the literal would otherwise end at its NUL byte.
    const std::string nul_value("a\0b", 3);
    const std::vector<FormField> with_nul = {{"k", nul_value}};
    EXPECT_EQ(serialize_form(with_nul).view(), "k=a%00b");
}

TEST(FormCodec, ReadsPairsInOrder) {
    // A broken escape such as %zz stays as written, a repeated name is kept as a second pair, and
    // c without "=" gets an empty value.
    const std::vector<std::pair<std::string, std::string>> expected = {{"a", "1 2"}, {"b", "%zz"}, {"a", "3"}, {"c", ""}};
    EXPECT_EQ(plain(parse_form("a=1+2&b=%zz&a=3&c")), expected);
    // %FF and the cut-off lead byte C3 each become U+FFFD, EF BF BD in UTF-8.
    const std::vector<std::pair<std::string, std::string>> lossy = {{"k", "\xEF\xBF\xBD" "x\xEF\xBF\xBD"}};
    EXPECT_EQ(plain(parse_form("k=%FFx\xC3")), lossy);
}

TEST(FormCodec, AgreesWithTheReferenceTable) {
    const nlohmann::json table = load_table();
    for (const auto& entry : table.at("form_parse")) {
        const std::string input = entry.at("input");
        SCOPED_TRACE(input);
        EXPECT_EQ(nlohmann::json(plain(parse_form(input))), entry.at("pairs"));
    }
    for (const auto& entry : table.at("form_serialize")) {
        SCOPED_TRACE(entry.at("output").get<std::string>());
        std::vector<std::pair<std::string, std::string>> pairs = entry.at("pairs");
        std::vector<FormField> fields;
        for (const auto& [name, value] : pairs)
            fields.emplace_back(name, value);
        EXPECT_EQ(serialize_form(fields).view(), entry.at("output").get<std::string>());
    }
}

}  // namespace
}  // namespace ct::net

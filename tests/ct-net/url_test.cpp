/*
 * These tests check parse_url, serialize_url, host_and_port and append_query_pair against a
 * committed JSON table and against short hand-written cases. Each table input is parsed, flattened
 * by components() into a JSON object and compared with its entry as a whole; entries marked as
 * local differences take their own branch and are counted. A second pass feeds each serialised
 * href back through the parser. The remaining tests pin down bytes, ports, hosts, the ASCII host
 * rule and query building without using the table.
 */
#include "ct-net/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include "url_cases.hpp"

namespace ct::net {
namespace {

using testing::load_table;

// The URL's parts as Node's URL object shows them.
nlohmann::json components(const Url& url) {
    // An absent part and an empty one both give "", so "/x" and "/x?" show the same search. The
    // mark is added only before text: a query of "y=1" becomes "?y=1".
    const auto prefixed = [](char mark, const std::optional<std::string>& part) {
        return part && !part->empty() ? mark + *part : std::string();
    };
    // The names must match the table's members exactly, because the whole object is compared at
    // once. Their order does not matter.
    return {{"href", serialize_url(url)},
            {"protocol", url.scheme + ":"},
            {"username", url.username},
            {"password", url.password},
            {"hostname", url.host},
            {"port", url.port ? std::to_string(*url.port) : std::string()},
            {"pathname", url.path},
            {"search", prefixed('?', url.query)},
            {"hash", prefixed('#', url.fragment)}};
}

TEST(UrlStandard, AgreesWithTheReferenceTable) {
    const nlohmann::json table = load_table();
    // A nearly empty table would let the loop pass while checking almost nothing.
    ASSERT_GT(table.at("url").size(), 100u);
    std::size_t differences = 0;
    for (const auto& entry : table.at("url")) {
        const std::string input = entry.at("input");
        SCOPED_TRACE(nlohmann::json(input).dump());
        const auto url = parse_url(input);
        // The two local markers are tested before "failure", so a marked entry is judged by its
        // marker whatever else it holds.
        if (entry.contains("refused_here")) {
            ++differences;
            EXPECT_FALSE(url.has_value()) << "expected to refuse: " << entry.at("refused_here").get<std::string>();
        } else if (entry.contains("differs_here")) {
            // Only the href is compared here; the other members of "differs_here", if there are
            // any, are not read.
            ++differences;
            ASSERT_TRUE(url.has_value());
            EXPECT_EQ(serialize_url(*url), entry.at("differs_here").at("href").get<std::string>());
        } else if (entry.value("failure", false)) {
            EXPECT_FALSE(url.has_value()) << (url ? serialize_url(*url) : "");
        } else {
            ASSERT_TRUE(url.has_value());
            nlohmann::json expected = entry;
            // components() has no "input" member, so leaving it in would make every comparison
            // fail.
            expected.erase("input");
            EXPECT_EQ(components(*url), expected);
        }
    }
    // Refusals and differing hrefs share this count. Adding or removing a marked entry in the
    // table means changing the number here too.
    EXPECT_EQ(differences, 8u) << "every expected difference is named in the table";
}

TEST(UrlStandard, SerialisationReadsBackToItself) {
    // The href of every URL the table accepts parses to the same href again.
    const nlohmann::json table = load_table();
    for (const auto& entry : table.at("url")) {
        const auto url = parse_url(entry.at("input").get<std::string>());
        // Refused inputs have no href to read back; the table test above judges them.
        if (!url)
            continue;
        const std::string href = serialize_url(*url);
        const auto again = parse_url(href);
        ASSERT_TRUE(again.has_value()) << href;
        EXPECT_EQ(serialize_url(*again), href);
    }
}

TEST(UrlStandard, ReadsBytesThatAreNoUtf8AsReplacementCharacters) {
    // One stray byte sits in each of path, query and fragment. Each becomes U+FFFD, whose UTF-8
    // bytes EF BF BD are then percent-encoded. In a host the same kind of byte refuses the URL.
    const auto url = parse_url("https://a/x\xff?\xc3#\x80");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(serialize_url(*url), "https://a/x%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
    EXPECT_FALSE(parse_url("https://a\xff.example/").has_value());
    EXPECT_FALSE(parse_url(std::string_view("https://ex\0ample.com/", 21)).has_value());
    EXPECT_FALSE(parse_url(std::string_view("https://[::1\0x]/", 16)).has_value());
}

TEST(UrlStandard, KeepsExplicitPortsApartFromDefaultOnes) {
    // Port 0 is a real value and differs from no port. 80 vanishes for http, its default, but
    // stays for foo, which has none.
    EXPECT_EQ(parse_url("http://127.0.0.1:0/")->port, std::uint16_t{0});
    EXPECT_EQ(parse_url("http://127.0.0.1:80/")->port, std::nullopt);
    EXPECT_EQ(parse_url("foo://h:80/")->port, std::uint16_t{80});
    EXPECT_EQ(host_and_port(*parse_url("https://[::1]:8443/")), "[::1]:8443");
    EXPECT_EQ(host_and_port(*parse_url("https://[::1]:443/")), "[::1]");
}

TEST(UrlParsing, ReadsSpecialUrlsAsABrowserDoes) {
    struct Case {
        std::string_view text, host, path;
        std::optional<std::uint16_t> port;
        std::optional<std::string> query;
    };
    // Some rows traced: backslashes count as slashes and ".." removes "v1", leaving "/v2/c". In
    // "0x7f.1" the last number fills the remaining three bytes, giving 127.0.0.1. Of two equally
    // long zero runs in an IPv6 address, the first is shortened.
    const Case cases[] = {
        {"https://API.Example.com", "api.example.com", "/", std::nullopt, std::nullopt},
        {"  https://a.example.com:443/v1/x?y=1#frag \n", "a.example.com", "/v1/x", std::nullopt, "y=1"},
        {"HTTPS:\\\\a.example.com\\v1\\..\\v2/./c", "a.example.com", "/v2/c", std::nullopt, std::nullopt},
        {"https://a.example.com:8443/", "a.example.com", "/", 8443, std::nullopt},
        {"https://a.example.com:/p", "a.example.com", "/p", std::nullopt, std::nullopt},
        {"https://exa%6Dple.com/a b", "example.com", "/a%20b", std::nullopt, std::nullopt},
        {"https://h.example/%2e%2E/x/./", "h.example", "/x/", std::nullopt, std::nullopt},
        {"https://h.example/é?q=\"'", "h.example", "/%C3%A9", std::nullopt, "q=%22%27"},
        {"https:h.example", "h.example", "/", std::nullopt, std::nullopt},
        {"https://0x7f.1/", "127.0.0.1", "/", std::nullopt, std::nullopt},
        {"https://[0:0::1]/", "[::1]", "/", std::nullopt, std::nullopt},
        {"https://[2001:db8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]", "/", std::nullopt, std::nullopt},
        {"https://bücher.example/", "xn--bcher-kva.example", "/", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = parse_url(c.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->scheme, "https");
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->query, c.query);
    }
}

TEST(UrlParsing, RefusesWhatIsNoAbsoluteUrl) {
    // Several rows sit just past a limit: port 65536, IPv4 part 256, and "09", where the leading
    // zero means octal and 9 is no octal digit. "%2f" would decode to a slash inside the host.
    for (std::string_view text :
         {"", "/relative", "example.com/x", "1https://a.com", "https://", "https://user@/x", "https://a b.com/",
          "https://a.com:65536/", "https://a.com:1x/", "https://a:b:c/", "https://[::1/", "https://[::g]/",
          "https://a%2fb.com/", "https://1.2.3.256/", "https://09.1/", "http://"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_url(text).has_value());
    }
}

TEST(UrlParsing, AsciiHostRuleRefusesDomainsBeyondAscii) {
    // The rule cannot look at the raw text alone: "%C3%BC" is pure ASCII yet decodes to "ü", and
    // the full-width digits map to an ASCII address but are still refused.
    for (std::string_view text : {"https://bücher.example/", "https://%C3%BC.example/", "https://１２７.０.０.１/"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(parse_url(text).has_value());
        EXPECT_FALSE(parse_url(text, HostRule::ascii_only).has_value());
    }
    // ASCII hosts, "xn--" labels and the paths, queries and opaque hosts of any URL stay readable.
    for (std::string_view text : {"https://xn--bcher-kva.example/é?é#é", "https://[::1]/", "foo://ñ/"}) {
        SCOPED_TRACE(text);
        const auto any = parse_url(text);
        const auto ascii = parse_url(text, HostRule::ascii_only);
        ASSERT_TRUE(any && ascii);
        EXPECT_EQ(serialize_url(*ascii), serialize_url(*any));
    }
    // An "xn--" prefix is not enough; the label must also be valid, as "xn--bcher-kva" above is.
    EXPECT_FALSE(parse_url("https://xn--a.example/", HostRule::ascii_only).has_value());
}

TEST(UrlParsing, AppendsFormEncodedQueryPairs) {
    auto url = *parse_url("https://a.example.com/x");
    append_query_pair(url, "a b", "c&d=é*");
    EXPECT_EQ(url.query, "a+b=c%26d%3D%C3%A9*");
    append_query_pair(url, "k", "");
    EXPECT_EQ(url.query, "a+b=c%26d%3D%C3%A9*&k=");
    // A bare "?" leaves nothing to join to, so the pair gets no leading "&".
    auto empty = *parse_url("https://a.example.com/x?");
    append_query_pair(empty, "k", "v");
    EXPECT_EQ(empty.query, "k=v");
    // The pair goes into the query, ahead of the fragment, rather than onto the end of the text.
    auto with_fragment = *parse_url("https://idp/authorize?prompt=consent#f");
    append_query_pair(with_fragment, "redirect_uri", "http://127.0.0.1:8765/cb");
    EXPECT_EQ(serialize_url(with_fragment),
              "https://idp/authorize?prompt=consent&redirect_uri=http%3A%2F%2F127.0.0.1%3A8765%2Fcb#f");
}

}  // namespace
}  // namespace ct::net

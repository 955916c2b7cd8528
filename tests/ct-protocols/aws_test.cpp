// SigV4 against requests of the AWS Signature Version 4 test suite and AWS's published
// signing-key example; the XML readers' plain text search.
#include "ct-protocols/aws.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "ct-base/random.hpp"

namespace ct::protocols {
namespace {

// Copies nothing: the span points into the text's own storage, so the text must outlive it.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Signs one request for path "/" with an empty query and the suite's fixed credentials, region and
// time. Only the method, headers and body vary, so callers can compare whole Authorization values.
std::string authorization(std::string_view method, const std::vector<HeaderView>& headers, std::string_view body) {
    // The values are matched to fields by position. Swapping two neighbouring strings, such as
    // region and service, would still compile and only show up as a different signature.
    SigV4Request request{method,
                         "/",
                         "",
                         headers,
                         bytes(body),
                         "us-east-1",
                         "service",
                         "AKIDEXAMPLE",
                         "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                         "20150830T123600Z"};
    return sign_sigv4(request);
}

TEST(SigV4, ReproducesTheTestSuitesRequests) {
    // The scope date 20150830 is the date part of the request time, and the signed header names
    // are lower case, sorted and joined by semicolons.
    const std::string vanilla =
        "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
        "SignedHeaders=host;x-amz-date, Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31";
    EXPECT_EQ(authorization("GET", {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, ""),
              vanilla);
    // The same two headers in reverse order, in other letter case and with padding around the host
    // must sign the same, so names are folded and sorted and values trimmed first.
    EXPECT_EQ(authorization("GET", {{"x-amz-date", "20150830T123600Z"}, {"HOST", "  example.amazonaws.com "}}, ""),
              vanilla);
    // A later header of the same name replaces the earlier one.
    EXPECT_EQ(authorization("GET",
                            {{"host", "other.example"}, {"X-Amz-Date", "20150830T123600Z"},
                             {"Host", "example.amazonaws.com"}},
                            ""),
              vanilla);
    // Here the body is not empty and content-type sorts ahead of host in the signed list.
    EXPECT_EQ(authorization("POST",
                            {{"Content-Type", "application/x-www-form-urlencoded"},
                             {"Host", "example.amazonaws.com"},
                             {"X-Amz-Date", "20150830T123600Z"}},
                            "Param1=value1"),
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
              "SignedHeaders=content-type;host;x-amz-date, "
              "Signature=ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a");
}

TEST(SigV4, SigningKeyMatchesAwsExampleAndInnerWhiteSpaceCollapses) {
    // The key is derived from the bare eight-digit date, not from a full timestamp.
    EXPECT_EQ(ct::base::to_hex(
                  sigv4_signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam").span()),
              "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
    // Inner runs of white space sign as one space.
    const auto one = authorization("GET", {{"Host", "example.amazonaws.com"}, {"X-Note", "a b"}}, "");
    // Space, tab, no-break space and space between the letters count as one run. The no-break
    // space is not ASCII, so a check for ASCII blanks alone would fail here.
    EXPECT_EQ(authorization("GET", {{"Host", "example.amazonaws.com"}, {"X-Note", " a \t\u00a0 b  "}}, ""), one);
    // Guards the comparison above: a signer that dropped inner white space altogether would pass
    // that one but fail this.
    EXPECT_NE(authorization("GET", {{"Host", "example.amazonaws.com"}, {"X-Note", "ab"}}, ""), one);
    // Names are lower-cased beyond ASCII.
    EXPECT_NE(authorization("GET", {{"X-\u00c4", "v"}}, "").find("SignedHeaders=x-\u00e4,"), std::string::npos);
}

TEST(SigV4, XmlReadersArePlainTextSearches) {
    // An empty element gives an empty string, which callers can tell from the nullopt of an
    // element that was not found.
    EXPECT_EQ(xml_tag_text("<a></a>", "a"), std::optional<std::string>(""));
    EXPECT_EQ(xml_tag_text("<a>x", "a"), std::nullopt);
    // Both tags are present, but the closing one counts only after the opening one.
    EXPECT_EQ(xml_tag_text("x</a><a>", "a"), std::nullopt);
    // The first match wins and entities come back undecoded.
    EXPECT_EQ(xml_tag_text("<r><a>&amp;1</a><a>2</a></r>", "a"), std::optional<std::string>("&amp;1"));
    // The opening tag is matched literally as <a>, so one with attributes is not found.
    EXPECT_EQ(xml_tag_text("<a x=\"1\">v</a>", "a"), std::nullopt);
    // 64 characters is the longest code accepted; the first entry of the list below has 65.
    const std::string max(64, 'A');
    EXPECT_EQ(aws_error_code("<Error><Code>" + max + "</Code></Error>"), max);
    EXPECT_EQ(aws_error_code("<Code>Sender.ExpiredToken</Code>"), std::optional<std::string>("Sender.ExpiredToken"));
    // Too long, a space, a hyphen, an empty code and no Code element at all. The dot in
    // Sender.ExpiredToken above is allowed.
    for (const std::string& bad : {"<Code>" + max + "A</Code>", std::string("<Code>Expired Token</Code>"),
                                  std::string("<Code>a-b</Code>"), std::string("<Code></Code>"),
                                  std::string("<Message>x</Message>")})
        EXPECT_EQ(aws_error_code(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace ct::protocols

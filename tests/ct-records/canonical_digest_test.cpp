// The normal form of a canonical request, its bytes and the approval digest.
#include <gtest/gtest.h>

#include <string>

#include "ct-records/canonical_request.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::edit;
using test::removed;
using test::text_of;
using test::tree;

// Takes one request through path normalisation, canonical bytes and digest, and pins the results
// to literals. kGolden is the request as a caller might send it, kGoldenBytes the bytes it must
// become and kGoldenDigest the SHA-256 of those bytes, so the three have to change together. The
// table of build rules gets its inputs by editing kGolden, and the last test also reads the
// canonical bytes back into a record.
const std::string kGolden =
    R"({"v":1,"kind":"use","requester":"dev-A","credential":"github/main","action":{"kind":"httpRequest"},)"
    R"("method":"GET","host":"API.Example.COM","path":"/repos/./x","query_keys":["b","a","b"],)"
    R"("agent":{"runtime":"codex","repo_or_cwd":"/home/o/p","uid":1000,"pid":4242,)"
    R"("exe_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},)"
    R"("purpose":"list repos","nonce":"n1","exp":1718000300})";
// Differs from kGolden in sorted names at both levels, null for the absent body_sha256 and
// headers_digest, a lower-case host, /repos/./x shortened to /repos/x, and query keys b, a, b
// sorted to a, b, b with the repeat kept.
const std::string kGoldenBytes =
    R"({"action":{"kind":"httpRequest"},"agent":{"exe_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
    R"("pid":4242,"repo_or_cwd":"/home/o/p","runtime":"codex","uid":1000},"body_sha256":null,)"
    R"("credential":"github/main","exp":1718000300,"headers_digest":null,"host":"api.example.com","kind":"use",)"
    R"("method":"GET","nonce":"n1","path":"/repos/x","purpose":"list repos","query_keys":["a","b","b"],)"
    R"("requester":"dev-A","v":1})";
const std::string kGoldenDigest = "2669d1f4464adf4c606a49503a95fc8a0467cb1bea58da2541982801ffcc0602";

// Folds a value or a refusal into one string so a table can compare either; an error without a
// code becomes a bare "error:", which matches no row.
std::string code_of(const Result<std::string>& r) { return r.ok() ? *r : "error:" + r.error().code.value_or(""); }

// Escapes of unreserved characters are decoded (%7e gives ~) and others stay with upper-case
// digits (%2f gives %2F). Decoding comes before dot segments are resolved, so /%2e%2e/x becomes
// /x, and climbing past the root stops at /.
TEST(CanonicalRequest, PathNormalisation) {
    const struct {
        // A std::string, because one row holds a NUL byte and must pass its length of 4; a plain
        // literal would end at the NUL.
        std::string path;
        const char* normal;  // none: invalid_json
    } cases[] = {
        {"/", "/"},
        {"/a/b/../../..", "/"},
        {"/x/%7e", "/x/~"},
        {"/a%2fb", "/a%2Fb"},
        {"/%2e%2e/x", "/x"},
        {"/a/./b/../c", "/a/c"},
        {"/%41%5a%2D", "/AZ-"},
        {"/a/%20b", "/a/%20b"},
        {"/a/", "/a/"},
        {"/a/..", "/"},
        {"/caf\xc3\xa9", "/caf\xc3\xa9"},
        {"a/b", nullptr},
        {"", nullptr},
        {"/a?b", nullptr},
        {"/a#b", nullptr},
        {"/%", nullptr},
        {"/%4", nullptr},
        {"/%zz", nullptr},
        {"/a\xc2\x85", nullptr},  // U+0085
        {"/a\x7f", nullptr},
        {std::string("/a\0b", 4), nullptr},
    };
    for (const auto& c : cases) {
        const auto r = normalize_request_path(c.path);
        EXPECT_EQ(code_of(r), c.normal ? std::string(c.normal) : "error:invalid_json") << c.path;
    }
}

// The first row has two faults and shows that the version is tested before the host. The UTF-16
// row tells two orders apart: U+1F600 starts with unit D83D and so sorts before U+FF01, though its
// UTF-8 bytes (F0) sort after (EF).
TEST(CanonicalRequest, BuildRules) {
    const struct {
        const char* name;
        std::string request;
        std::string expect;  // a piece of the bytes, or "error:<code>"
        bool extra_nonce = false;  // an extra member named like the named `nonce`
    } cases[] = {
        {"v 2 with an empty host", edit(edit(kGolden, "/v", "2"), "/host", R"("")"), "error:unsupported_version"},
        {"host lower-cased", kGolden, R"("host":"api.example.com")"},
        {"empty host", edit(kGolden, "/host", R"("")"), "error:invalid_json"},
        {"host beyond ASCII", edit(kGolden, "/host", "\"ex\xc3\xa4mple.com\""), "error:invalid_json"},
        {"absent host", edit(kGolden, "/host", removed), R"("host":null)"},
        {"query keys sorted stably", kGolden, R"("query_keys":["a","b","b"])"},
        {"query keys by UTF-16 units",
         edit(kGolden, "/query_keys", "[\"\xef\xbc\x81\",\"\xf0\x9f\x98\x80\",\"Z\"]"),
         "\"query_keys\":[\"Z\",\"\xf0\x9f\x98\x80\",\"\xef\xbc\x81\"]"},
        {"an extra nonce", kGolden, "error:invalid_json", true},
        {"an extra session_id", edit(kGolden, "/session_id", R"("s-1")"), R"("session_id":"s-1")"},
        {"exp -1", edit(kGolden, "/exp", "-1"), R"("exp":-1)"},
        {"exp 2^53", edit(kGolden, "/exp", "9007199254740992"), "error:invalid_json"},
        {"a bad path", edit(kGolden, "/path", R"("/a?b")"), "error:invalid_json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No text reads into such a record (the name would repeat); only code can build one.
        CanonicalRequest request = from_json<CanonicalRequest>(c.request).value();
        // The extra clashes with the named nonce, and the builder must refuse instead of writing
        // the name twice or letting one value win.
        if (c.extra_nonce)
            request.extra_fields["nonce"] = "n2";
        const auto bytes = build_canonical_request(request);
        // Refusals are compared whole; successes are searched for one piece, because the full
        // bytes are pinned by the golden test.
        if (c.expect.starts_with("error:")) {
            EXPECT_EQ(code_of(bytes), c.expect);
            continue;
        }
        ASSERT_TRUE(bytes.ok()) << code_of(bytes);
        EXPECT_NE(bytes->find(c.expect), std::string::npos) << *bytes;
        const auto digest = approval_digest(request);
        ASSERT_TRUE(digest.ok());
        // A SHA-256 value has 32 bytes, hence 64 hex digits, which must be lower case.
        EXPECT_EQ(digest->size(), 64u);
        EXPECT_EQ(digest->find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

TEST(CanonicalRequest, GoldenDigest) {
    const CanonicalRequest request = from_json<CanonicalRequest>(kGolden).value();
    EXPECT_EQ(build_canonical_request(request).value(), kGoldenBytes);
    EXPECT_EQ(approval_digest(request).value(), kGoldenDigest);
    // Hashing the expected bytes directly shows that the digest covers them and nothing else, such
    // as a prefix or a line end.
    EXPECT_EQ(sha256_hex(kGoldenBytes), kGoldenDigest);
    // The caller's record is untouched.
    EXPECT_EQ(request.host, "API.Example.COM");
    EXPECT_EQ(request.path, "/repos/./x");
    EXPECT_EQ(request.query_keys, (std::vector<std::string>{"b", "a", "b"}));

    // Another member order, read from its text; then build → read → build.
    const std::string reordered = text_of(tree(kGolden));
    const auto read = read_canonical_request(reordered);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(approval_digest(*read).value(), kGoldenDigest);
    // The canonical bytes hold explicit nulls and normalised values; reading and building them
    // again must change nothing.
    const auto again = read_canonical_request(kGoldenBytes);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(build_canonical_request(*again).value(), kGoldenBytes);

    // A wrong shape, trailing text, a negative version and a missing member give the same code and
    // message, so the record reader's detailed text does not come through here.
    for (const std::string& bad : {std::string("[]"), kGolden + " x", edit(kGolden, "/v", "-1"),
                                   edit(kGolden, "/agent", removed)}) {
        const auto refused = read_canonical_request(bad);
        ASSERT_FALSE(refused.ok()) << bad;
        EXPECT_EQ(refused.error().code, "invalid_json");
        EXPECT_EQ(refused.error().message, "invalid_json");
    }
}

}  // namespace
}  // namespace ct::records

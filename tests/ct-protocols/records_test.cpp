// The protocol credential records: both reading forms, strict types, repeated keys, unknown
// keys and the lenient state readers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-protocols/records.hpp"
#include "support/json_text.hpp"

namespace {

using ct::base::json::Json;
using ct::test::compact;
using ct::base::json::parse;
using ct::base::json::write_compact;
using namespace ct::protocols;

// Parses `text` and reads it with `read`, keeping the document so repeated keys count.
template <typename Read>
auto read_text(std::string_view text, Read read) {
    // The text has to parse even when a refusal is expected, so that the refusal comes from `read`
    // and not from the parser. EXPECT is used because gtest's ASSERT macros cannot return from a
    // function that yields a value.
    auto doc = parse(text);
    EXPECT_TRUE(doc.ok()) << text;
    return read(doc->root(), &*doc);
}

// Leaves out device_authorization_url, so reading it also covers an optional address that is
// missing. The raw pieces are joined into one text by the compiler.
constexpr std::string_view kOAuth2Object =
    R"({"provider":"custom","flow":"authorization_code","client_id":"c","token_url":"https://idp/token",)"
    R"("authorization_url":"https://idp/auth","scopes":["a","b"],"extra_auth_params":{"prompt":"consent"},)"
    R"("token_auth_method":"none","redirect_uri":"http://127.0.0.1/cb"})";

TEST(ProtocolRecords, OAuth2ConfigObjectAndArrayForms) {
    auto object = read_text(kOAuth2Object, read_oauth2_config);
    ASSERT_TRUE(object.ok()) << object.error().message;
    EXPECT_EQ(object->scopes, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(object->extra_auth_params.at("prompt"), "consent");
    EXPECT_FALSE(object->device_authorization_url);

    // The same configuration by position: provider, flow, client_id, token_url, authorization_url,
    // device_authorization_url, scopes, extra_auth_params, token_auth_method, redirect_uri. An
    // absent value still takes its place as null, as the sixth does here.
    const std::string ten =
        R"(["custom","authorization_code","c","https://idp/token","https://idp/auth",null,["a","b"],)"
        R"({"prompt":"consent"},"none","http://127.0.0.1/cb"])";
    auto array = read_text(ten, read_oauth2_config);
    ASSERT_TRUE(array.ok()) << array.error().message;
    // Comparing the written forms checks the positions as a whole: two swapped fields of the array
    // would give a different object.
    EXPECT_EQ(compact(to_json(*array)), compact(to_json(*object)));

    auto null_redirect = read_text(
        R"(["p","device_code","c","https://t",null,"https://d",[],{},"none",null])", read_oauth2_config);
    // Success is asserted before the result is dereferenced. The null in tenth place reads as no
    // redirect_uri, while leaving that place out is refused below.
    ASSERT_TRUE(null_redirect.ok());
    EXPECT_FALSE(null_redirect->redirect_uri);
    EXPECT_EQ(*null_redirect->device_authorization_url, "https://d");

    // The array form takes exactly ten values. In the object form scopes and extra_auth_params
    // must be present even when empty, a repeated client_id is refused although the parser accepts
    // the text, and the entries inside the list and the map must be texts too.
    for (const char* refused : {
             R"(["p","f","c","t",null,null,[],{},"none"])",             // 9 values
             R"(["p","f","c","t",null,null,[],{},"none",null,null])",   // 11 values
             R"({"provider":"p","flow":"f","client_id":"c","token_url":"t","extra_auth_params":{},"token_auth_method":"none"})",
             R"({"provider":"p","flow":"f","client_id":"c","token_url":"t","scopes":[],"token_auth_method":"none"})",
             R"({"provider":"p","flow":"f","client_id":"c","client_id":"d","token_url":"t","scopes":[],"extra_auth_params":{},"token_auth_method":"none"})",
             R"({"provider":"p","flow":"f","client_id":"c","token_url":"t","scopes":[1],"extra_auth_params":{},"token_auth_method":"none"})",
             R"({"provider":"p","flow":"f","client_id":"c","token_url":"t","scopes":[],"extra_auth_params":{"a":1},"token_auth_method":"none"})",
             R"("text")", "null", "5", "true"})
        EXPECT_FALSE(read_text(refused, read_oauth2_config).ok()) << refused;

    // No redirect_uri reads; an unknown key reads and is gone when written back.
    auto lean = read_text(
        R"({"zzz":1,"provider":"p","flow":"f","client_id":"c","token_url":"t","scopes":[],"extra_auth_params":{},"token_auth_method":"none"})",
        read_oauth2_config);
    ASSERT_TRUE(lean.ok()) << lean.error().message;
    // Absent optional fields are left out instead of being written as null, and the keys come out
    // sorted.
    EXPECT_EQ(compact(to_json(*lean)),
              R"({"client_id":"c","extra_auth_params":{},"flow":"f","provider":"p","scopes":[],"token_auth_method":"none","token_url":"t"})");
}

TEST(ProtocolRecords, StrictTypesOfTextsAndIntegers) {
    struct Case {
        std::string_view text;
        bool reads;
    };
    // installation_id is a text: the number 12345 is refused, "12345" reads, and null means
    // absent. app_id does not turn a number into a text either.
    const Case github[] = {
        {R"({"app_id":"1","installation_id":12345,"api_base_url":"https://api.github.com"})", false},
        {R"({"app_id":"1","installation_id":"12345","api_base_url":"https://api.github.com"})", true},
        {R"({"app_id":"1","installation_id":null,"api_base_url":"https://api.github.com"})", true},
        {R"({"app_id":1,"api_base_url":"https://api.github.com"})", false},
    };
    for (const auto& c : github)
        EXPECT_EQ(read_text(c.text, read_github_app_config).ok(), c.reads) << c.text;
    // Index 2 is the row with the null installation_id, so the order of the table matters here.
    auto absent = read_text(github[2].text, read_github_app_config);
    EXPECT_FALSE(absent->installation_id);
    EXPECT_EQ(compact(to_json(*absent)), R"({"api_base_url":"https://api.github.com","app_id":"1"})");

    // digits is an unsigned 32-bit integer: 4294967295 reads and 4294967296 does not. period goes
    // up to the unsigned 64-bit maximum. 6.0 is refused as floating point. The array form has five
    // places, of which the first two are optional and missing from the object rows.
    const Case totp[] = {
        {R"({"digits":-1,"period":30,"algorithm":"SHA1"})", false},
        {R"({"digits":4294967296,"period":30,"algorithm":"SHA1"})", false},
        {R"({"digits":6.0,"period":30,"algorithm":"SHA1"})", false},
        {R"({"digits":6,"period":30,"algorithm":"SHA1"})", true},
        {R"({"digits":4294967295,"period":18446744073709551615,"algorithm":"SHA1"})", true},
        {R"([null,"alice",6,30,"SHA1"])", true},
    };
    for (const auto& c : totp)
        EXPECT_EQ(read_text(c.text, read_totp_config).ok(), c.reads) << c.text;

    // lifetime_seconds is a signed 64-bit integer, and the reader checks its type but not its
    // sense, so -5 reads. One above the maximum does not. claims must be an object, though its
    // members may hold anything, such as the list in the last row.
    const Case jwt[] = {
        {R"({"algorithm":"ES256","lifetime_seconds":-5,"claims":{},"header":{}})", true},
        {R"({"algorithm":"ES256","lifetime_seconds":9223372036854775807,"claims":{},"header":{}})", true},
        {R"({"algorithm":"ES256","lifetime_seconds":9223372036854775808,"claims":{},"header":{}})", false},
        {R"({"algorithm":"ES256","lifetime_seconds":60,"claims":[],"header":{}})", false},
        {R"({"algorithm":"ES256","lifetime_seconds":60,"claims":{"x":[1]},"header":{},"audience":["a"]})", true},
    };
    for (const auto& c : jwt)
        EXPECT_EQ(read_text(c.text, read_jwt_config).ok(), c.reads) << c.text;

    // The nested MFA reference is a record of its own, written as an object.
    auto aws = read_text(
        R"({"access_key_id":"AKIA","region":"us-east-1","role_session_name":"s","duration_seconds":900,"mfa_totp":{"type":"t","name":"n"}})",
        read_aws_config);
    // Stops here on failure, because the lines below dereference the result and its nested
    // reference.
    ASSERT_TRUE(aws.ok()) << aws.error().message;
    EXPECT_EQ(aws->mfa_totp->name, "n");
    EXPECT_EQ(compact(to_json(*aws)),
              R"({"access_key_id":"AKIA","duration_seconds":900,"mfa_totp":{"name":"n","type":"t"},"region":"us-east-1","role_session_name":"s"})");
    // A nested reference without its name makes the whole AWS record unreadable; it is not dropped
    // as if it were absent.
    EXPECT_FALSE(read_text(R"({"access_key_id":"AKIA","region":"r","role_session_name":"s","duration_seconds":900,"mfa_totp":{"type":"t"}})",
                           read_aws_config)
                     .ok());
}

TEST(ProtocolRecords, StateIsReadLeniently) {
    // `doc` ends with this lambda, so the returned state has to own its texts and must not point
    // into the document.
    auto state_of = [](std::string_view text) {
        auto doc = parse(text);
        return read_oauth2_state_leniently(&doc->root());
    };
    const auto full = state_of(
        R"({"access_token":"at","token_type":"Bearer","expires_at":-1,"scope":"s","account":"a","authorized_at":"t","needs_reauth":true})");
    ASSERT_TRUE(full.access_token);
    EXPECT_EQ(full.access_token->view(), "at");
    // A negative expiry is kept as it stands: this reader does not judge the range, which is left
    // to the freshness check.
    EXPECT_EQ(*full.expires_at, -1);
    EXPECT_TRUE(*full.needs_reauth);
    // Where the strict readers return an error, this one answers with an empty state. The three
    // causes are an integer one above the signed 64-bit maximum, a fraction, and a value that is
    // not an object.
    for (const char* unreadable : {R"({"expires_at":9223372036854775808})", R"({"expires_at":1.5})", R"("x")"}) {
        const auto empty = state_of(unreadable);
        EXPECT_EQ(compact(to_json(empty)), "{}") << unreadable;
    }
    // A null pointer, meaning no state at all, gives the same empty state.
    EXPECT_EQ(compact(to_json(read_oauth2_state_leniently(nullptr))), "{}");

    OAuth2State written;
    EXPECT_EQ(compact(to_json(written)), "{}");
    // Presence decides what is written, not truth: a false flag that was set appears, while a flag
    // never set does not.
    written.needs_reauth = false;
    written.expires_at = 5;
    EXPECT_EQ(compact(to_json(written)), R"({"expires_at":5,"needs_reauth":false})");

    auto tokens_of = [](std::string_view text) {
        auto doc = parse(text);
        return read_sa_tokens_leniently(&doc->root());
    };
    // tokens has to be a map keyed by text, so a list yields no tokens.
    EXPECT_TRUE(tokens_of(R"({"tokens":[{"access_token":"a","expires_at":1}]})").empty());
    // An entry without expires_at cannot be read, and the result is an empty map rather than an
    // error.
    EXPECT_TRUE(tokens_of(R"({"tokens":{"k":{"access_token":"a"}}})").empty());
    // Entries of one map may mix the two forms: "k" is an object and "j" is an array of token and
    // expiry. Both are written back as objects, sorted by key.
    const auto tokens = tokens_of(R"({"tokens":{"k":{"access_token":"a","expires_at":1},"j":["b",2]}})");
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens.at("j").access_token.view(), "b");
    EXPECT_EQ(compact(sa_token_map_to_json(tokens)),
              R"({"j":{"access_token":"b","expires_at":2},"k":{"access_token":"a","expires_at":1}})");

    auto github_of = [](std::string_view text) {
        auto doc = parse(text);
        return read_github_token_leniently(&doc->root());
    };
    // A token whose text is a number yields no token, so the caller sees the same as when none is
    // stored.
    EXPECT_FALSE(github_of(R"({"token":{"token":5,"expires_at":1}})"));
    const auto token = github_of(R"({"token":{"token":"g","expires_at":7,"permissions":{"contents":"read"}}})");
    ASSERT_TRUE(token);
    // repository_selection may be missing without spoiling the token, and it is then left out when
    // written.
    EXPECT_FALSE(token->repository_selection);
    EXPECT_EQ(compact(to_json(*token)), R"({"expires_at":7,"permissions":{"contents":"read"},"token":"g"})");
}

TEST(ProtocolRecords, TemplateTimeoutFromValueAndText) {
    // Only the hint is read here; other members such as id are allowed and ignored.
    EXPECT_EQ(*read_template_timeout_text(R"({"client_timeout_hint_s":600,"id":"x"})")->client_timeout_hint_s, 600u);
    EXPECT_FALSE(read_template_timeout_text(R"({"client_timeout_hint_s":null})")->client_timeout_hint_s);
    // This reader parses the text itself, so the unfinished "{" comes back as an error like the
    // others. A number given as text, a negative number, a repeated key and a value that is not an
    // object are refused as well.
    for (const char* refused : {R"({"client_timeout_hint_s":"600"})", R"({"client_timeout_hint_s":-1})",
                                R"({"client_timeout_hint_s":1,"client_timeout_hint_s":2})", R"("openai")", "{"})
        EXPECT_FALSE(read_template_timeout_text(refused).ok()) << refused;
}

}  // namespace

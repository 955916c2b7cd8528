/*
 * Checks the operations on a credential vault that take JSON parameters and answer with JSON or an
 * error text: creating, listing and deleting types, and setting, reading, describing and deleting
 * credentials. The tests work on the fixture's vault. Where writing is not itself under test they
 * mostly prepare it with `store`, and they look at what was written with `record`, past the
 * operations' own answers. Several cases send input with two faults to pin which one is reported,
 * and one test shows that refused writes leave no type behind.
 */
#include "ct-core/vault_ops.hpp"

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "ct-core/credential_write.hpp"
#include "ct-vault/protocol_credentials.hpp"

namespace ct::core {
namespace {

using namespace testing;
using base::json::String;
using base::json::to_std;

// One character, four bytes in UTF-8 and two units in UTF-16, so counts of bytes, characters and
// units all come out differently.
const std::string kEmoji = "\xF0\x9F\x98\x80";

class VaultOps : public VaultTest {
  protected:
    // Returns the answer, or the error message as a JSON string, so `is_object()` tells success
    // from failure. `allow_replace` is separate from the request's own `overwrite`, which replaces
    // nothing without it.
    Json set(Json params, bool allow_replace = false) {
        auto r = set_op(vault, params, allow_replace);
        return r.ok() ? *r : Json(r.error().message);
    }
    // Runs without permission to replace, so a case that expects "(stored)" needs a name not yet
    // in use.
    std::string set_error(Json params) {
        auto r = set_op(vault, params, false);
        return r.ok() ? "(stored)" : r.error().message;
    }

    // Stores a protocol credential with a readable configuration and a secret, so that tests can
    // look for the secret in answers. It returns nothing because gtest's ASSERT macros need a void
    // function; a failure there ends only this helper.
    void add_oauth2(std::string_view type, std::string_view name) {
        vault::ProtocolCredentialInput input;
        input.type = type;
        input.name = name;
        input.kind = vault::Kind::oauth2;
        input.config = Json(json(R"({"client_id":"abc","flow":"device_code"})"));
        input.secrets.emplace("client_secret", "s3cret");
        auto added = vault::add_protocol_credential(vault, input);
        ASSERT_TRUE(added.ok()) << added.error().message;
    }
};

TEST_F(VaultOps, TypesAreListedInByteOrderAndCreatedOnce) {
    EXPECT_EQ(compact(*list_types_op(vault, Json())), "[]");
    for (const char* name : {"ab", "a.b", "a-b"})
        ASSERT_TRUE(create_type_op(vault, json(std::string(R"({"name":")") + name + R"(","description":"d"})")).ok());
    // The name is trimmed to `ab`, which exists already. That is a success with created false, and
    // the new description is ignored: the last entry below still has `d`.
    const auto created = create_type_op(vault, json(R"({"name":" ab ","description":"other"})"));
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(compact(*created), R"({"created":false,"name":"ab"})");
    const Json types = *list_types_op(vault, Json());
    ASSERT_EQ(types.size(), 3u);
    // In bytes `-` is 2D, `.` is 2E and `b` is 62, so the expected order is the reverse of the
    // order of creation.
    EXPECT_EQ(types[0]["name"], "a-b");
    EXPECT_EQ(types[1]["name"], "a.b");
    EXPECT_EQ(types[2]["name"], "ab");
    EXPECT_EQ(types[2]["description"], "d");
    EXPECT_EQ(keys_of(types[0]), (std::vector<std::string>{"count", "createdAt", "description", "name"}));
    // A description that is not text passes without an error, while one of 501 characters fails;
    // `(ok)` is what error_of gives for a success.
    EXPECT_EQ(error_of(create_type_op(vault, json(R"({"name":"x","description":5})"))), "(ok)");
    // A missing name is treated as an empty one, hence the quotes with nothing between them.
    EXPECT_EQ(error_of(create_type_op(vault, json(R"({"description":"d"})"))),
              "Invalid credential type \"\": only lowercase letters, digits, _ . - are allowed, must start with a "
              "letter or digit, max 64 characters");
    EXPECT_EQ(error_of(create_type_op(vault, json(R"({"name":"y","description":")" + repeat("d", 501) + R"("})"))),
              "description must be a string of at most 500 characters");
}

TEST_F(VaultOps, DeleteTypeOnlyWhenEmpty) {
    store("work", "one", "v1");
    store("work", "two", "v2");
    EXPECT_EQ(error_of(delete_type_op(vault, json(R"({"name":"work"})"))),
              "Credential type \"work\" still has 2 credential(s); delete them first");
    EXPECT_EQ(error_of(delete_type_op(vault, json(R"({"name":"none"})"))), "Credential type \"none\" not found");
    ASSERT_TRUE(create_type_op(vault, json(R"({"name":"empty"})")).ok());
    EXPECT_EQ(compact(*delete_type_op(vault, json(R"({"name":" empty"})"))), R"({"name":"empty"})");
}

TEST_F(VaultOps, ListAndExists) {
    store("work", "api-key", "v");
    store("home", "wifi", "v");
    // An empty type means no filter, the same as null parameters. The list is ordered by type, so
    // `home` precedes `work` although it was stored later.
    const Json all = *list_op(vault, json(R"({"type":""})"));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["type"], "home");
    EXPECT_EQ(all[0]["kind"], "static");
    EXPECT_EQ(list_op(vault, Json())->size(), 2u);
    EXPECT_EQ(list_op(vault, json(R"({"type":"work"})"))->size(), 1u);
    // A type that does not exist is an error here, while exists_op below answers false for the
    // same type.
    EXPECT_EQ(error_of(list_op(vault, json(R"({"type":"gone"})"))), "Credential type \"gone\" not found");

    EXPECT_EQ(*exists_op(vault, json(R"({"type":"work","name":"api-key"})")), Json(true));
    EXPECT_EQ(*exists_op(vault, json(R"({"type":"work","name":"other"})")), Json(false));
    EXPECT_EQ(*exists_op(vault, json(R"({"type":"gone","name":"other"})")), Json(false));
    EXPECT_EQ(error_of(exists_op(vault, json(R"({"type":"work","name":"Bad Name"})"))),
              "Invalid credential name \"Bad Name\": only lowercase letters, digits, _ . @ : - are allowed, must "
              "start with a letter or digit, max 128 characters");
}

TEST_F(VaultOps, InfoShowsNoSecretText) {
    store("work", "plain", "secret-value");
    // The plain value is empty when a credential has named fields. describe_credential then lists
    // the field names, and lists `value` for a credential without fields.
    store("work", "fields", "", std::map<std::string, base::SecretString>{{"user", "u-secret"}, {"pass", "p-secret"}});
    const Json plain = *describe_credential(vault, json(R"({"type":"work","name":"plain"})"));
    EXPECT_EQ(keys_of(plain), (std::vector<std::string>{"attributes", "description", "kind", "name", "secret_fields",
                                                        "type", "updatedAt"}));
    EXPECT_EQ(compact(plain["secret_fields"]), R"(["value"])");
    const Json fields = *describe_credential(vault, json(R"({"type":"work","name":"fields"})"));
    EXPECT_EQ(compact(fields["secret_fields"]), R"(["pass","user"])");
    for (const Json* answer : {&plain, &fields}) {
        const std::string text = compact(*answer);
        for (const char* secret : {"secret-value", "u-secret", "p-secret"})
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
        EXPECT_TRUE(keys_sorted(*answer));
    }
    EXPECT_EQ(error_of(describe_credential(vault, json(R"({"type":"work","name":"none"})"))),
              "Credential \"work/none\" not found");
}

TEST_F(VaultOps, InfoSummarisesTheHttpConfiguration) {
    // Injects into headers, the query and basic authentication at once, to show the order of the
    // summary: headers by name, then query, then basic. `can_test` is true because the
    // configuration has a test URL.
    auto stored = set(json(R"({"type":"api","name":"key","value":"k","template":"openai",)"
                           R"("http":{"inject":{"headers":{"X-B":"{{value}}","Authorization":"Bearer {{value}}"},)"
                           R"("query":{"k":"{{value}}"},"basic":{"username":"u","password":"{{value}}"}},)"
                           R"("allowed_hosts":["api.example.com"],"test":{"url":"https://api.example.com/"}}})"));
    ASSERT_TRUE(stored.is_object()) << compact(stored);
    const Json info = *describe_credential(vault, json(R"({"type":"api","name":"key"})"));
    EXPECT_EQ(info["template"], "openai");
    EXPECT_EQ(compact(info["http"]),
              R"({"allowed_hosts":["api.example.com"],"can_test":true,)"
              R"("inject":["header:Authorization","header:X-B","query:k","basic"],"proxy_only":false})");

    // No `inject` is set here, and the summary then names the bearer header as the place of
    // injection. With no test entry, `can_test` is false.
    vault::HttpConfig token_config;
    token_config.allowed_hosts = {"api.example.com"};
    token_config.proxy_only = true;
    EXPECT_EQ(compact(summarize_http_config(token_config)),
              R"({"allowed_hosts":["api.example.com"],"can_test":false,)"
              R"("inject":["Authorization: Bearer <access token>"],"proxy_only":true})");
}

TEST_F(VaultOps, GetAnswersSecretsOnlyForReadableStaticCredentials) {
    // The answer keeps an empty `value` member beside `fields`, whereas a credential without
    // fields has no `fields` member at all.
    store("work", "fields", "", std::map<std::string, base::SecretString>{{"user", "u1"}});
    const Json answer = *get_op(vault, json(R"({"type":"work","name":"fields"})"));
    EXPECT_EQ(keys_of(answer),
              (std::vector<std::string>{"attributes", "description", "fields", "name", "type", "updatedAt", "value"}));
    EXPECT_EQ(answer["value"], "");
    EXPECT_EQ(compact(answer["fields"]), R"({"user":"u1"})");

    store("work", "plain", "v1");
    EXPECT_FALSE(get_op(vault, json(R"({"type":"work","name":"plain"})"))->contains("fields"));

    vault::HttpConfig proxy_only;
    proxy_only.allowed_hosts = {"api.example.com"};
    proxy_only.proxy_only = true;
    store("work", "api-key", "v2", std::nullopt, proxy_only);
    EXPECT_EQ(error_of(get_op(vault, json(R"({"type":"work","name":"api-key"})"))),
              "\"work/api-key\" is proxy-only; its secret cannot be read. Use credential_http_request instead");

    add_oauth2("google", "drive");
    // An oauth2 credential is not an error for get_op: the answer has its kind and configuration
    // and no `value` member. read_credential_for_session refuses the same credential.
    const Json oauth = *get_op(vault, json(R"({"type":"google","name":"drive"})"));
    EXPECT_EQ(keys_of(oauth), (std::vector<std::string>{"config", "description", "kind", "name", "type", "updatedAt"}));
    EXPECT_EQ(oauth["kind"], "oauth2");
    EXPECT_EQ(compact(oauth["config"]), R"({"client_id":"abc","flow":"device_code"})");
    EXPECT_EQ(compact(oauth).find("s3cret"), std::string::npos);
    EXPECT_EQ(error_of(read_credential_for_session(vault, "google", "drive")),
              "\"google/drive\" is a oauth2 protocol credential; its long-term secrets cannot be read directly");

    // A protocol record stored without a configuration shows an empty one.
    auto bare = vault::store_credential(vault, "google", "bare", "", false,
                                        [](const vault::CredentialRecord*, const std::string& now, std::string gen) {
                                            // The callback gets the time and the generation from
                                            // the store and puts them into the record itself.
                                            // `config` is left unset, which is the state under
                                            // test.
                                            vault::CredentialRecord r;
                                            r.kind = vault::Kind::oauth2;
                                            r.updated_at = now;
                                            r.generation = std::move(gen);
                                            return r;
                                        });
    ASSERT_TRUE(bare.ok()) << bare.error().message;
    EXPECT_EQ(compact((*get_op(vault, json(R"({"type":"google","name":"bare"})")))["config"]), "{}");
    EXPECT_EQ(compact((*describe_credential(vault, json(R"({"type":"google","name":"bare"})")))["config"]), "{}");
}

TEST_F(VaultOps, SetChecksSecretFieldsFirst) {
    Json many = Json::object();
    many["a b"] = "x";  // never looked at: the count fails first
    for (int i = 0; i < 30; ++i)
        many[String("f").append(std::to_string(i))] = "x";
    Json params = json(R"({"type":"work","name":"api-key","value":"v"})");
    params["secrets"] = many;
    EXPECT_EQ(set_error(params), "secrets may have at most 30 entries");
    // Now there are 30 entries, the most allowed, so the name check is reached; `a b` sorts before
    // the f names.
    many.erase(String("f0"));
    params["secrets"] = many;
    EXPECT_EQ(set_error(params), "Invalid field name \"a b\"");

    struct Case {
        std::string_view params;
        std::string_view expected;
    };
    // Secrets are checked before the type name, which is why a bad secret hides the invalid type
    // `Work`. Null or empty secrets count as none, so a value is then required.
    const Case cases[] = {
        {R"({"type":"work","name":"k","secrets":"x"})", "secrets must be an object"},
        {R"({"type":"work","name":"k","secrets":{"n":5}})", "Secret field n must be a string of 1-65536 characters"},
        {R"({"type":"work","name":"k","secrets":{"n":""}})", "Secret field n must be a string of 1-65536 characters"},
        {R"({"type":"work","name":"k","secrets":{"ok":"1","x/y":"2"}})", "Invalid field name \"x/y\""},
        // Members are checked in byte order of their names, whatever order they were sent in.
        {R"({"type":"work","name":"k","secrets":{"b":"","a b":"x"}})", "Invalid field name \"a b\""},
        {R"({"type":"work","name":"k","secrets":{"z z":"x","a":""}})",
         "Secret field a must be a string of 1-65536 characters"},
        {R"({"type":"work","name":"k","secrets":null})", "Credential value must be a string of 1-65536 characters"},
        {R"({"type":"work","name":"k","secrets":{}})", "Credential value must be a string of 1-65536 characters"},
        {R"({"type":"work","name":"k","value":""})", "Credential value must be a string of 1-65536 characters"},
        {R"({"type":"Work","name":"k","secrets":{"n":5}})", "Secret field n must be a string of 1-65536 characters"},
        {R"({"type":"Work","name":"k","value":"v"})",
         "Invalid credential type \"Work\": only lowercase letters, digits, _ . - are allowed, must start with a "
         "letter or digit, max 64 characters"},
        {R"({"type":"work","name":"k","value":"v","http":[]})", "http config must be an object"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(set_error(json(c.params)), c.expected) << c.params;
    // Valid type names were among the cases, so a type created ahead of a failing check would show
    // up here.
    EXPECT_TRUE(vault::list_types(vault).empty());  // nothing written by any failure
}

TEST_F(VaultOps, SetLengthLimitsCountUtf16Units) {
    // The name stays the same for both calls. The second fails on length and not on the credential
    // stored by the first, so the length is checked earlier.
    auto with_value = [](const std::string& value) {
        Json p = json(R"({"type":"work","name":"k","overwrite":true})");
        p["value"] = value;
        return p;
    };
    // Three bytes in UTF-8 but one unit in UTF-16: 65536 of them are 196608 bytes and still fit,
    // so bytes are not what is counted.
    EXPECT_EQ(set_error(with_value(repeat("\xE4\xB8\xAD", 65536))), "(stored)");
    EXPECT_EQ(set_error(with_value(repeat("\xE4\xB8\xAD", 65537))),
              "Credential value must be a string of 1-65536 characters");
    // Two units each, so 32768 reach the limit of 65536 exactly and 32769 make 65538. Counting
    // characters would let the second through.
    EXPECT_EQ(set_error(json(R"({"type":"work","name":"e","value":")" + repeat(kEmoji, 32768) + "\"}")), "(stored)");
    EXPECT_EQ(set_error(json(R"({"type":"work","name":"f","value":")" + repeat(kEmoji, 32769) + "\"}")),
              "Credential value must be a string of 1-65536 characters");
    EXPECT_EQ(record("work", "e").value.view(), repeat(kEmoji, 32768));
}

TEST_F(VaultOps, DescriptionsMayHave500Units) {
    for (const char* member : {"description", "type_description"}) {
        Json p = json(R"({"type":"new","name":"d","value":"v"})");
        p[member] = repeat("d", 501);
        EXPECT_EQ(set_error(p), "description must be a string of at most 500 characters") << member;
        p[member] = repeat("d", 500);
        // A new name for each round, since set_error cannot replace the credential of the round
        // before.
        p["name"] = std::string("d-") + member;
        EXPECT_EQ(set_error(p), "(stored)") << member;
    }
}

TEST_F(VaultOps, SecretFieldsMayTake131072BytesAsCompactJson) {
    // {"a":"A","b":"B","c":"C"} is 22 bytes plus the three values.
    auto fields = [](std::size_t c_length) {
        Json p = json(R"({"type":"work","name":"big"})");
        // Each field stays within its own limit of 65536, so only the total can fail: 22 + 65536 +
        // 65513 + 1 = 131072 fits, and one more z does not.
        p["secrets"]["a"] = repeat("x", 65536);
        p["secrets"]["b"] = repeat("y", 65513);
        p["secrets"]["c"] = repeat("z", c_length);
        return p;
    };
    EXPECT_EQ(set_error(fields(2)), "Secret fields are too large");
    EXPECT_EQ(set_error(fields(1)), "(stored)");
    EXPECT_EQ(record("work", "big").value.view(), "");
}

TEST_F(VaultOps, SetStoresTemplatesAttributesAndAnswersItsResult) {
    Json first = set(json(R"({"type":"work","name":"a","value":"v","template":"open-ai.v1",)"
                          R"("attributes":{"a":1,"b":"text"},"description":"first"})"));
    // `typeCreated` is true for the first credential of a new type; the later answers compared in
    // this test report false.
    EXPECT_EQ(compact(first), R"({"name":"a","replaced":false,"type":"work","typeCreated":true})");
    EXPECT_EQ(record("work", "a").template_id, "open-ai.v1");
    EXPECT_EQ(record("work", "a").attributes, (vault::TextMap{{"b", "text"}}));

    // No template here causes an error: one with a blank, or one that is not text, is stored as no
    // template, while an empty text is kept as empty. The optional keeps these two apart.
    struct Case {
        std::string_view template_json;
        std::optional<std::string> stored;
    };
    const Case cases[] = {
        {R"("")", ""},
        {R"("has blank")", std::nullopt},
        {R"(5)", std::nullopt},
        {R"(null)", std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "t" + std::to_string(n++);
        EXPECT_EQ(compact(set(json(R"({"type":"work","name":")" + name + R"(","value":"v","template":)" +
                                   std::string(c.template_json) + "}"))),
                  R"({"name":")" + name + R"(","replaced":false,"type":"work","typeCreated":false})");
        EXPECT_EQ(record("work", name).template_id, c.stored) << c.template_json;
    }
    // The limit is 100: a template of 101 characters is stored as none, one of 100 in full, both
    // without an error.
    EXPECT_EQ(set_error(json(R"({"type":"work","name":"long","value":"v","template":")" + repeat("t", 101) + "\"}")),
              "(stored)");
    EXPECT_EQ(record("work", "long").template_id, std::nullopt);
    EXPECT_EQ(set_error(json(R"({"type":"work","name":"max","value":"v","template":")" + repeat("t", 100) + "\"}")),
              "(stored)");
    EXPECT_EQ(record("work", "max").template_id, repeat("t", 100));
}

TEST_F(VaultOps, ReplacingFollowsTheWriteRules) {
    // `{{user}}` stands in a header name and is filled from the attributes when the credential is
    // stored, giving `X-alice`; `{{value}}` remains a placeholder in the stored header.
    ASSERT_TRUE(set(json(R"({"type":"work","name":"a","value":"v1","attributes":{"user":"alice"},"description":"d1",)"
                         R"("http":{"inject":{"headers":{"X-{{user}}":"{{value}}"}},"allowed_hosts":["a.example.com"]}})"))
                    .is_object());
    const std::string_view again = R"({"type":"work","name":"a","value":"v2","overwrite":true,)"
                                   R"("http":{"inject":{"headers":{"X-{{user}}":"{{value}}"}},"allowed_hosts":["a.example.com"]}})";
    // Without the owner's consent nothing is replaced, whatever overwrite says.
    EXPECT_EQ(set_error(json(again)), "Credential \"work/a\" already exists; set overwrite=true to replace it");
    // The stored attributes serve the HTTP check when the request names none.
    EXPECT_EQ(compact(set(json(again), true)), R"({"name":"a","replaced":true,"type":"work","typeCreated":false})");
    EXPECT_EQ(record("work", "a").value.view(), "v2");
    // The request named no description and no attributes, so the old ones carry over; the value
    // comes from the request.
    EXPECT_EQ(record("work", "a").description, "d1");
    EXPECT_EQ(record("work", "a").attributes, (vault::TextMap{{"user", "alice"}}));
    ASSERT_TRUE(record("work", "a").http);
    EXPECT_EQ(record("work", "a").http->inject->headers, (vault::TextMap{{"X-alice", "{{value}}"}}));
    // Attributes without a single text member count as none: the stored ones serve the check
    // and stay.
    EXPECT_EQ(compact(set(json(R"({"type":"work","name":"a","value":"v2","overwrite":true,"attributes":{"user":5},)"
                               R"("http":{"inject":{"headers":{"X-{{user}}":"{{value}}"}},"allowed_hosts":["a.example.com"]}})"),
                          true)),
              R"({"name":"a","replaced":true,"type":"work","typeCreated":false})");
    EXPECT_EQ(record("work", "a").attributes, (vault::TextMap{{"user", "alice"}}));
    // A replacement without http drops the stored configuration.
    EXPECT_TRUE(set(json(R"({"type":"work","name":"a","value":"v3","overwrite":true})"), true).is_object());
    // Unlike the description and the attributes, http is not carried over.
    EXPECT_FALSE(record("work", "a").http);
    // Without stored attributes the reference to a non-secret field has nothing to use.
    EXPECT_EQ(set_error(json(R"({"type":"work","name":"b","value":"v",)"
                             R"("http":{"inject":{"headers":{"X-{{user}}":"{{value}}"}},"allowed_hosts":["a.example.com"]}})")),
              "Header names may only reference non-secret fields (user)");
}

TEST_F(VaultOps, DeleteAnswersTheNormalisedNames) {
    store("work", "api-key", "v");
    // Blanks around type and name are removed before the lookup, and the answer has the cleaned
    // forms.
    EXPECT_EQ(compact(*delete_op(vault, json(R"({"type":" work","name":"api-key "})"))),
              R"({"name":"api-key","type":"work"})");
    EXPECT_FALSE(stored("work", "api-key"));
    EXPECT_EQ(error_of(delete_op(vault, json(R"({"type":"work","name":"api-key"})"))),
              "Credential \"work/api-key\" not found");
    // A missing type gives the same message as a missing credential, unlike in list_op.
    EXPECT_EQ(error_of(delete_op(vault, json(R"({"type":"gone","name":"api-key"})"))),
              "Credential \"gone/api-key\" not found");
}

TEST_F(VaultOps, StoreCredentialIsTheSharedCheckedWrite) {
    // One update passes through three calls, each mending what the last one was refused for, so
    // the checks are met in turn.
    CredentialUpdate update;
    update.type = "cli";
    update.name = "token";
    update.value = base::SecretString("t");
    update.attributes = vault::TextMap{{"bad name", "x"}};
    EXPECT_EQ(error_of(store_credential(vault, update)), "Invalid attribute name \"bad name\"");
    // Without this the bad attribute would be reported again and the length check not reached.
    update.attributes.reset();
    update.type_description = repeat("x", 501);
    EXPECT_EQ(error_of(store_credential(vault, update)), "description must be a string of at most 500 characters");
    update.type_description = "tokens";
    const auto written = store_credential(vault, update);
    ASSERT_TRUE(written.ok()) << written.error().message;
    EXPECT_TRUE(written->type_created);
    // The type's description comes from type_description and is set as the type is created with
    // its first credential.
    EXPECT_EQ(vault::list_types(vault).front().description, "tokens");
}

}  // namespace
}  // namespace ct::core

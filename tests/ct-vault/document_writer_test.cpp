// The direct writer of the vault document against the JSON tree's writer, byte for byte.
#include "ct-vault/document_writer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-base/base64.hpp"
#include "ct-vault/vault_file.hpp"
#include "fixtures.hpp"

namespace ct::vault {
namespace {

// The one text goes into the secret value, the description and both sides of an attribute, so a
// single call tries it as a secret, as a plain string and as an object key.
CredentialRecord record_with(std::string_view text) {
    CredentialRecord c;
    c.value = base::SecretString(text);
    c.description = std::string(text);
    c.attributes = {{std::string(text), std::string(text)}};
    c.created_at = c.updated_at = "2026-12-17T09:03:44.123Z";
    return c;
}

TEST(DocumentWriter, WritesWhatTheTreeWritesForEveryKindOfText) {
    // The fourth text is joined from parts because a literal with a NUL inside, converted to
    // std::string, would end at the NUL.
    const std::string texts[] = {
        "",
        "plain",
        "quote \" backslash \\ slash /",
        std::string("controls \b\f\n\r\t \x01\x1f\x7f and a NUL ") + '\0' + " inside",
        "中文 and emoji \xF0\x9F\x94\x91",
    };
    VaultData data;
    int i = 0;
    for (const std::string& text : texts) {
        // The counter keeps the type names distinct and non-empty: the empty text gives "type0",
        // the next gives "type1plain".
        const std::string type = "type" + std::to_string(i++) + text;
        data.types[type] = TypeRecord{text, "c", "u"};
        CredentialRecord c = record_with(text);
        c.kind = Kind::jwt;
        c.secrets = std::map<std::string, base::SecretString>{{text, base::SecretString(text)}};
        c.generation = text;
        c.template_id = text;
        c.config.emplace(base::json::Json::parse(R"({"b":[1,-2,2.5,true,null],"a":"x\u0001"})"));
        c.state.emplace(base::json::Json::parse(R"({"t":{"z":1,"y":"\u00e9"}})"));
        HttpConfig http;
        http.inject = InjectRule{TextMap{{"H", text}}, TextMap{{"q", text}}, BasicAuth{text, text}};
        http.allowed_hosts = {text, "b"};
        // The counter has already moved on for this text, so the flag runs false, true, false,
        // true, false over the five texts.
        http.proxy_only = i % 2 == 0;
        http.test = TestRequest{"GET", text, TextMap{{"h", text}}, std::nullopt};
        c.http = http;
        data.credentials[type].emplace(text + "name", std::move(c));
        // A second record in the same type covers an object with more than one member and a record
        // whose optional parts were not set here.
        data.credentials[type].emplace("bare", record_with(""));
    }
    data.private_metadata.emplace("ns", base::json::JsonBox(base::json::Json::parse(R"({"b":1,"a":[{}]})")));
    // Indexing creates a type that holds no credentials, so the empty object is compared too.
    data.credentials["empty"];

    base::SecretBuffer direct;
    ASSERT_TRUE(write_vault_document(data, direct));
    EXPECT_EQ(direct.view(), encode_vault_data_through_tree(data).view());
    EXPECT_EQ(encode_vault_data(data).view(), direct.view());
}

TEST(DocumentWriter, LeavesTextThatIsNotUtf8ToTheTree) {
    VaultData data;
    // 0xC3 opens a two-byte UTF-8 sequence, but a space follows it, which makes the text invalid.
    data.credentials["t"].emplace("c", record_with("bad \xC3 byte"));
    base::SecretBuffer direct;
    EXPECT_FALSE(write_vault_document(data, direct));
    // A refusal must leave nothing in the buffer, or a caller could take a half-written document
    // for a whole one.
    EXPECT_TRUE(direct.empty());
    // The tree's writer puts U+FFFD in its place.
    EXPECT_NE(encode_vault_data(data).view().find("bad \xEF\xBF\xBD byte"), std::string_view::npos);
}

TEST(DocumentWriter, WritesTheOuterRecordAsTheTreeWrites) {
    EncryptedFile file;
    file.alg = "aes-256-gcm";
    file.iv = "AAECAwQFBgcICQoL";
    file.tag = "AAECAwQFBgcICQoLDA0ODw==";
    // 1000 bytes become 1336 characters, the last two of them padding, because one byte is left
    // over after 333 groups of three.
    file.ct = base::base64_encode(std::vector<std::uint8_t>(1000, 0xfb));
    for (const std::uint8_t v : {0, 1, 255}) {
        file.v = v;
        for (const bool with_key : {false, true}) {
            // The same record serves each round, so without the reset the key from one version
            // number would still be there in the next one's round without a key.
            file.master_key.reset();
            if (with_key)
                file.master_key = testing::valid_metadata(KeyProvider::software_key);
            EXPECT_EQ(encode_encrypted_file(file), encode_encrypted_file_through_tree(file));
        }
    }
    // Texts that need escaping, or that are not UTF-8, are the tree writer's.
    for (const std::string text : {"q\"uote", "back\\slash", "tab\t", "del\x7f", "\xe4\xb8\xad", "bad \xC3"}) {
        // Only this field changes: the version stays 255 and the key metadata stays set from the
        // last round above.
        file.alg = text;
        EXPECT_EQ(encode_encrypted_file(file), encode_encrypted_file_through_tree(file)) << text;
    }
}

}  // namespace
}  // namespace ct::vault

// The direct readers of the vault document and of vault.enc's outer record against the JSON
// tree reader: whatever the direct reader accepts, the tree reader accepts with the same
// records, and the combined reader answers exactly what the tree reader answers (same error
// texts), over a table of tricky inputs and every cut of a full document.
#include "ct-vault/document_reader.hpp"

#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "fixtures.hpp"

namespace ct::vault {
namespace {

// These two members have no braces and no trailing comma, so they can close any record text that
// is put in front of them.
constexpr std::string_view kStamps = R"("createdAt":"c","updatedAt":"u")";

// The members must end with a comma, or be empty, because the stamps follow at once: "value":"a",
// gives {"value":"a","createdAt":"c","updatedAt":"u"}. The record is credential "c" of type "t",
// and "t" is deliberately absent from "types", which the readers accept.
std::string with_credential(std::string_view members) {
    return std::string(R"({"version":1,"types":{},"credentials":{"t":{"c":{)") + std::string(members) +
           std::string(kStamps) + "}}}}";
}

// Writing both results through the same encoder turns the comparison of two documents into a
// comparison of texts. The copy into a string is needed because the view points into a temporary
// buffer.
std::string document_text(const VaultData& data) {
    return std::string(encode_vault_data_through_tree(data).view());
}

// Checks the direct reader against the tree reader; `direct` is whether the direct reader is
// expected to read the text itself (rather than leave it to the tree).
void expect_document_agrees(const std::string& text, bool direct) {
    SCOPED_TRACE(::testing::Message() << "text: " << text);
    const auto tree = decode_vault_data_through_tree(text);
    const auto read = read_vault_document(text);
    // The flag is checked apart from the agreement, so a direct reader that hands more texts to
    // the tree than before fails here even though the final answers stay right.
    EXPECT_EQ(read.has_value(), direct);
    if (read) {
        ASSERT_TRUE(tree.ok()) << "the direct reader accepted what the tree refuses: " << tree.error().message;
        EXPECT_EQ(read->version, tree->version);
        EXPECT_EQ(document_text(*read), document_text(*tree));
    }
    // A text the direct reader leaves alone may still be valid, for example one with a repeated
    // map key. The combined reader must then accept or refuse as the tree does, and its error must
    // be the tree's, not one from the direct attempt.
    const auto combined = decode_vault_data(text);
    ASSERT_EQ(combined.ok(), tree.ok());
    if (!tree.ok()) {
        EXPECT_EQ(combined.error().message, tree.error().message);
    }
}

// Adds exactly the given number of containers: nested(2) is "[[]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A document with the optional parts filled in, along with an empty credential bucket and awkward
// numbers such as -0, 1e5 and the largest unsigned 64-bit value. It has no whitespace around it
// and ends with the brace that closes the document, so each shorter prefix is incomplete. The cut
// tests rely on that.
const std::string kFull =
    R"({"version":1,"types":{"api":{"description":"APIs","createdAt":"c","updatedAt":"u"}},)"
    R"("credentials":{"api":{"gh":{"kind":"oauth2","value":"v","config":{"a":[1,2.5,null,-0,1e5]},)"
    R"("secrets":{"client_secret":"s"},"state":{"token":{"x":"y"}},"generation":"0123456789abcdef01234567",)"
    R"("http":{"inject":{"headers":{"Authorization":"Bearer {{value}}"},"query":{"k":"{{value}}"},)"
    R"("basic":{"username":"u","password":"{{value}}"}},"allowed_hosts":["api.example.com","*.example.org"],)"
    R"("proxy_only":true,"test":{"method":"GET","url":"https://api.example.com/me","headers":{"A":"b"},)"
    R"("query":{"q":"1"}}},"template":"github","description":"d","attributes":{"env":"prod"},)"
    R"("createdAt":"c","updatedAt":"u"}},"empty":{}},"private_metadata":{"remote":{"n":-3,"u":18446744073709551615}}})";

struct Case {
    std::string text;
    // False covers two outcomes: the text is invalid, or it is valid but left to the tree reader.
    bool direct;
};

std::vector<Case> tricky_documents() {
    // For the depth limit, a "config" value sits inside the document, "credentials", the type and
    // the record, which is 4 containers: with nested(123) that makes 127 and is read, with
    // nested(124) it makes 128 and is not. Directly under the document the limit is nested(126).
    // For numbers, the version must fit 0 to 255 and be written as a plain integer. Elsewhere
    // 1e400 is refused because it overflows a double, while 1.5e-400 merely underflows and an
    // integer just past 64 bits is still read.
    return {
        {kFull, true},
        {"  \t\r\n" + kFull + " \n\t\r", true},
        // Escapes, surrogates and UTF-8.
        {with_credential(R"("value":"a\"b\\c\/d\b\f\n\r\t\u0041\u00e9\u4E2D\ud83d\uDD11\u0000",)"), true},
        {with_credential(R"("attributes":{"k\u00e9\n":"\"v\""},)"), true},
        {with_credential("\"description\":\"\xe4\xb8\xad \xf0\x9f\x94\x91 \x7f\","), true},
        {with_credential(R"("value":"\ud800",)"), false},
        {with_credential(R"("value":"\ud800\u0041",)"), false},
        {with_credential(R"("value":"\ud800\ud800",)"), false},
        {with_credential(R"("value":"\udc00",)"), false},
        {with_credential(R"("value":"\u12",)"), false},
        {with_credential(R"("value":"\x",)"), false},
        {with_credential(R"("value":"\U0041",)"), false},
        {with_credential("\"value\":\"\xff\","), false},
        {with_credential("\"value\":\"\xc0\x80\","), false},
        {with_credential("\"value\":\"\xed\xa0\x80\","), false},
        {with_credential("\"value\":\"\xe4\xb8\","), false},
        {with_credential("\"value\":\"\xf4\x90\x80\x80\","), false},
        {with_credential("\"value\":\"a\x01\","), false},
        {with_credential("\"value\":\"a\tb\","), false},
        {with_credential("\"v\xffx\":1,"), false},
        // Repeated keys: refused in records, the later entry in maps (left to the tree).
        {with_credential(R"("value":"a","value":"b",)"), false},
        {with_credential(R"("kind":null,"kind":null,)"), false},
        {with_credential(R"("attributes":{"a":"1","a":"2"},)"), false},
        {with_credential(R"("secrets":{"a":"1","a":"2"},)"), false},
        {R"({"version":1,"credentials":{"t":{"c":{"createdAt":"c","updatedAt":"u"}},"t":{}}})", false},
        {R"({"version":1,"version":1})", false},
        {with_credential(R"("extra":1,"extra":{"a":1,"a":2},)"), true},
        // Numbers.
        {R"({"version":0})", true},
        {R"({"version":255})", true},
        {R"({"version": 1 })", true},
        {R"({"version":256})", false},
        {R"({"version":01})", false},
        {R"({"version":1.0})", false},
        {R"({"version":1e0})", false},
        {R"({"version":-0})", false},
        {R"({"version":-1})", false},
        {R"({"version":"1"})", false},
        {R"({"version":99999999999999999999999})", false},
        {R"({"version":1,"x":1e400})", false},
        {R"({"version":1,"x":-1e400})", false},
        {R"({"version":1,"x":1.5e-400})", true},
        {R"({"version":1,"x":18446744073709551616})", true},
        {R"({"version":1,"x":-})", false},
        {R"({"version":1,"x":1.})", false},
        {R"({"version":1,"x":.5})", false},
        {R"({"version":1,"private_metadata":{"n":+1}})", false},
        // Depth: 127 containers in all, counted from the document's own object.
        {R"({"version":1,"private_metadata":{"ns":)" + nested(125) + "}}", true},
        {R"({"version":1,"private_metadata":{"ns":)" + nested(126) + "}}", false},
        {with_credential(R"("config":)" + nested(123) + ","), true},
        {with_credential(R"("config":)" + nested(124) + ","), false},
        {with_credential(R"("x":)" + nested(123) + ","), true},
        {with_credential(R"("x":)" + nested(124) + ","), false},
        {R"({"version":1,"x":)" + nested(126) + "}", true},
        {R"({"version":1,"x":)" + nested(127) + "}", false},
        // Members no record names, at every level.
        {R"({"version":1,"x":{"y":["z",true,null]},"types":{"t":{"description":"","createdAt":"c","updatedAt":"u","x":0}}})",
         true},
        {with_credential(R"("x":"y","http":{"x":1,"inject":{"x":[],"basic":{"x":{},"username":"u","password":"p"}},)"
                         R"("allowed_hosts":[],"proxy_only":false,"test":{"method":"m","url":"u","x":null}},)"),
         true},
        // Presence: null where it reads as absent, and where it is refused.
        {with_credential(
             R"("kind":null,"config":null,"secrets":null,"state":null,"generation":null,"http":null,"template":null,)"),
         true},
        {with_credential(R"("http":{"inject":null,"allowed_hosts":[],"proxy_only":false,"test":null},)"), true},
        {with_credential(R"("http":{"inject":{"headers":null,"query":null,"basic":null},"allowed_hosts":[],"proxy_only":false},)"),
         true},
        {with_credential(R"("value":null,)"), false},
        {with_credential(R"("description":null,)"), false},
        {with_credential(R"("attributes":null,)"), false},
        {with_credential(R"("http":{"allowed_hosts":null,"proxy_only":false},)"), false},
        {with_credential(R"("http":{"allowed_hosts":[],"proxy_only":null},)"), false},
        {with_credential(R"("http":{"allowed_hosts":[],"proxy_only":0},)"), false},
        {with_credential(R"("http":{"allowed_hosts":[null],"proxy_only":true},)"), false},
        {with_credential(R"("http":{"allowed_hosts":["a",],"proxy_only":true},)"), false},
        {with_credential(R"("http":{"allowed_hosts":[],"proxy_only":tru},)"), false},
        {with_credential(R"("http":{"allowed_hosts":[],"proxy_only":truex},)"), false},
        {with_credential(R"("http":{"allowed_hosts":[]},)"), false},
        {R"({"version":1,"types":null})", false},
        {R"({"version":1,"types":{"t":{"createdAt":"c","updatedAt":"u"}}})", false},
        {R"({"types":{}})", false},
        {with_credential(R"("kind":"Static",)"), false},
        {with_credential(R"("kind":"totp",)"), true},
        {with_credential(R"("attributes":{"a":1},)"), false},
        // The array form of records (left to the tree).
        {R"([1,{"t":["d","c","u"]}])", false},
        {with_credential(R"("http":[null,[],false],)"), false},
        // Structure.
        {"", false},
        {"   ", false},
        {"{}", false},
        {"\xEF\xBB\xBF{\"version\":1}", false},
        {"\f{\"version\":1}", false},
        {R"({"version":1,})", false},
        {R"({"version":1 "types":{}})", false},
        {R"({"version":1}x)", false},
        {R"({"version":1}{})", false},
        {R"({"version":1} /* */)", false},
        {R"({"version":1,"x":[1,}]})", false},
        {R"({"version":1,"x":"unterminated)", false},
        {R"({"version":1,"x":"a\)", false},
        {R"({version:1})", false},
        {R"({'version':1})", false},
        {"{\"version\":1,\"x\":nul}", false},
    };
}

TEST(DocumentReader, AgreesWithTheTreeReaderOnTrickyDocuments) {
    for (const Case& c : tricky_documents())
        expect_document_agrees(c.text, c.direct);
}

TEST(DocumentReader, AgreesWithTheTreeReaderOnEveryCutAndEveryDroppedByte) {
    for (std::size_t n = 0; n < kFull.size(); ++n) {
        // A proper prefix lacks at least the closing brace, so the direct reader must decline each
        // one, starting with the empty text at n = 0.
        expect_document_agrees(kFull.substr(0, n), false);
        std::string dropped = kFull;
        // Dropping a byte may leave valid JSON, as when "APIs" becomes "AIs", or may break it. No
        // single expectation fits, so expect_document_agrees can't be used and only the agreement
        // with the tree is checked.
        dropped.erase(n, 1);
        const auto tree = decode_vault_data_through_tree(dropped);
        const auto read = read_vault_document(dropped);
        if (read) {
            ASSERT_TRUE(tree.ok()) << dropped;
            EXPECT_EQ(document_text(*read), document_text(*tree)) << dropped;
        }
        const auto combined = decode_vault_data(dropped);
        ASSERT_EQ(combined.ok(), tree.ok()) << dropped;
        if (!tree.ok()) {
            EXPECT_EQ(combined.error().message, tree.error().message) << dropped;
        }
    }
}

TEST(DocumentReader, ReadsWhatTheWriterWrites) {
    // The names and texts hold a quote, a newline, a control character, a backslash, multi-byte
    // UTF-8 and a NUL, so the writer has to escape and the direct reader has to undo it without
    // help from the tree.
    VaultData data;
    data.types["t\"ype"] = TypeRecord{"d\n", "c", "u"};
    CredentialRecord record;
    record.kind = Kind::jwt;
    // The NUL is appended separately because a string built from a literal stops at the first NUL
    // inside it.
    record.value = base::SecretString(std::string("v\x01\\ \xe4\xb8\xad ") + '\0');
    record.attributes = {{"k", "v"}};
    record.created_at = record.updated_at = "2026-12-17T09:03:44.123Z";
    data.credentials["t\"ype"].emplace("n\u00e9", std::move(record));
    const base::SecretBuffer text = encode_vault_data(data);
    const auto read = read_vault_document(text.view());
    ASSERT_TRUE(read.has_value());
    // Encoding the result again must give the same bytes, which covers the fields without
    // comparing them one by one.
    EXPECT_EQ(encode_vault_data(*read).view(), text.view());
}

// The one-credential read against the whole read: it answers only documents the whole read
// accepts, and then with the same version, the same answer whether the type is there and the
// same record.
void expect_credential_agrees(const std::string& text, std::string_view type, std::string_view name) {
    // No answer is a permitted result: it means the caller has to use the whole read. The checks
    // below therefore apply only when there is an answer. That a plain document does get one is
    // asserted in the last of the one-credential tests.
    const auto one = read_vault_document_credential(text, type, name);
    if (!one)
        return;
    SCOPED_TRACE(::testing::Message() << "text: " << text << " asked: " << type << "/" << name);
    const auto whole = decode_vault_data(text);
    ASSERT_TRUE(whole.ok()) << "the one-credential read accepted what the whole read refuses";
    EXPECT_EQ(one->version, whole->version);
    // This is about the "types" map and not the credential buckets. In the texts from
    // with_credential, "t" holds a record but is not a known type.
    EXPECT_EQ(one->type_known, whole->types.contains(std::string(type)));
    // Stays null when either the type's bucket or the name in it is missing, as both mean that
    // there is no such record. Otherwise it points into the whole document, which lives to the end
    // of the function.
    const CredentialRecord* found = nullptr;
    if (auto bucket = whole->credentials.find(std::string(type)); bucket != whole->credentials.end())
        if (auto record = bucket->second.find(std::string(name)); record != bucket->second.end())
            found = &record->second;
    // This has to stop the function on a difference, since the next step dereferences the record
    // on both sides.
    ASSERT_EQ(one->record.has_value(), found != nullptr);
    if (found) {
        EXPECT_EQ(serialize_credential_record(*one->record).dump(), serialize_credential_record(*found).dump());
    }
}

// Every credential of the document, one that is not there, and a type that is not there.
void expect_credentials_agree(const std::string& text, const VaultData& source) {
    // The names come from the source data and not from the text. After damage some may be gone
    // from the text, which is fine, because the whole read of that same text decides what the
    // right answer is.
    for (const auto& [type, records] : source.credentials) {
        for (const auto& [name, record] : records)
            expect_credential_agrees(text, type, name);
        expect_credential_agrees(text, type, "absent");
    }
    expect_credential_agrees(text, "absent-type", "x");
}

// Draws all its choices from the generator passed in, so the same generator state gives the same
// document. Adding, removing or reordering a draw changes what follows it, including the damage
// applied later by the caller.
VaultData generated_document(std::mt19937& random) {
    // Gives 0 to n - 1. The plain remainder is used on the raw output of mt19937, which the
    // standard fixes, whereas the library's distributions may differ between implementations.
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    VaultData data;
    const int types = 1 + pick(3);
    for (int t = 0; t < types; ++t) {
        const std::string type = "type" + std::to_string(t);
        // About one type in four is left out of "types" but still gets a bucket below, which
        // produces credentials under an unknown type.
        if (pick(4) != 0)
            data.types[type] = TypeRecord{"d" + std::to_string(t), "c", "u"};
        // Indexing creates the bucket even when the count turns out to be 0, so empty buckets
        // occur as well.
        auto& bucket = data.credentials[type];
        const int count = pick(5);
        for (int c = 0; c < count; ++c) {
            CredentialRecord record;
            // Otherwise the kind keeps its default. The index runs from 0 to 6, so kAllKinds must
            // have at least seven entries.
            if (pick(2))
                record.kind = kAllKinds[pick(7)];
            record.value = base::SecretString("v" + std::to_string(random()));
            if (pick(3) == 0)
                record.secrets = std::map<std::string, base::SecretString>{{"a", base::SecretString("s")},
                                                                           {"b", base::SecretString("t\"u")}};
            if (pick(3) == 0)
                record.config = base::json::JsonBox(nlohmann::json::parse(R"({"x":[1,2,{"y":null}]})"));
            if (pick(3) == 0)
                record.generation = "g" + std::to_string(pick(100));
            // Optional parts are left unset in about two of three records, so a reader meets them
            // in many combinations of present and absent.
            if (pick(3) == 0) {
                HttpConfig http;
                http.allowed_hosts = {"a.example", "b.example"};
                http.proxy_only = pick(2) == 0;
                if (pick(2))
                    http.inject = InjectRule{TextMap{{"H", "{{value}}"}}, std::nullopt, BasicAuth{"u", "p"}};
                record.http = std::move(http);
            }
            if (pick(2))
                record.attributes = {{"env", "prod"}, {"k" + std::to_string(pick(3)), "v"}};
            // The second text needs a backslash and a newline escaped, so records with and without
            // escapes stand next to each other.
            record.description = pick(2) ? "plain" : "with \\ and \n";
            record.created_at = "2026-12-17T09:03:44.123Z";
            record.updated_at = "u";
            bucket.emplace("cred" + std::to_string(c), std::move(record));
        }
    }
    if (pick(3) == 0)
        data.private_metadata.emplace("remote", base::json::JsonBox(nlohmann::json::parse(R"({"n":1})")));
    return data;
}

TEST(DocumentReader, TheOneCredentialReadAnswersAsTheWholeRead) {
    for (const Case& c : tricky_documents())
        expect_credential_agrees(c.text, "t", "c");
    // The loop runs up to and including the full size, so its last round asks the undamaged
    // document.
    for (std::size_t n = 0; n <= kFull.size(); ++n) {
        expect_credential_agrees(kFull.substr(0, n), "api", "gh");
        std::string dropped = kFull;
        if (n < kFull.size())
            dropped.erase(n, 1);
        expect_credential_agrees(dropped, "api", "gh");
        // This bucket exists but has no records, which must give an answer without a record and
        // not be taken for an unknown bucket.
        expect_credential_agrees(dropped, "empty", "gh");
    }
    // The fixed seed makes each run repeat the same documents and damage, so a failure can be
    // reproduced.
    std::mt19937 random(20261229);
    // These are pieces that shift JSON structure or string state: separators, quotes, a lone
    // backslash, braces, a raw control byte, a byte that is never valid in UTF-8, and the six
    // characters of an escape.
    const std::string_view inserts[] = {",", "\"", "\\", "{", "}", " ", "\x01", "\xff", "1", "null", "\\u0041"};
    for (int round = 0; round < 400; ++round) {
        const VaultData data = generated_document(random);
        const std::string text(encode_vault_data(data).view());
        expect_credentials_agree(text, data);
        // Damage: a cut, a dropped byte, a changed byte, an inserted token, a member repeated.
        for (int damage = 0; damage < 12; ++damage) {
            std::string damaged = text;
            // An encoded document is never empty, as it has at least its braces, so the remainder
            // is defined and the position lies inside the text.
            const std::size_t at = random() % damaged.size();
            switch (damage % 5) {
                case 0:
                    damaged.resize(at);
                    break;
                case 1:
                    damaged.erase(at, 1);
                    break;
                case 2:
                    // Stays within ASCII and may pick the byte that was already there. Bytes above
                    // that range come in through the inserts.
                    damaged[at] = static_cast<char>(random() % 128);
                    break;
                case 3:
                    damaged.insert(at, inserts[random() % std::size(inserts)]);
                    break;
                default: {
                    // The first member of the credential records' object again, after itself.
                    const std::size_t open = damaged.find("\"credentials\":{\"");
                    if (open != std::string::npos) {
                        // The searched text is a 13-character quoted name, a colon, a brace and a
                        // quote, so offset 15 is the quote that opens the first type name.
                        const std::size_t key = open + 15;
                        const std::size_t end = damaged.find('"', key + 1);
                        // For a first type "type0" the object now begins with "type0":{},"type0":{
                        // and so holds the name twice, once with an empty bucket. Quotes do not
                        // occur in the generated type names, so the next quote does end the name.
                        damaged.insert(key, damaged.substr(key, end - key + 1) + ":{},");
                    }
                }
            }
            expect_credentials_agree(damaged, data);
        }
    }
}

TEST(DocumentReader, TheOneCredentialReadRefusesRepeatsAndLeavesEscapedNamesToTheWholeRead) {
    const std::string stamps(kStamps);
    const std::string record = "{" + stamps + "}";
    // The repeated "c" has "d" between its two entries, so comparing a name only with the one
    // before it would miss the repeat. The same holds for the bucket and the namespace below.
    const std::string repeated_name = R"({"version":1,"types":{},"credentials":{"t":{"c":)" + record + R"(,"d":)" +
                                      record + R"(,"c":)" + record + "}}}";
    const std::string repeated_type = R"({"version":1,"types":{"t":{"description":"","createdAt":"","updatedAt":""},)"
                                      R"("t":{"description":"","createdAt":"","updatedAt":""}},"credentials":{}})";
    const std::string repeated_bucket =
        R"({"version":1,"types":{},"credentials":{"t":{},"u":{},"t":{"c":)" + record + "}}}";
    const std::string repeated_namespace = R"({"version":1,"private_metadata":{"a":1,"b":2,"a":3}})";
    const std::string escaped_name = R"({"version":1,"types":{},"credentials":{"t":{"\u0063":)" + record + "}}}";
    // Asking for "d" matters as much as asking for "c": a repeat has to be noticed even when it
    // concerns a name that was not asked for, or the one-credential read would accept a document
    // that the direct whole read declines.
    for (const std::string& text : {repeated_name, repeated_type, repeated_bucket, repeated_namespace}) {
        EXPECT_FALSE(read_vault_document_credential(text, "t", "c")) << text;
        EXPECT_FALSE(read_vault_document_credential(text, "t", "d")) << text;
        EXPECT_FALSE(read_vault_document(text)) << text;
    }
    EXPECT_FALSE(read_vault_document_credential(escaped_name, "t", "c"));
    const auto whole = decode_vault_data(escaped_name);
    ASSERT_TRUE(whole.ok());
    EXPECT_TRUE(whole->credentials.at("t").contains("c"));
    const std::string plain = R"({"version":1,"types":{},"credentials":{"t":{"c":)" + record + "}}}";
    const auto one = read_vault_document_credential(plain, "t", "c");
    ASSERT_TRUE(one);
    // The record is found although "types" is empty, so the two parts of the answer do not depend
    // on each other.
    EXPECT_FALSE(one->type_known);
    EXPECT_TRUE(one->record);
}

void expect_file_agrees(const std::string& text, bool direct) {
    SCOPED_TRACE(::testing::Message() << "text: " << text);
    const auto tree = parse_encrypted_file_through_tree(text);
    const auto read = read_encrypted_file(text);
    // As with documents, the flag says whether the direct reader takes the text itself. The tree
    // reader remains the measure of what is valid.
    EXPECT_EQ(read.has_value(), direct);
    if (read) {
        ASSERT_TRUE(tree.ok()) << "the direct reader accepted what the tree refuses: " << tree.error().message;
        EXPECT_TRUE(*read == *tree);
    }
    // The ciphertext text left in place: the same record, `ct` viewed inside the text.
    std::string_view ct_text;
    auto apart = read_encrypted_file(text, &ct_text);
    EXPECT_EQ(apart.has_value(), read && text.find("\"" + read->ct + "\"") != std::string::npos);
    if (apart && read) {
        // The record's own field stays empty and the view carries the text. Putting the text back
        // afterwards lets one comparison cover the remaining fields as well.
        EXPECT_TRUE(apart->ct.empty());
        EXPECT_EQ(ct_text, read->ct);
        apart->ct = read->ct;
        EXPECT_TRUE(*apart == *read);
    }
    const auto combined = parse_encrypted_file(text);
    ASSERT_EQ(combined.ok(), tree.ok());
    if (!tree.ok()) {
        EXPECT_EQ(combined.error().message, tree.error().message);
    }
}

TEST(DocumentReader, AgreesWithTheTreeReaderOnOuterFiles) {
    EncryptedFile file;
    file.alg = "aes-256-gcm";
    file.iv = "AAAAAAAAAAAAAAAA";
    file.tag = "AAAAAAAAAAAAAAAAAAAAAA==";
    file.ct = "AAAA";
    // The file without a master key has to be encoded before the next step sets one, since both
    // texts come from the same object.
    const std::string bare = encode_encrypted_file(file);
    file.master_key = testing::valid_metadata(KeyProvider::software_key);
    const std::string with_key = encode_encrypted_file(file);
    // The cases below look for this text inside the encoded file, so it must match the form in
    // which the metadata is embedded there.
    const std::string metadata = write_master_key_metadata(*file.master_key);
    // Works on its own copy and changes only the first match. If the text isn't found, the check
    // names it and the replacement that follows throws, so a case can't quietly run unchanged.
    auto replace = [](std::string text, std::string_view from, std::string_view to) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    struct Case {
        std::string text;
        bool direct;
    };
    // Version 2 is read directly, as this reader checks that the number fits, not that it is
    // supported, while 256 does not fit. An unknown member may appear in the outer record, even
    // twice, but inside the master key metadata it makes the direct reader decline. The entry that
    // drops "ct" takes the comma before it too, so what remains is well-formed JSON that merely
    // lacks a member.
    const Case cases[] = {
        {bare, true},
        {with_key, true},
        {" " + with_key + "\n", true},
        {replace(bare, R"("ct":"AAAA")", R"("ct":"AAAA","master_key":null)"), true},
        {replace(bare, R"("ct":"AAAA")", R"("ct":"AAAA","x":[1,{"y":null}],"x":2)"), true},
        {replace(bare, R"("ct":"AAAA")", R"("ct":"AA\u0041A")"), true},
        {replace(bare, R"("v":1)", R"("v":2)"), true},
        {replace(bare, R"("v":1)", R"("v":256)"), false},
        {replace(bare, R"("v":1)", R"("v":"1")"), false},
        {replace(bare, R"("v":1)", R"("v":null)"), false},
        {replace(bare, R"("ct":"AAAA")", R"("ct":"AAAA","ct":"AAAA")"), false},
        {replace(bare, R"("ct":"AAAA")", R"("ct":null)"), false},
        {replace(bare, R"("ct":"AAAA")", "\"ct\":\"AA\xff\""), false},
        {replace(bare, R"(,"ct":"AAAA")", ""), false},
        {replace(with_key, metadata, replace(metadata, "{", R"({"unknown":1,)")), false},
        {replace(with_key, metadata, replace(metadata, "{", R"({"provider":"tpm2",)")), false},
        {replace(with_key, metadata, "[]"), false},
        {bare + "x", false},
        {"[1,\"aes-256-gcm\",\"\",\"\",\"\"]", false},
    };
    for (const Case& c : cases)
        expect_file_agrees(c.text, c.direct);
    // The longer text is used so that the cuts also fall inside the master key metadata.
    for (std::size_t n = 0; n < with_key.size(); ++n)
        expect_file_agrees(with_key.substr(0, n), false);
}

}  // namespace
}  // namespace ct::vault

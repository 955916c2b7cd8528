// The five setup tools through the router against the scripted helper, with the owner's
// dialogs answering from the test: what each shows, what it sends, what it answers, and that
// no typed secret or key-file text comes back in a result.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "ct-mcp/approval.hpp"
#include "ct-mcp/dialogs.hpp"
#include "ct-mcp/tools/protocols/tools.hpp"
#include "support/openssl_cli.hpp"
#include "support/staged_root.hpp"
#include "tool_bench.hpp"

namespace ct::mcp {
namespace {

namespace fs = std::filesystem;
using ct::test::answers;
using ct::test::Answered;
using ct::test::failure;
using ct::test::ready_then_answer;
using ct::test::result;
using ct::test::ToolBench;
using nlohmann::json;

// Default text for the secret dialog. It also seeds the list of forbidden texts, so a test that
// leaves both members alone already checks that this value never shows up in an answer.
constexpr std::string_view kSetupTyped = "typed-S3CRET-value";

// A bench whose secret dialog answers `typed` (nothing once it is empty) and records each
// label; the texts that must never come back are collected as the test goes.
struct SetupBench {
    // The prompt callback captures `this`, so the bench must stay where it was constructed for as
    // long as calls are made. `typed` is read when the dialog opens, not when the bench is built,
    // which lets a test change the answer between two calls.
    explicit SetupBench(ct::test::ScriptedAnswers scripted) : bench({ready_then_answer(std::move(scripted))}) {
        bench.handler->prompt = [this](std::string_view label) -> std::optional<ct::base::SecretString> {
            // Recorded before the cancel check, so a cancelled dialog still counts as shown.
            prompts.emplace_back(label);
            if (typed.empty())
                return std::nullopt;
            return ct::base::SecretString(typed);
        };
    }
    // The leak check runs once, at the end of the test, over every answer against every secret. A
    // secret added late is therefore still searched for in earlier answers. Don't put an empty
    // string in `secrets`: it is found in any text and would fail every answer.
    ~SetupBench() {
        for (const Answered& answered : answered_all)
            for (const std::string& secret : secrets)
                EXPECT_EQ(answered.text.find(secret), std::string::npos) << answered.text;
    }

    // Tests must call the tools through this wrapper rather than `bench.call`, because only
    // answers stored here reach the leak check in the destructor.
    Answered call(const std::string& name, const json& arguments) {
        Answered answered = bench.call(name, arguments.dump());
        answered_all.push_back(answered);
        return answered;
    }
    // The params of each request of `op` without the members the session adds.
    std::vector<json> sent(const std::string& op) { return bench.sent(op); }

    ToolBench bench;
    std::string typed{kSetupTyped};
    // Labels in the order the dialogs were opened. Tests use the count to prove that a refused
    // call stopped before asking for a secret.
    std::vector<std::string> prompts;
    std::vector<std::string> secrets{std::string(kSetupTyped)};
    std::vector<Answered> answered_all;
};

// The helper's reply to a save. The sentence shown to the user takes its type and name from this
// reply, and `replaced` switches its first word from "Saved" to "Replaced".
json saved_setup(const std::string& type, const std::string& name, bool replaced = false) {
    return result({{"type", type}, {"name", name}, {"typeCreated", false}, {"replaced", replaced}});
}

// Returns the path as a string because it goes into the JSON arguments and is expected again,
// unchanged, in the advice to delete the original file.
std::string write_key(const fs::path& dir, const std::string& file, const std::string& text) {
    const fs::path path = dir / file;
    ct::test::write_bytes(path, text);
    return path.string();
}

TEST(SetupTools, JwtKeyFromDialogOrFile) {
    ct::test::TempDir dir("ct-jwt");
    const std::string pem = ct::test::openssl_genpkey({"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
    const std::string key = write_key(dir.path(), "key.p8", pem);
    // Replies are used up in call order, so adding or moving a call shifts all later ones. The
    // seven `exists` replies belong to: HS256, lower-case hs256, first ES256, ES256 without
    // overwrite, cancelled HS256, empty type, final ES256. The fourth and seventh are true, giving
    // the refusal and the replacement.
    SetupBench t(answers({{"exists", {result(false), result(false), result(false), result(true), result(false),
                                      result(false), result(true)}},
                          {"setupProtocol", {saved_setup("jwt", "n"), saved_setup("jwt", "n"), saved_setup("", "n"), saved_setup("jwt", "n", true)}}}));
    t.secrets.push_back(pem);
    const json base = {{"purpose", "sign builds"}, {"name", "n"}};

    json hs = base;
    hs["algorithm"] = "HS256";
    // The path does not exist, so the successful save and the empty dialog list below show that
    // HS256 takes its key from the secret dialog and ignores `key_file`.
    hs["key_file"] = "/nonexistent/never-read";
    const Answered typed = t.call("credential_setup_jwt", hs);
    EXPECT_FALSE(typed.is_error) << typed.text;
    EXPECT_EQ(typed.text, "Saved JWT template \"jwt/n\".");
    EXPECT_EQ(t.prompts, (std::vector<std::string>{"Enter the JWT signing key (HS256):\n\nCredential: jwt/n"}));
    EXPECT_TRUE(t.bench.dialogs.empty());

    json lower = base;
    // Algorithm names are case-sensitive: only the exact "HS256" led to the secret dialog above,
    // while "hs256" is handled like the algorithms that need a key file. This refusal also carries
    // no "Error: " prefix, unlike most others.
    lower["algorithm"] = "hs256";
    const Answered needs_file = t.call("credential_setup_jwt", lower);
    EXPECT_TRUE(needs_file.is_error);
    EXPECT_EQ(needs_file.text, "hs256 requires key_file (private key file).");

    json es = base;
    es["algorithm"] = "ES256";
    es["key_file"] = key;
    es["overwrite"] = true;  // nothing there to replace
    const Answered from_file = t.call("credential_setup_jwt", es);
    EXPECT_FALSE(from_file.is_error) << from_file.text;
    EXPECT_EQ(from_file.text, "Saved JWT template \"jwt/n\". Consider deleting the original private key file " + key + ".");
    ASSERT_EQ(t.bench.dialogs.size(), 1u);
    // A recorded dialog is its text, a bar, then the label of the confirming button.
    EXPECT_NE(t.bench.dialogs[0].find("\n\nSave as credential: jwt/n|Allow import"), std::string::npos);

    json exists = es;
    exists.erase("overwrite");
    EXPECT_EQ(t.call("credential_setup_jwt", exists).text,
              "Error: Credential \"jwt/n\" already exists. To replace it, set overwrite=true (the user will be asked to confirm).");

    // An empty `typed` makes the dialog return nothing, as if the user had cancelled. The call is
    // an error and sends no save, which is why only four saves are counted at the end.
    t.typed.clear();
    const Answered cancelled = t.call("credential_setup_jwt", hs);
    EXPECT_TRUE(cancelled.is_error);
    EXPECT_EQ(cancelled.text, "Input cancelled by the user; nothing was saved_setup.");

    // An empty type is not the same as a missing one. Without a `type` member the tool sends
    // "jwt", but an explicit "" is passed on as it stands, as `setups[2]` confirms.
    json empty_type = es;
    empty_type["type"] = "";
    t.call("credential_setup_jwt", empty_type);
    es["overwrite"] = true;
    EXPECT_EQ(t.call("credential_setup_jwt", es).text,
              "Replaced JWT template \"jwt/n\". Consider deleting the original private key file " + key + ".");

    // One dialog each for the first ES256 import, the empty type and the replacement. Replacing an
    // existing credential therefore adds no second confirmation.
    EXPECT_EQ(t.bench.dialogs.size(), 3u);  // none before the refusal of an existing credential
    EXPECT_EQ(t.prompts.size(), 2u);
    const auto setups = t.sent("setupProtocol");
    ASSERT_EQ(setups.size(), 4u);
    EXPECT_EQ(setups[0]["secrets"], json({{"key", std::string(kSetupTyped)}}));
    // The complete save request for the first ES256 call. Optional settings the caller left out
    // are sent as null instead of being dropped. `overwrite` is false although the call asked for
    // true, because `exists` had answered false; in `setups[3]` it had answered true, so the flag
    // goes through.
    json expected = {{"kind", "jwt"}, {"type", "jwt"}, {"name", "n"}, {"purpose", "sign builds"},
                     {"config", {{"algorithm", "ES256"}, {"issuer", nullptr}, {"subject", nullptr}, {"audience", nullptr},
                                 {"key_id", nullptr}, {"lifetime_seconds", nullptr}, {"claims", nullptr}, {"header", nullptr}}},
                     {"secrets", {{"key", pem}}}, {"description", nullptr}, {"type_description", "JWT signing"},
                     {"overwrite", false}};
    EXPECT_EQ(setups[1], expected);
    EXPECT_EQ(setups[2]["type"], "");
    EXPECT_EQ(setups[3]["overwrite"], true);
    EXPECT_EQ(t.sent("exists")[0], json::parse(R"({"name":"n","purpose":"sign builds","type":"jwt"})"));
}

TEST(SetupTools, TotpSavesThePastedTextAndShowsTheCode) {
    const std::string link = "otpauth://totp/ACME:alice?secret=GEZDGNBVGY3TQOJQ&digits=8";
    // The code is a string, so its leading zero must survive into the answer. The second `totp`
    // reply fails after the save has already succeeded.
    SetupBench t(answers({{"exists", {result(false), result(false)}},
                          {"setupProtocol", {saved_setup("totp", "n"), saved_setup("totp", "n")}},
                          {"totp", {result({{"code", "012345"}, {"remaining_seconds", 17}, {"account", "x"}}),
                                    failure("vault locked")}}}));
    // The spaces around the link must reach the helper untouched, as the comparison with `t.typed`
    // shows. The forbidden text is the link without them, so an answer that quoted a trimmed copy
    // would be caught too.
    t.typed = "  " + link + " ";
    t.secrets = {link};
    const json args = {{"purpose", "2fa"}, {"name", "n"}, {"digits", 8}};
    const Answered saved_text = t.call("credential_setup_totp", args);
    EXPECT_FALSE(saved_text.is_error);
    EXPECT_EQ(saved_text.text, "Saved TOTP \"totp/n\". Current code 012345 (refreshes in 17 s); compare it with your "
                               "authenticator app to confirm.");
    EXPECT_EQ(t.prompts[0], "Paste the two-factor key (Base32) or otpauth:// link:\n\nCredential: totp/n");
    const Answered failed_code = t.call("credential_setup_totp", args);
    // Unlike the AWS and key-file setups, which report a failed check as a warning on a successful
    // answer, a failed code here makes the whole call an error. The save was still sent, hence two
    // saves below.
    EXPECT_TRUE(failed_code.is_error);
    EXPECT_EQ(failed_code.text, "Error: vault locked");
    const auto setups = t.sent("setupProtocol");
    ASSERT_EQ(setups.size(), 2u);
    EXPECT_EQ(setups[0]["secrets"], json({{"secret", t.typed}}));
    EXPECT_EQ(setups[0]["config"],
              json::parse(R"({"account":null,"algorithm":null,"digits":8,"issuer":null,"period":null})"));
    EXPECT_EQ(setups[0]["type_description"], "Two-factor authentication (TOTP)");
    EXPECT_EQ(t.sent("totp")[0], json::parse(R"({"name":"n","purpose":"2fa","type":"totp"})"));
}

TEST(SetupTools, AwsChecksItsValuesBeforeTheDialogAndNeverShowsTheTemporaryKeys) {
    // The single `list` reply serves the one call that names an MFA credential: it resolves "mfa"
    // to type "otp", which then appears in the saved configuration. The three `aws` replies are
    // the check after each save: a failure, working temporary keys, and a denied approval.
    SetupBench t(answers(
        {{"exists", std::vector<json>(7, result(false))},
         {"list", {result(json::array({{{"type", "otp"}, {"name", "mfa"}, {"kind", "totp"}}}))}},
         {"setupProtocol", {saved_setup("aws", "n"), saved_setup("aws", "n"), saved_setup("aws", "n")}},
         {"aws",
          {failure("STS said no"),
           result({{"access_key_id", "ASIATEMP"}, {"secret_access_key", "TEMPSECRET"}, {"session_token", "TEMPTOKEN"},
                   {"expiration", "2026-12-18T11:00:00Z"}}),
           result({{"status", "approval_denied"}, {"approval_id", "A1"}})}}}));
    // The temporary access key id is listed with the secret parts, so a successful check may show
    // the expiry time but none of the three values.
    t.secrets.insert(t.secrets.end(), {"TEMPSECRET", "TEMPTOKEN", "ASIATEMP", "given-secret"});
    const json base = {{"purpose", "deploy"}, {"name", "n"}, {"access_key_id", "AKIAABCDEFGHIJKL"}};
    // An empty region is refused like a malformed one; it does not count as left out.
    for (const char* region : {"US-EAST-1", ""}) {
        json bad = base;
        bad["region"] = region;
        EXPECT_EQ(t.call("credential_setup_aws", bad).text, "Error: region has an invalid format");
    }
    // The prefix is right but the value is only seven characters long, so the length is checked as
    // well.
    json short_key = base;
    short_key["access_key_id"] = "AKIA123";
    EXPECT_EQ(t.call("credential_setup_aws", short_key).text,
              "Error: access_key_id (must be a long-term key starting with AKIA) has an invalid format");
    // Still no dialog after three refused calls: the user is not asked for a secret that would
    // then be thrown away.
    EXPECT_TRUE(t.prompts.empty());

    json eu = base;
    eu["region"] = "eu-central-2";
    // An empty secret counts as not given, so the dialog opens for it.
    eu["secret_access_key"] = "";
    eu["mfa_totp_name"] = "mfa";
    const Answered warned = t.call("credential_setup_aws", eu);
    EXPECT_FALSE(warned.is_error);
    // The credential is already stored when the check fails, so the answer is a success with a
    // warning that quotes the helper's message.
    EXPECT_EQ(warned.text, "Saved AWS credential \"aws/n\"; \u26A0\uFE0F saved_setup, but getting temporary credentials failed: "
                           "STS said no.");
    ASSERT_EQ(t.prompts.size(), 1u);
    EXPECT_EQ(t.prompts[0], "Enter the AWS secret access key:\n\nCredential: aws/n\nAccess key ID: AKIAABCDEFGHIJKL\n\n"
                            "It is only used to sign requests to sts.eu-central-2.amazonaws.com.");
    // This call names no MFA credential, so `mfa_totp` is null in its save. The region moves the
    // host shown in the dialog to the `.com.cn` domain.
    json cn = base;
    cn["region"] = "cn-north-1";
    EXPECT_EQ(t.call("credential_setup_aws", cn).text,
              "Saved AWS credential \"aws/n\"; verified that temporary credentials can be obtained (valid until "
              "2026-12-18T11:00:00Z).");
    EXPECT_NE(t.prompts.back().find("sts.cn-north-1.amazonaws.com.cn."), std::string::npos);
    json given = base;
    given["secret_access_key"] = "given-secret";
    // The secret comes in the arguments, so no dialog opens and the prompt count stays at two. A
    // denied approval arrives as an ordinary result with a `status`, and has to be recognised as a
    // failed check instead of being read as keys.
    const Answered pending = t.call("credential_setup_aws", given);
    EXPECT_FALSE(pending.is_error);
    EXPECT_NE(pending.text.find("failed: [CORSANTH_APPROVAL_RESULT]{"), std::string::npos) << pending.text;
    EXPECT_EQ(t.prompts.size(), 2u);

    const auto setups = t.sent("setupProtocol");
    ASSERT_EQ(setups.size(), 3u);
    EXPECT_EQ(setups[0]["config"],
              json::parse(R"({"access_key_id":"AKIAABCDEFGHIJKL","duration_seconds":null,"external_id":null,
                  "mfa_serial":null,"mfa_totp":{"name":"mfa","type":"otp"},"region":"eu-central-2","role_arn":null,
                  "role_session_name":null})"));
    EXPECT_EQ(setups[0]["secrets"], json({{"secret_access_key", std::string(kSetupTyped)}}));
    EXPECT_EQ(setups[2]["secrets"], json({{"secret_access_key", "given-secret"}}));
    EXPECT_EQ(setups[1]["config"]["mfa_totp"], nullptr);
    EXPECT_EQ(setups[1]["type_description"], "AWS");
    // `force` is set so that the check asks for new credentials, and only name, purpose and type
    // go with it.
    EXPECT_EQ(t.sent("aws")[0], json::parse(R"({"force":true,"name":"n","purpose":"deploy","type":"aws"})"));
}

TEST(SetupTools, KeyFileSetupsVerifyWithAFreshToken) {
    ct::test::TempDir dir("ct-app");
    const std::string pem = ct::test::openssl_genpkey({"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
    const std::string app_key = write_key(dir.path(), "app.pem", pem);
    const json sa = {{"type", "service_account"}, {"client_email", "sa@p.iam.gserviceaccount.com"}, {"private_key", pem}};
    // The file holds exactly `sa.dump()`, which allows the saved `key_json` to be compared byte
    // for byte later.
    const std::string sa_key = write_key(dir.path(), "sa.json", sa.dump());
    const json denied = {{"status", "approval_denied"}, {"approval_id", "A2"}};
    // The first three saves and tokens belong to the GitHub App calls, the last three to the
    // Google ones. The final token reply has no `access_token` and a numeric `account`, which
    // makes it malformed.
    SetupBench t(answers(
        {{"exists", std::vector<json>(6, result(false))},
         {"setupProtocol", {saved_setup(" GitHub_App ", "Bot"), saved_setup("github_app", "b"), saved_setup("github_app", "b"),
                            saved_setup("google_service_account", "g"), saved_setup("google_service_account", "g"),
                            saved_setup("google_service_account", "g")}},
         {"accessToken",
          {failure("App not installed"), result({{"access_token", "ghs_fresh"}}), result(denied),
           result({{"access_token", "ya29.fresh"}, {"account", "sa@p.iam.gserviceaccount.com"}}),
           result({{"access_token", "ya29.fresh"}}), result({{"account", 5}})}}}));
    // Both forms of the key are needed: inside the JSON text its line breaks are escaped, so a
    // search for the plain PEM would not find it there.
    t.secrets.insert(t.secrets.end(), {pem, sa.dump(), "ghs_fresh", "ya29.fresh"});

    const Answered warned = t.call("credential_setup_github_app", {{"purpose", "bot"}, {"type", " GitHub_App "}, {"name", "Bot"},
                                                                   {"app_id", "123"}, {"private_key_file", app_key}});
    EXPECT_FALSE(warned.is_error);
    EXPECT_EQ(warned.text, "Saved GitHub App \" GitHub_App /Bot\"; \u26A0\uFE0F saved_setup, but getting a token failed: App "
                           "not installed. Consider deleting the original private key file " + app_key + ".");
    ASSERT_EQ(t.bench.dialogs.size(), 1u);
    // The dialog shows the trimmed, lower-case "github_app/bot", while the helper receives "
    // GitHub_App " and "Bot" exactly as given.
    EXPECT_TRUE(t.bench.dialogs[0].ends_with("\n\nSave as credential: github_app/bot|Allow import")) << t.bench.dialogs[0];
    const json ghe = {{"purpose", "bot"}, {"name", "b"}, {"app_id", "123"}, {"private_key_file", app_key},
                      {"installation_id", "42"}, {"api_base_url", "https://ghe.example/api/v3"}};
    EXPECT_EQ(t.call("credential_setup_github_app", ghe).text,
              "Saved GitHub App \"github_app/b\"; verified that an installation token can be obtained. Consider deleting "
              "the original private key file " + app_key + ".");
    // A custom API host gets its own line, so the user sees where the key will be used before
    // allowing the import.
    EXPECT_TRUE(t.bench.dialogs[1].ends_with(
        "Save as credential: github_app/b\n\nTokens for this App will be requested from: ghe.example|Allow import"))
        << t.bench.dialogs[1];
    json public_api = ghe;
    // With the public GitHub address the host line is left out; `ends_with` proves that the text
    // stops right after the credential name.
    public_api["api_base_url"] = "https://api.github.com";
    const Answered approval = t.call("credential_setup_github_app", public_api);
    EXPECT_FALSE(approval.is_error);
    EXPECT_NE(approval.text.find("getting a token failed: [CORSANTH_APPROVAL_RESULT]{"), std::string::npos) << approval.text;
    EXPECT_TRUE(t.bench.dialogs[2].ends_with("Save as credential: github_app/b|Allow import")) << t.bench.dialogs[2];

    const json gsa = {{"purpose", "gcp"}, {"name", "g"}, {"key_file", sa_key}};
    EXPECT_EQ(t.call("credential_setup_google_service_account", gsa).text,
              "Saved Google service account \"google_service_account/g\"; verified that a token can be obtained "
              "(sa@p.iam.gserviceaccount.com). Consider deleting the original key file " + sa_key + ".");
    // The fifth reply has a token but no `account`. The check still passes, and the brackets are
    // simply left empty.
    EXPECT_NE(t.call("credential_setup_google_service_account", gsa).text.find("verified that a token can be obtained ()."),
              std::string::npos);
    EXPECT_NE(t.call("credential_setup_google_service_account", gsa).text.find("getting a token failed: malformed response: "),
              std::string::npos);

    const auto setups = t.sent("setupProtocol");
    ASSERT_EQ(setups.size(), 6u);
    EXPECT_EQ(setups[0]["type"], " GitHub_App ");
    EXPECT_EQ(setups[0]["name"], "Bot");
    EXPECT_EQ(setups[0]["config"], json::parse(R"({"api_base_url":null,"app_id":"123","installation_id":null})"));
    EXPECT_EQ(setups[0]["secrets"], json({{"private_key", pem}}));
    EXPECT_EQ(setups[0]["kind"], "github_app");
    EXPECT_EQ(setups[1]["config"]["installation_id"], "42");
    EXPECT_EQ(setups[3]["config"], json::parse(R"({"scopes":null,"subject":null})"));
    EXPECT_EQ(setups[3]["secrets"], json({{"key_json", sa.dump()}}));
    EXPECT_EQ(setups[3]["type_description"], "Google service account");
    EXPECT_EQ(t.sent("accessToken")[0], json::parse(R"({"force":true,"name":"Bot","purpose":"bot","type":" GitHub_App "})"));
    EXPECT_EQ(t.sent("exists")[0], json::parse(R"({"name":"Bot","purpose":"bot","type":" GitHub_App "})"));
}

TEST(SetupTools, DeclinedImportSendsNoSave) {
    ct::test::TempDir dir("ct-decl");
    const std::string key = write_key(dir.path(), "k.json", "{}");
    SetupBench t(answers({{"exists", {result(false)}}}));
    // The owner refuses the import dialog. No save reply is scripted, and the empty list at the
    // end confirms that none was requested.
    t.bench.confirm = false;
    EXPECT_EQ(t.call("credential_setup_google_service_account", {{"purpose", "gcp"}, {"name", "g"}, {"key_file", key}}).text,
              "Error: The user declined the file import.");
    EXPECT_TRUE(t.sent("setupProtocol").empty());
}

TEST(SetupTools, SummaryAndPatternHelpers) {
    ct::i18n::set_language("en");
    // The summary has no closing full stop, because the tools append their own ending, such as ";
    // verified that ..." or a plain ".".
    EXPECT_EQ(setup_summary(ct::test::parsed(R"({"type":"oauth2","name":"gh","typeCreated":true,"replaced":false})"),
                            "OAuth 配置", "OAuth configuration"),
              "Credential type \"oauth2\" did not exist and was created; Saved OAuth configuration \"oauth2/gh\"");
    // Members of the wrong type count as absent: the number 5 and the missing name both become
    // empty text, leaving "/", and the string "true" is not the boolean, so the word stays
    // "Saved".
    EXPECT_EQ(setup_summary(ct::test::parsed(R"({"type":5,"replaced":"true"})"), "TOTP", "TOTP"), "Saved TOTP \"/\"");
    ct::i18n::set_language("zh");
    EXPECT_EQ(setup_summary(ct::test::parsed(R"({"type":"t","name":"n","typeCreated":true,"replaced":true})"), "JWT 模板",
                            "JWT template"),
              "凭证类型 \"t\" 不存在，已先创建；已替换 JWT 模板 \"t/n\"");
    // The language is set apart from the call and stays in force, so it goes back to English
    // before anything else compares messages.
    ct::i18n::set_language("en");
    // "us-gov-west-1" matches as "us", "-gov", "-west", "-1". `\p{Nd}` accepts a decimal digit of
    // any script, hence the Arabic-Indic three among the good values, but exactly one digit, so
    // "us-east-12" fails. In RE2 `$` matches only at the very end of the text here, so a trailing
    // newline fails too.
    const re2::RE2 region(R"(^[a-z]{2}(-gov)?-[a-z]+-\p{Nd}$)");
    for (const char* good : {"us-gov-west-1", "eu-central-2", "ap-south-\u0663"})
        EXPECT_TRUE(validate_pattern(good, region, "region").ok()) << good;
    for (const char* bad : {"US-EAST-1", "", "us-east-1\n", "us-east-12"})
        EXPECT_FALSE(validate_pattern(bad, region, "region").ok()) << bad;
    EXPECT_EQ(sts_host("us-east-1"), "sts.us-east-1.amazonaws.com");
    EXPECT_EQ(sts_host("cn-northwest-1"), "sts.cn-northwest-1.amazonaws.com.cn");
}

TEST(SetupTools, PromptSecretGivesNothingForAnEmptyOrFailedEntry) {
    boost::asio::io_context io;
    const std::string label = "Enter:";
    // Echoes the label plus "x", so the expected "Enter:x" proves both that the label reaches the
    // dialog unchanged and that its answer comes back whole.
    const SecretDialog typed = [](std::string_view shown) { return std::optional<ct::base::SecretString>(std::string(shown) + "x"); };
    const SecretDialog empty = [](std::string_view) { return std::optional<ct::base::SecretString>(""); };
    // The return type must be spelled out: a body that only throws would be deduced as void and
    // would not fit `SecretDialog`.
    const SecretDialog throws = [](std::string_view) -> std::optional<ct::base::SecretString> {
        throw std::runtime_error("no display");
    };
    const auto got = ct::test::run_on(io, prompt_secret(label, typed));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->view(), "Enter:x");
    // An empty entry and a dialog that throws both end like a cancelled one, with no value. The
    // exception does not leave `prompt_secret`, so callers have just one case to handle.
    EXPECT_FALSE(ct::test::run_on(io, prompt_secret(label, empty)));
    EXPECT_FALSE(ct::test::run_on(io, prompt_secret(label, throws)));
}

}  // namespace
}  // namespace ct::mcp

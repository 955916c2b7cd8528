/*
 * Checks the words of a vault command and hands it to one handler, which works on the vault and
 * prints the result. The check has to come first, because the handlers index their words without
 * testing the count; run_vault_command therefore runs it itself. Except for audit, a handler wraps
 * its operation in audited_vault_op together with the members for the audit line, and returns on
 * failure before any success text. Output is collected in one string and written with a single
 * console.out call. Text read from the vault goes through OutputText for the terminal, except in
 * get, which prints values as they are stored.
 */
#include "ct-cli/vault_commands.hpp"

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "ct-base/utf.hpp"
#include "ct-base/whole_number.hpp"
#include "ct-cli/audit_record.hpp"
#include "ct-core/credential_write.hpp"
#include "ct-i18n/language.hpp"
#include "ct-vault/audit_log.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/names.hpp"
#include "ct-vault/text.hpp"

namespace ct::cli {

using base::Error;
using base::json::Json;
using base::json::JsonBox;
using i18n::pick_text;
using vault::fill;

namespace {

Error usage(std::string_view zh, std::string_view en) { return Error::invalid(pick_text(zh, en)); }

// The type is checked first, so when both words are bad the message is about the type.
base::Status check_type_and_name(std::string_view type, std::string_view name) {
    CT_TRY(vault::validate_type_name(type));
    CT_TRY(vault::validate_credential_name(name));
    return {};
}

// Two-space indentation; the text may hold secrets, so it stays in wiped storage.
base::SecretString pretty(const Json& value) {
    const auto text = value.dump(2, ' ', false, Json::error_handler_t::replace);
    return base::SecretString(std::string_view(text.data(), text.size()));
}

// Serves both JSON shapes of get: the "secrets" member of a credential whose kind is not static_,
// and the "fields" member of one that holds several secrets.
Json secret_fields(const std::map<std::string, base::SecretString>& secrets) {
    Json fields = Json::object();
    for (const auto& [name, value] : secrets)
        fields[base::json::String(name.data(), name.size())] = value.view();
    return fields;
}

base::Status types_command(vault::Vault& vault, const JsonBox& client, Console& console) {
    CT_ASSIGN_OR_RETURN(const auto types, audited_vault_op(vault, "listTypes", {}, client, [&] {
                            return base::Result<std::vector<vault::TypeSummary>>(vault::list_types(vault));
                        }));
    if (types.empty()) {
        console.out(pick_text("（暂无凭证类型）", "(no credential types)") + "\n");
        return {};
    }
    const OutputText field(console);
    std::string text;
    // One line per type with tabs between the columns, such as db, 3 and the description for a
    // type with three credentials; in Chinese the count carries a measure word. The tabs and line
    // feeds are added outside field, which is given the stored texts alone.
    for (const vault::TypeSummary& type : types) {
        const std::string count = std::to_string(type.count);
        text += field(type.name) + "\t" + pick_text(count + " 个", count) + "\t" + field(type.description) + "\n";
    }
    console.out(text);
    return {};
}

base::Status list_command(const std::vector<std::string>& rest, vault::Vault& vault, const JsonBox& client,
                          Console& console) {
    // Views the word in rest, which outlives the operation below. Left empty it asks for the
    // credentials of all types, and the audit line then carries "type": null instead of leaving
    // the member out.
    std::optional<std::string_view> type;
    JsonBox further(Json::object());
    if (rest.empty()) {
        (*further)["type"] = nullptr;
    } else {
        type = rest.front();
        further = type_member(rest.front());
    }
    CT_ASSIGN_OR_RETURN(const auto credentials, audited_vault_op(vault, "list", std::move(further), client, [&] {
                            return vault::list_credentials(vault, type);
                        }));
    if (credentials.empty()) {
        console.out(pick_text("（暂无凭证）", "(no credentials)") + "\n");
        return {};
    }
    const OutputText field(console);
    std::string text;
    for (const vault::CredentialSummary& credential : credentials) {
        text += field(credential.type) + "/" + field(credential.name);
        if (credential.kind != vault::Kind::static_)
            text += " [" + std::string(vault::kind_name(credential.kind)) + "]";
        text += '\t';  // piece by piece: GCC 12 at -O3 reports a false -Wrestrict for `"\t" + string`
        text += field(credential.description);
        if (!credential.attributes.empty()) {
            // The pairs are joined before sorting, so the order is that of the bytes of the joined
            // text and not of the keys: '-' is 0x2D and comes before '=', 0x3D.
            std::vector<std::string> pairs;
            for (const auto& [key, value] : credential.attributes)
                pairs.push_back(key + "=" + value);
            std::sort(pairs.begin(), pairs.end());  // whole texts: "a-b=2" before "a=1"
            text += "\t";
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                if (i != 0)
                    text += ' ';
                // Applied after the sort, so what field changes for the terminal has no influence
                // on the order.
                text += field(pairs[i]);
            }
        }
        text += "\n";
    }
    console.out(text);
    return {};
}

// Prints secrets by design: the elevated owner asked for them. Never escaped, never audited.
base::Status get_command(const std::vector<std::string>& rest, vault::Vault& vault, const JsonBox& client,
                         Console& console, std::optional<vault::UnlockedCredential> unlocked) {
    CT_ASSIGN_OR_RETURN(const vault::FoundCredential found,
                        audited_vault_op(vault, "get", type_and_name_members(rest[0], rest[1]), client, [&] {
                            // The unlocked credential is moved out when this lambda runs, so the
                            // operation must not be called a second time with the same capture.
                            return vault::get_unlocked_credential(vault, rest[0], rest[1], std::move(unlocked));
                        }));
    const vault::CredentialRecord& record = found.record;
    // A record without a kind falls through to the plain output below, just like a static_ one.
    if (record.kind && *record.kind != vault::Kind::static_) {
        Json shown = Json::object();
        // A missing config or missing secrets show as null, so the object has the same three
        // members for these kinds.
        shown["config"] = record.config ? record.config->get() : Json(nullptr);
        shown["kind"] = vault::kind_name(*record.kind);
        shown["secrets"] = record.secrets ? secret_fields(*record.secrets) : Json(nullptr);
        base::SecretString text = pretty(shown);
        // The JSON form ends in a line feed wherever it goes; the plain form below gets one on a
        // console only.
        text.append("\n");
        console.out(text.view());
        return {};
    }
    base::SecretString text;
    // A non-empty value wins over the secrets. Without one, a single secret prints bare, without
    // its name, while two or more print as a JSON object under "fields" so the names are kept.
    // With neither, the text stays empty and the command still succeeds.
    if (!record.value.empty()) {
        text = record.value;
    } else if (record.secrets && record.secrets->size() == 1) {
        text = record.secrets->begin()->second;
    } else if (record.secrets && record.secrets->size() > 1) {
        Json shown = Json::object();
        shown["fields"] = secret_fields(*record.secrets);
        text = pretty(shown);
    }
    // A pipe or a file receives the text without an added line feed, so a script reading "abc"
    // gets three bytes and need not strip anything.
    if (console.stdout_is_console())
        text.append("\n");
    console.out(text.view());
    return {};
}

base::Status set_command(const std::vector<std::string>& rest, vault::Vault& vault, const JsonBox& client,
                         Console& console) {
    CT_ASSIGN_OR_RETURN(const SetOptions options, parse_set_options(rest));
    // Both positions exist: check_vault_command_words has already refused any other count than
    // two.
    const std::string& type = options.positionals[0];
    const std::string& name = options.positionals[1];
    // Asked before the value is read, so that nobody types a secret twice just to be refused. The
    // credential may still appear between this check and the store, which is why overwrite is
    // passed on with the update as well. This refusal returns before audited_vault_op is reached.
    if (!options.overwrite) {
        // A failing check is left to the store, which makes the final decision.
        auto exists = vault::credential_exists(vault, type, name);
        if (exists.ok() && *exists)
            return Error::exists(fill(pick_text("凭证 {}/{} 已存在，如需替换请加 --overwrite",
                                                "Credential {}/{} already exists; add --overwrite to replace it"),
                                      {type, name}));
    }
    CT_ASSIGN_OR_RETURN(const base::SecretString value, read_credential_value(console, type + "/" + name));
    // Also the way out for piped input that is not UTF-8 or consists of line ends alone, since
    // read_credential_value returns both as an empty value.
    if (value.empty())
        return Error::invalid(pick_text("值不能为空", "Value must not be empty"));
    // The limit counts UTF-16 units, not bytes or characters. A character above U+FFFF takes two,
    // so 32768 of them make exactly 65536 and still pass.
    if (base::utf16_length(value.view()) > kMaxValueUnits)
        return Error::invalid(pick_text("值过长", "Value is too long"));
    core::CredentialUpdate update;
    update.type = type;
    update.name = name;
    update.value = value;
    // The descriptions stay optional, which keeps an option that was not given apart from one
    // given with an empty text.
    update.description = options.description;
    update.type_description = options.type_description;
    update.attributes = options.attributes;
    update.overwrite = options.overwrite;
    CT_ASSIGN_OR_RETURN(const core::SetResult stored,
                        audited_vault_op(vault, "set", type_and_name_members(type, name), client,
                                         [&] { return core::store_credential(vault, update); }));
    std::string text;
    // The store may create the type on the way; that line is printed ahead of the one for the
    // credential.
    if (stored.type_created)
        text += pick_text("凭证类型 \"" + type + "\" 不存在，已先创建",
                          "Credential type \"" + type + "\" did not exist and was created") +
                "\n";
    text += fill(stored.replaced ? pick_text("已覆盖 {}/{}", "Overwrote {}/{}") : pick_text("已保存 {}/{}", "Saved {}/{}"),
                 {type, name}) +
            "\n";
    console.out(text);
    return {};
}

base::Status delete_command(const std::vector<std::string>& rest, vault::Vault& vault, const JsonBox& client,
                            Console& console) {
    // A failed delete returns here, so the confirmation below appears only after the vault has
    // reported success.
    CT_TRY(audited_vault_op(vault, "delete", type_and_name_members(rest[0], rest[1]), client,
                            [&] { return vault::delete_credential(vault, rest[0], rest[1]); }));
    console.out(fill(pick_text("已删除 {}/{}", "Deleted {}/{}"), {rest[0], rest[1]}) + "\n");
    return {};
}

base::Status delete_type_command(const std::vector<std::string>& rest, vault::Vault& vault, const JsonBox& client,
                                 Console& console) {
    CT_TRY(audited_vault_op(vault, "deleteType", type_member(rest[0]), client,
                            [&] { return vault::delete_type(vault, rest[0]); }));
    console.out(fill(pick_text("已删除凭证类型 {}", "Deleted credential type {}"), {rest[0]}) + "\n");
    return {};
}

// Writes no audit line of its own.
base::Status audit_command(const std::vector<std::string>& rest, const vault::Vault& vault, Console& console) {
    // A word that is no number counts as no word at all: "audit abc" shows the default 50 lines.
    // "audit 0" is a number and shows none.
    const std::uint64_t wanted =
        (rest.empty() ? std::nullopt : parse_line_count(rest.front())).value_or(kDefaultAuditLines);
    const std::vector<std::string> lines = vault::read_audit_tail(vault, kAuditTailBytes);
    // The minimum is taken in 64 bits before the cast, so a huge request cannot be cut to a small
    // one, and lines.size() - shown cannot go below zero. With 120 lines and 50 wanted, the loop
    // starts at index 70.
    const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, lines.size()));
    // The lines are JSON, which escapes C0 already; DEL and C1 are left for the terminal.
    const OutputText field(console);
    std::string text;
    for (std::size_t i = lines.size() - shown; i < lines.size(); ++i) {
        if (i > lines.size() - shown)
            text.push_back('\n');
        text += field(lines[i]);
    }
    // The loop puts line feeds between lines only, and this one ends the last. With nothing to
    // show, the output is one empty line.
    text.push_back('\n');
    console.out(text);
    return {};
}

}  // namespace

// A word added here also needs its branch in check_vault_command_words and run_vault_command,
// because both treat whatever they do not recognise as audit.
bool is_vault_command(std::string_view word) {
    return word == "types" || word == "list" || word == "get" || word == "set" || word == "delete" ||
           word == "delete-type" || word == "audit";
}

base::Status check_vault_command_words(std::string_view word, const std::vector<std::string>& rest) {
    // A word the grammar has no place for is refused, never ignored: a mistyped option would
    // otherwise run the command without it.
    if (word == "types") {
        if (!rest.empty())
            return usage("用法：types", "Usage: types");
        return {};
    }
    if (word == "list") {
        if (rest.size() > 1)
            return usage("用法：list [type]", "Usage: list [type]");
        if (!rest.empty())
            CT_TRY(vault::validate_type_name(rest[0]));
        return {};
    }
    if (word == "get" || word == "delete") {
        if (rest.size() != 2)
            return word == "get" ? usage("用法：get <type> <name>", "Usage: get <type> <name>")
                                 : usage("用法：delete <type> <name>", "Usage: delete <type> <name>");
        return check_type_and_name(rest[0], rest[1]);
    }
    if (word == "set") {
        // An error in the options themselves, such as --desc without its argument, is reported
        // before the count of positional words is looked at.
        CT_ASSIGN_OR_RETURN(const SetOptions options, parse_set_options(rest));
        if (options.positionals.size() != 2)
            return usage("用法：set <type> <name> [选项]", "Usage: set <type> <name> [options]");
        CT_TRY(check_type_and_name(options.positionals[0], options.positionals[1]));
        CT_TRY(vault::validate_description(options.description));
        CT_TRY(vault::validate_description(options.type_description));
        CT_TRY(vault::validate_attributes(options.attributes));
        return {};
    }
    if (word == "delete-type") {
        if (rest.size() != 1)
            return usage("用法：delete-type <type>", "Usage: delete-type <type>");
        CT_TRY(vault::validate_type_name(rest[0]));
        return {};
    }
    // Reached for audit. Its word is not tested for being a number, since audit_command falls back
    // to the default count.
    if (rest.size() > 1)
        return usage("用法：audit [行数]", "Usage: audit [lines]");
    return {};
}

base::Status run_vault_command(std::string_view word, const std::vector<std::string>& rest, vault::Vault& vault,
                               const JsonBox& client, Console& console,
                               std::optional<vault::UnlockedCredential> unlocked) {
    // Repeated even if the caller has checked already: the handlers rely on it for rest[0],
    // rest[1] and the two positionals of set.
    CT_TRY(check_vault_command_words(word, rest));
    if (word == "types")
        return types_command(vault, client, console);
    if (word == "list")
        return list_command(rest, vault, client, console);
    if (word == "get")
        return get_command(rest, vault, client, console, std::move(unlocked));
    if (word == "set")
        return set_command(rest, vault, client, console);
    if (word == "delete")
        return delete_command(rest, vault, client, console);
    if (word == "delete-type")
        return delete_type_command(rest, vault, client, console);
    return audit_command(rest, vault, console);
}

base::Result<SetOptions> parse_set_options(const std::vector<std::string>& words) {
    SetOptions options;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const bool takes_word = word == "--desc" || word == "--type-desc" || word == "--attr";
        // Must come before the branches below, which read words[++i] without a bounds test.
        if (takes_word && i + 1 == words.size())
            return Error::invalid(fill(pick_text("{} 缺少参数", "{} requires an argument"), {word}));
        // The next word is taken whatever it looks like: "--desc --overwrite" sets the description
        // to "--overwrite" and leaves the flag off.
        if (word == "--desc") {
            options.description = words[++i];
        } else if (word == "--type-desc") {
            options.type_description = words[++i];
        } else if (word == "--attr") {
            const std::string& pair = words[++i];
            // The first '=' parts key and value, so "k=a=b" gives key "k" with value "a=b", and
            // "k=" gives an empty value. "=v" has no key and is refused.
            const std::size_t equals = pair.find('=');
            if (equals == std::string::npos || equals == 0)
                return Error::invalid(
                    fill(pick_text("--attr 格式应为 key=value：{}", "--attr must be key=value: {}"), {pair}));
            options.attributes[pair.substr(0, equals)] = pair.substr(equals + 1);
        } else if (word == "--overwrite") {
            options.overwrite = true;
        } else {
            // An unknown option lands here too. "set db main --overwrit" ends up with three
            // positionals, and check_vault_command_words answers with the usage line.
            options.positionals.push_back(word);
        }
    }
    return options;
}

base::Result<base::SecretString> read_credential_value(Console& console, std::string_view label) {
    const auto failed_read = [] { return Error::os(EIO, pick_text("读取输入失败", "Failed to read input")); };
    if (console.stdin_is_console()) {
        auto first = console.read_hidden(
            fill(pick_text("输入 {} 的值（不回显）：", "Enter the value for {} (hidden): "), {label}));
        if (!first)
            return failed_read();
        auto second = console.read_hidden(pick_text("再输入一次确认：", "Enter it again to confirm: "));
        if (!second)
            return failed_read();
        // A mismatch ends the command without another prompt. Typed entries are compared and
        // returned as they were read; the UTF-8 check and the trimming below apply to piped input.
        if (first->view() != second->view())
            return Error::invalid(pick_text("两次输入不一致", "The two entries do not match"));
        return std::move(*first);
    }
    auto input = console.read_standard_input();
    if (!input.ok())
        return failed_read();
    // Returned as a success with an empty value, which set_command then refuses as empty.
    if (!base::is_valid_utf8(input->view()))
        return base::SecretString();
    // Removes any run of CR and LF at the end, so "abc\r\n\n" becomes "abc". Line ends inside the
    // value stay, as do trailing spaces.
    std::size_t end = input->size();
    while (end > 0 && (input->view()[end - 1] == '\n' || input->view()[end - 1] == '\r'))
        --end;
    input->truncate(end);
    return std::move(*input);
}

std::optional<std::uint64_t> parse_line_count(std::string_view word) {
    if (!word.empty() && word.front() == '+')
        word.remove_prefix(1);
    return base::read_whole_number(word);
}

}  // namespace ct::cli

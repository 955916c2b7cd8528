/*
 * Builds the texts the owner reads around replacing or deleting a credential, and asks the vault
 * whether that credential is stored. Each entry point but the refusal takes the same params,
 * reading `type` and `name` through one helper that turns a missing member into empty text. The
 * dispatcher calls the existence check first, builds a prompt only when something is stored, and
 * then needs the refusal or not-found text when the change does not go ahead.
 */
#include "ct-core/destructive_change.hpp"

#include "ct-base/ascii_case.hpp"
#include "ct-base/utf.hpp"
#include "ct-core/dispatch_op.hpp"
#include "ct-core/params.hpp"
#include "ct-i18n/language.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/names.hpp"
#include "ct-vault/text.hpp"

namespace ct::core {

using i18n::pick_text;
using vault::fill;

namespace {

constexpr std::size_t kPromptPurposeChars = 200;

// Only names that passed the vault's rules reach a prompt, and those are ASCII, so ASCII
// lower-casing is the full lower-casing here.
std::string reference_part(std::string_view text) {
    return base::ascii_lower(base::trim_white_space(text));
}

// With a fallback to empty text there is no error path here: the vault's name check deals with a
// missing name.
std::string param_text(const Json& params, std::string_view name) { return read_str_param(params, name).value_or(""); }

}  // namespace

ConfirmationRequest destructive_change_prompt(const Json& params, DestructiveChange change) {
    const bool overwrite = change == DestructiveChange::overwrite;
    // Type " GitHub " and name "Main" give "github/main".
    const std::string reference =
        reference_part(param_text(params, "type")) + "/" + reference_part(param_text(params, "name"));
    const std::string purpose = base::truncate_chars(request_purpose(params).value_or(""), kPromptPurposeChars);
    const std::string warning = overwrite ? pick_text("旧的值和配置将被永久替换。",
                                                      "The existing value and configuration will be permanently replaced.")
                                          : pick_text("此操作不可恢复。", "This cannot be undone.");
    const std::string_view verb_zh = overwrite ? "覆盖" : "删除";
    const std::string_view verb_en = overwrite ? "overwrite" : "delete";
    ConfirmationRequest request;
    request.ok_label = pick_text(std::string("确认") + std::string(verb_zh), overwrite ? "Overwrite" : "Delete");
    // Values fill the braces by position, so a reworded template must keep the order of its list:
    // verb, reference, warning, purpose.
    request.message = pick_text(fill("AI 会话请求{}凭证：\n\n{}\n\n{}\n目的：{}", {verb_zh, reference, warning, purpose}),
                                fill("An AI session is requesting to {} a credential:\n\n{}\n\n{}\nPurpose: {}",
                                     {verb_en, reference, warning, purpose}));
    return request;
}

std::string destructive_change_refusal(DestructiveChange change) {
    const bool overwrite = change == DestructiveChange::overwrite;
    return pick_text(fill("用户拒绝了{}操作", {overwrite ? "覆盖" : "删除"}),
                     fill("The user denied the {} operation", {overwrite ? "overwrite" : "delete"}));
}

base::Result<bool> destructive_target_exists(const vault::Vault& vault, const Json& params) {
    return vault::credential_exists(vault, param_text(params, "type"), param_text(params, "name"));
}

std::string credential_not_found_text(const Json& params) {
    const auto type = vault::validate_type_name(param_text(params, "type"));
    const auto name = vault::validate_credential_name(param_text(params, "name"));
    // A name that fails its rules is shown as empty, never echoed raw: two bad names give "/"
    // between the quotes.
    return fill(pick_text("凭证 \"{}/{}\" 不存在", "Credential \"{}/{}\" not found"),
                {type.ok() ? *type : std::string(), name.ok() ? *name : std::string()});
}

}  // namespace ct::core

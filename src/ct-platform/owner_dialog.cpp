#include "ct-platform/owner_dialog.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "ct-base/display_text.hpp"
#include "ct-base/result.hpp"
#include "ct-i18n/language.hpp"

namespace ct::platform {
using ct::base::Error;
using ct::base::coded_error;
using ct::base::json::find_member;
using ct::base::json::Json;
using ct::base::json::text_member;
using detail::FormButton;
using detail::FormView;

namespace {

std::string line_text(std::string_view text) {
    return ct::base::escape_display_text(text, ct::base::LineFeeds::escape);
}

// `selected`: a non-negative integer, else 0.
std::size_t selected_index(const Json& view) {
    const Json* member = find_member(view, "selected");
    if (!member)
        return 0;
    if (member->is_number_unsigned())
        return static_cast<std::size_t>(member->get<std::uint64_t>());
    if (member->is_number_integer() && member->get<std::int64_t>() >= 0)
        return static_cast<std::size_t>(member->get<std::int64_t>());
    return 0;
}

bool member_is_true(const Json& object, std::string_view name) {
    const Json* member = find_member(object, name);
    return member && member->is_boolean() && member->get<bool>();
}

}  // namespace

Json owner_dialog_result_to_json(const OwnerDialogResult& result) {
    Json out = Json::object();
    if (result.approval) {
        out["decision"] = result.decision;
        out["selected"] = result.selected;
        out["reason"] = result.reason;
    } else {
        out["confirmed"] = result.confirmed;
        out["text"] = result.text;
    }
    return out;
}

ct::base::Result<OwnerDialogResult> show_owner_dialog(const Json& view) {
    const auto backend = detail::graphical_backend(DialogKind::graphical);
    return detail::show_owner_dialog(backend.get(), view, [] { return std::chrono::steady_clock::now(); });
}

ct::base::Result<OwnerDialogResult> detail::show_owner_dialog(DialogBackend* backend, const Json& view,
                                                              const Now& now) {
    const auto title = text_member(view, "title");
    const auto summary = text_member(view, "summary");
    if (!title || !summary)
        return coded_error(kInvalidRemoteRequest);
    const Json* scopes = find_member(view, "scopes");
    const bool has_chooser = scopes && scopes->is_array();
    const std::size_t selected = selected_index(view);
    const auto view_allow = text_member(view, "allow_label");
    std::optional<std::string_view> allow_label;
    if (has_chooser && selected < scopes->size())
        allow_label = text_member((*scopes)[selected], "allow_label");
    if (!allow_label)
        allow_label = view_allow;
    const auto deny_label = text_member(view, "deny_label");
    if (!allow_label || !deny_label)
        return coded_error(kInvalidRemoteRequest);

    const std::string_view kind = text_member(view, "kind").value_or("");
    const bool approval = kind == "approval";
    const bool label_confirmation = kind == "confirmation";
    const auto label = text_member(view, "label");

    FormView form;
    form.title = line_text(*title);
    form.summary = ct::base::escape_display_text(*summary);
    if (member_is_true(view, "title_red"))
        form.red_lines.push_back(line_text(*title));
    if (const Json* rows = find_member(view, "rows"); rows && rows->is_array()) {
        for (const Json& row : *rows) {
            const std::string line = line_text(std::string(text_member(row, "label").value_or("")) + "  " +
                                               std::string(text_member(row, "value").value_or("")));
            (member_is_true(row, "red") ? form.red_lines : form.rows).push_back(line);
        }
    }
    if (has_chooser) {
        form.has_chooser = true;
        form.chooser_caption = line_text(text_member(view, "scope_label").value_or(""));
        for (const Json& scope : *scopes) {
            const auto scope_label = text_member(scope, "label");
            if (!scope_label)
                return coded_error(kRemoteUiUnavailable);
            const auto scope_allow = text_member(scope, "allow_label");
            const auto shown_allow = scope_allow ? scope_allow : view_allow;
            form.choices.push_back(line_text(*scope_label) +
                                   (shown_allow ? " — " + line_text(*shown_allow) : std::string()));
        }
        form.selected = selected <= static_cast<std::size_t>(std::numeric_limits<int>::max())
                            ? static_cast<int>(selected)
                            : -1;
    }
    if (const auto placeholder = text_member(view, "reason_placeholder"))
        form.field_caption = line_text(*placeholder);
    else if (label && label_confirmation)
        // The label comes from another device: it is shown in the text, never as a caption.
        form.field_caption = ct::i18n::pick_text("输入上面显示的执行端标签", "Type the executor label shown above");
    else if (label)
        form.field_caption = line_text(*label);
    if (label_confirmation && label)
        form.label_to_type = line_text(*label);
    form.allow_label = line_text(*allow_label);
    form.deny_label = line_text(*deny_label);
    form.limit = kOwnerDialogLimit;

    if (!backend)
        return coded_error(kRemoteUiUnavailable);
    const auto started = now();
    const auto answer = backend->form(form);
    if (!answer)
        return coded_error(kRemoteUiUnavailable);
    const bool forced = answer->forced || now() - started >= kOwnerDialogLimit;
    const std::string text = form.field_caption ? form_field_text(answer->text) : std::string();

    OwnerDialogResult result;
    result.approval = approval;
    if (approval) {
        if (!forced && answer->button == FormButton::allow)
            result.decision = "allow";
        else if (!forced && answer->button == FormButton::deny)
            result.decision = "deny";
        result.selected = form.has_chooser ? answer->selected : 0;
        result.reason = text;
    } else {
        result.confirmed = !forced && answer->button == FormButton::allow &&
                           (!label_confirmation || (label && form.field_caption && text == *label));
        result.text = text;
    }
    return result;
}

}  // namespace ct::platform

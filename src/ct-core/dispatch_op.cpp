/*
 * Maps operations between wire names and numbers, and tells the session which rules apply to each
 * one by testing its number as a bit in a fixed mask. `settings` is the exception for auditing,
 * since its parameters decide.
 */
#include "ct-core/dispatch_op.hpp"

#include "ct-base/sanitize_text.hpp"
#include "ct-core/params.hpp"
#include "ct-i18n/language.hpp"
#include "ct-ipc/local_ops.hpp"
#include "ct-vault/text.hpp"

namespace ct::core {

namespace {

// Bit n stands for operation n: with the quiet mask 0x411030, `exists` (4) finds a set bit and
// `list` (3) does not. The number must be below 32, so `kNoOperation` may not be cast and passed
// in.
bool in_mask(std::uint32_t mask, DispatchOp op) { return (mask >> static_cast<unsigned>(op)) & 1u; }

}  // namespace

std::uint8_t op_from_name(std::string_view name) noexcept {
    const auto index = ipc::local_op_from_name(name);
    return index ? static_cast<std::uint8_t>(*index) : kNoOperation;
}

std::string_view op_name(DispatchOp op) noexcept {
    const auto index = static_cast<std::size_t>(op);
    // A number past the table gives an empty name instead of reading out of bounds.
    return index < ipc::kLocalOpNames.size() ? ipc::kLocalOpNames[index] : std::string_view();
}

bool purpose_required(DispatchOp op) noexcept { return in_mask(kPurposeRequiredMask, op); }
bool grant_required(DispatchOp op) noexcept { return in_mask(kGrantRequiredMask, op); }

bool is_quiet(DispatchOp op, const Json& params) {
    // A `grant_mode` or `remember_hours` that is present makes the request audited, whatever its
    // value.
    if (op == DispatchOp::settings)
        return !param_present(params, "grant_mode") && !param_present(params, "remember_hours") &&
               !read_bool_param(params, "forget");
    return in_mask(kQuietMask, op);
}

std::string unknown_operation_text(std::string_view op) {
    return vault::fill(i18n::pick_text("未知操作 {}", "Unknown operation {}"), {op});
}

std::string purpose_required_text() {
    return i18n::pick_text("必须说明本次操作的目的（purpose）", "A purpose is required for this operation");
}

std::optional<std::string> request_purpose(const Json& params) {
    const std::optional<std::string> purpose = read_str_param(params, "purpose");
    if (!purpose)
        return std::nullopt;
    return base::sanitize_display_text(*purpose);
}

}  // namespace ct::core

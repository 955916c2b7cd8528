#include "ct-vault/file_protection.hpp"

#include "ct-vault/os/private_files.hpp"
#include "ct-vault/text.hpp"

namespace ct::vault {

using base::Error;

Error wrap_internal_error(const Error& error) {
    Error out = error;
    out.message = pick_text("内部错误：", "Internal error: ") + error.message;
    return out;
}

base::Status check_private_path(const std::filesystem::path& path, bool expect_directory) {
    const std::string shown = path.string();
    auto attrs = os::read_path_attributes(path);
    if (!attrs.ok())
        return wrap_internal_error(attrs.error());
    if (attrs->type == os::PathType::symlink)
        return Error::denied(shown + pick_text(" 不能是符号链接", " must not be a symbolic link"));
    const bool right_type =
        expect_directory ? attrs->type == os::PathType::directory : attrs->type == os::PathType::regular;
    if (!right_type)
        return Error::denied(shown + pick_text(" 类型不对", " has the wrong file type"));
    auto trusted = is_trusted_private_acl(path);
    if (!trusted.ok())
        return wrap_internal_error(trusted.error());
    if (!*trusted)
        return Error::denied(shown + pick_text(" 的属主不是当前用户（应为管理员/SYSTEM）",
                                               " must have a private DACL and a trusted owner (Administrators/SYSTEM "
                                               "in production)"));
    return {};
}

}  // namespace ct::vault

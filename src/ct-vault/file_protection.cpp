/*
 * Turns the attributes the os layer reads into success or a refusal whose text names the path. The
 * path check and the descriptor check differ only in where the attributes come from and share one
 * judgement, so both refuse with the same words. The private file reader goes through path check,
 * open, descriptor check and read in that order, and stops at the first failure.
 */
#include "ct-vault/file_protection.hpp"

#include "ct-vault/os/key_files.hpp"
#include "ct-vault/os/private_files.hpp"
#include "ct-vault/text.hpp"

namespace ct::vault {

using base::Error;

Error wrap_internal_error(const Error& error) {
    Error out = error;
    out.message = pick_text("内部错误：", "Internal error: ") + error.message;
    return out;
}

namespace {

// The link test comes first because a link is neither a directory nor a regular file: after the
// type test it would be reported as a wrong file type instead.
base::Status judge_private_attributes(const std::filesystem::path& path, const os::PathAttributes& attrs,
                                      bool expect_directory) {
    const std::string shown = path.string();
    if (attrs.type == os::PathType::symlink)
        return Error::denied(shown + pick_text(" 不能是符号链接", " must not be a symbolic link"));
    const bool right_type =
        expect_directory ? attrs.type == os::PathType::directory : attrs.type == os::PathType::regular;
    if (!right_type)
        return Error::denied(shown + pick_text(" 类型不对", " has the wrong file type"));
    if (!os::is_trusted_private_attributes(attrs))
        return Error::denied(shown + pick_text(" 的属主不是当前用户（应为管理员/SYSTEM）",
                                               " must have a private DACL and a trusted owner (Administrators/SYSTEM "
                                               "in production)"));
    return {};
}

}  // namespace

base::Status check_private_path(const std::filesystem::path& path, bool expect_directory) {
    auto attrs = os::read_path_attributes(path);
    if (!attrs.ok())
        return wrap_internal_error(attrs.error());
    return judge_private_attributes(path, *attrs, expect_directory);
}

base::Status check_private_descriptor(int fd, const std::filesystem::path& path, bool expect_directory) {
    auto attrs = os::read_descriptor_attributes(fd, path);
    if (!attrs.ok())
        return wrap_internal_error(attrs.error());
    return judge_private_attributes(path, *attrs, expect_directory);
}

base::Result<base::SecretBuffer> read_private_file(const std::filesystem::path& path, std::size_t limit) {
    CT_TRY(check_private_path(path, false));
    auto fd = os::open_for_reading(path);
    if (!fd.ok())
        return wrap_internal_error(fd.error());
    // The name may lead to another file between the first check and the open, so the first answer
    // does not carry over to the descriptor.
    CT_TRY(check_private_descriptor(fd->get(), path, false));
    auto bytes = os::read_at_most(fd->get(), limit, path);
    if (!bytes.ok())
        return wrap_internal_error(bytes.error());
    return std::move(*bytes);
}

}  // namespace ct::vault

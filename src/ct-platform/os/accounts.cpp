/*
 * Both public functions hand lookup a small callable around the matching reentrant libc call.
 * lookup owns the buffer, retries when it is too small, and sorts the outcome into found, absent
 * or failed.
 */
#include "ct-platform/os/accounts.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace ct::platform::os {
using ct::base::Error;
using ct::base::Result;

namespace {

template <typename Lookup>
Result<std::optional<Account>> lookup(Lookup&& call) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    for (;;) {
        struct passwd pw {};
        struct passwd* found = nullptr;
        const int rc = call(&pw, buf.data(), buf.size(), &found);
        // ERANGE means the entry did not fit. From 4096 bytes the buffer doubles up to 1 MiB;
        // ERANGE at that size is reported as an error.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // Some name services report a missing entry as ENOENT or ESRCH.
        if ((rc == 0 && found == nullptr) || rc == ENOENT || rc == ESRCH)
            return std::optional<Account>();
        if (rc != 0) {
            // The _r calls return their error code, so it is put into errno for from_errno.
            errno = rc;
            return Error::from_errno("cannot read the password database");
        }
        // The pointers in pw lead into buf, so the texts are copied into strings before buf is
        // destroyed.
        return std::optional<Account>(Account{pw.pw_uid, pw.pw_gid, pw.pw_dir ? pw.pw_dir : "",
                                              pw.pw_name ? pw.pw_name : "", pw.pw_shell ? pw.pw_shell : ""});
    }
}

}  // namespace

Result<std::optional<Account>> lookup_account(const std::string& name) {
    return lookup([&](passwd* pw, char* buf, std::size_t len, passwd** out) {
        return ::getpwnam_r(name.c_str(), pw, buf, len, out);
    });
}

Result<std::optional<Account>> lookup_account_by_uid(uid_t uid) {
    return lookup([&](passwd* pw, char* buf, std::size_t len, passwd** out) {
        return ::getpwuid_r(uid, pw, buf, len, out);
    });
}

}  // namespace ct::platform::os

// The password database: the stand-in for LookupAccountNameW of service accounts.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "ct-base/result.hpp"

namespace ct::platform::os {

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    std::string name;
    std::string shell;
};

// The account of that name; nothing when there is none; an error when the database
// cannot be read.
ct::base::Result<std::optional<Account>> lookup_account(const std::string& name);

// The account of that uid, as lookup_account.
ct::base::Result<std::optional<Account>> lookup_account_by_uid(uid_t uid);

}  // namespace ct::platform::os

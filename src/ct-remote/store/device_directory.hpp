// What the approvals store needs of the signed device directory kept in the vault: the
// check that the devices table agrees with it, and the staged update that accompanies a
// store transaction changing the devices table (staged before the commit, finished after it,
// aborted when the commit fails).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-records/identity_records.hpp"

namespace ct::remote::store {

// One device of the table or of the directory: its record and whether it is revoked. The
// table's rows and the directory's entries are one type, so they compare without conversion.
using DeviceListEntry = ct::records::DirectoryEntry;

class DeviceDirectoryStore {
  public:
    virtual ~DeviceDirectoryStore() = default;
    // Whether the directory holds exactly these entries for the account; its code otherwise
    // ("device_directory_mismatch" and others).
    virtual ct::base::Status verify_directory(std::string_view account_id,
                                              const std::vector<DeviceListEntry>& entries) = 0;
    // Stages the next revision under `commit_id` when the entries differ from the current
    // one; false when nothing would change (nothing is staged then).
    virtual ct::base::Result<bool> stage_directory_update(std::string_view account_id,
                                                          const std::vector<DeviceListEntry>& entries,
                                                          std::string_view commit_id) = 0;
    // Makes the staged revision current, after the store transaction committed.
    virtual ct::base::Status finish_directory_update(std::string_view commit_id) = 0;
    // Discards the staged revision of a transaction that did not commit.
    virtual ct::base::Status abort_directory_update(std::string_view commit_id) = 0;
};

}  // namespace ct::remote::store

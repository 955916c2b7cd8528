// The remote chain verified and handed to the vault's receipt check in one read of the
// table, each plain entry checked and passed on as its text.
#pragma once

#include <vector>

#include "ct-base/result.hpp"
#include "ct-remote/store/state_store.hpp"
#include "ct-vault/chain_receipts.hpp"

namespace ct::remote::store {

// verify_audit_chain and the entries for the receipt check (in chain order from seq 1), with
// verify_audit_chain's codes. An entry comes as its stored text where ChainEntry allows, else
// as list_audit_rows gives it.
ct::base::Result<std::vector<ct::vault::ChainEntry>> verify_and_list_audit_chain(RemoteStore& store);

}  // namespace ct::remote::store

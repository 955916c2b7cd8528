// A pairing runtime over a real approvals database and vault: this helper's own device (with
// or without a strong key), the scripted device directory, a hand-set clock and the real
// remote audit chain; with the chain's ops, the device rows and the woken waiters to read.
#pragma once

#include <string>
#include <vector>

#include "ct-remote/pairing/pairing.hpp"
#include "ct-remote/store/audit_chain.hpp"
#include "store_fixture.hpp"
#include "support/key_signer.hpp"
#include "support/pairing_test_device.hpp"

namespace ct::remote::store::testing {

inline ct::records::DeviceRecord pairing_own_device(bool strong) {
    Json own = ct::test::device_record_value("dev-own");
    if (strong) {
        own["ak_s"] = ct::test::KeySigner().approval_key();
        own["caps"] = Json::array({"approve_strong"});
    }
    return ct::records::from_value<ct::records::DeviceRecord>(own).value();
}

class PairingTest : public StoreTest {
  protected:
    ScriptedDirectory directory;
    ManualRemoteClock clock;
    int woken = 0;
    std::vector<std::string> failing_audit_ops;  // ops whose append fails
    DeviceRowsRuntime rows{store(), directory, "acct-1", "dev-own", clock,
                           [this](std::string_view op, Json members) -> Status {
                               for (const std::string& failing : failing_audit_ops)
                                   if (failing == op)
                                       return ct::base::coded_error("audit_unavailable");
                               members["op"] = ct::base::json::text(op);
                               members["account_id"] = "acct-1";
                               members["source_device"] = "dev-own";
                               return append_audit_entry(store(), metadata, std::move(members), clock.now_unix_secs());
                           }};
    ct::records::DeviceRecord own = pairing_own_device(true);
    PairingRuntime runtime{rows, metadata, own, true, [this] { ++woken; }, {}};
    PairingSlot slot;

    PairingTest() { clock.now = 1000; }

    void use_own_device_without_strong_key() {
        own = pairing_own_device(false);
        runtime.has_strong_key = false;
    }

    // An offer made now; its token text.
    std::string offer() {
        auto reply = create_pair_offer(runtime, slot, "https://relay.example");
        EXPECT_TRUE(reply.ok());
        return reply ? std::string(reply->at("token").get<ct::base::json::String>()) : std::string();
    }

    std::vector<std::string> chain_ops() {
        return texts("SELECT json_extract(entry_json,'$.op') FROM remote_audit ORDER BY seq");
    }
    std::vector<std::string> chain_reasons() {
        return texts("SELECT json_extract(entry_json,'$.reason') FROM remote_audit WHERE "
                     "json_extract(entry_json,'$.reason') IS NOT NULL ORDER BY seq");
    }
    std::int64_t device_rows() { return number("SELECT COUNT(*) FROM devices"); }
};

// The owner's confirmation typed at this computer: the code, no signature.
inline ct::records::PairConfirm typed_code(std::string sas, Json extras = Json::object()) {
    ct::records::PairConfirm confirmation;
    confirmation.sas = std::move(sas);
    confirmation.extra_fields = std::move(extras);
    return confirmation;
}

template <class R>
std::string pairing_code_of(const R& result) {
    return result.ok() ? "ok" : result.error().code.value_or("?");
}

}  // namespace ct::remote::store::testing

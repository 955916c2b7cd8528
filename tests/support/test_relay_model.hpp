// What the test relay knows and how its routes act on it: devices of accounts with their
// identity keys, one-use challenges, session tokens with an expiry, a mailbox per device, the
// approvals filed with it, pairings by their token's hash and the accounts' recovery codes. Envelopes are kept and handed out as the exact text they came
// in. Not thread-safe: the relay serialises every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ct-base/clock.hpp"
#include "ct-base/result.hpp"
#include "ct-records/device.hpp"

namespace ct::test {

class RelayModel {
  public:
    struct Answer {
        unsigned status = 200;
        std::string body;
    };

    // What `GET v1/health` reports, to anyone, without a session.
    static constexpr std::string_view kHealthVersion = "ct-test-relay 1";

    RelayModel();

    // Adds or replaces a device of an account. The key must be a public P-256 JWK (JSON text).
    ct::base::Status register_device(const std::string& device_id, const std::string& account_id,
                                     std::string_view dk_pub_json);
    // Files an envelope for a registered device as a peer's upload would: an approval request
    // or escalation as a waiting approval under its `id` (until its `exp`), anything else in the
    // device's mailbox.
    ct::base::Status push_envelope(const std::string& device_id, std::string_view envelope_json);

    // The envelope texts waiting in a device's mailbox, oldest first.
    std::vector<std::string> mailbox(const std::string& device_id) const;
    // The envelopes for a device of every approval still waiting that it has not acknowledged
    // (what it would pull).
    std::vector<std::string> waiting_approval_envelopes(const std::string& device_id) const;
    // What a device's open presence socket is sent: its mailbox, then its waiting approval
    // envelopes, so that a request reaches a connected approver as soon as it is filed.
    std::vector<std::string> presence_envelopes(const std::string& device_id) const;
    // "waiting", "replied" or "cancelled"; none for an approval never filed.
    std::optional<std::string> approval_state(const std::string& approval_id) const;
    // The account a device is registered under; none for a device the relay does not hold.
    std::optional<std::string> account_of(const std::string& device_id) const;
    // "offered" (registered by its initiator), "joined" (completed by a joiner) or "finished"
    // (each side has sent its confirmation); none for a pairing never offered.
    std::optional<std::string> pairing_state(const std::string& pairing_id) const;

    // The model's time; the system clock until set. The clock must outlive the model.
    void use_clock(const ct::base::Clock& clock) { clock_ = &clock; }
    void set_token_lifetime(std::chrono::seconds lifetime) { token_lifetime_ = lifetime; }

    // Whether the route table has "<METHOD> <path>" (path without its query).
    static bool knows(const std::string& method, const std::string& path);
    // The route's plain success answer, for answers scripted with a status only.
    static std::string stock_body(const std::string& method, const std::string& path);

    // The device whose unexpired session token the Authorization value carries.
    std::optional<std::string> session_of(const std::optional<std::string>& authorization) const {
        return session_device(authorization);
    }

    // One request: `authorization` is the Authorization header's value, if any.
    Answer handle(const std::string& method, const std::string& target,
                  const std::optional<std::string>& authorization, std::string_view body);

  private:
    struct Device {
        std::string account_id;
        ct::records::PublicJwk dk_pub;
        ct::records::PublicJwk signing;  // what signs its challenges: dk_sig's key, else dk_pub
    };
    struct Issued {
        std::string device_id;
        std::int64_t exp = 0;
    };
    struct Kept {
        std::string id;
        std::string type;
        std::string to;
        std::string text;
    };
    struct Pairing {
        std::string id;
        std::string account_id;
        std::string initiator_id;
        std::string initiator_text;  // the initiator's record as it came
        std::int64_t exp = 0;
        std::optional<std::string> joiner_id;
        std::set<std::string> finished_by;
    };
    struct Approval {
        std::string id;
        std::string account_id;
        std::int64_t exp = 0;
        std::string state = "waiting";
        std::vector<Kept> envelopes;
        std::set<std::string> acknowledged_by;
    };

    std::int64_t now() const;
    ct::base::Status hold_device(const std::string& device_id, const std::string& account_id,
                                 ct::records::PublicJwk dk_pub, ct::records::PublicJwk signing);
    // A device of `record` under the account, signing with its identity signing key.
    ct::base::Status hold_record(const ct::records::DeviceRecord& record, const std::string& account_id);
    std::optional<std::string> session_device(const std::optional<std::string>& authorization) const;
    Approval* find_approval(const std::string& id);
    const Approval* find_approval(const std::string& id) const;
    // Files envelopes under an approval of the account; how many reached a device of it.
    Answer file_approval(const std::string& account_id, const std::string& id, std::int64_t exp,
                         const std::vector<Kept>& envelopes);

    Answer challenge(std::string_view body);
    Answer verify(std::string_view body);
    // A device registering itself without a session opens an account of its own, with a
    // recovery code.
    Answer register_new(std::string_view body);
    Answer waiting(const std::string& device_id, std::string_view query);
    Answer messages(const std::string& device_id, std::string_view body);
    Answer approvals(const std::string& device_id, std::string_view body);
    Answer decide(const std::string& device_id, const std::string& approval_id, const std::string& word,
                  std::string_view body);
    Answer acknowledge(const std::string& device_id, std::string_view body);
    Answer pair_start(const std::string& device_id, std::string_view body);
    // The joiner may come without a session (a device the relay does not hold yet).
    Answer pair_complete(const std::optional<std::string>& session, std::string_view body);
    Answer pair_finish(const std::string& device_id, std::string_view body);
    Answer recover(std::string_view body);
    Answer delete_device(const std::string& device_id, const std::string& target);

    const ct::base::Clock* clock_;
    std::chrono::seconds token_lifetime_{3600};
    std::map<std::string, Device> devices_;
    std::map<std::string, std::string> recovery_codes_;  // of the accounts devices opened
    std::map<std::string, Issued> challenges_;
    std::map<std::string, Issued> tokens_;
    std::map<std::string, std::vector<Kept>> mailboxes_;
    std::vector<Approval> approvals_;  // in filing order
    std::map<std::string, Pairing> pairings_;  // by token hash
    std::uint64_t pairings_made_ = 0;
};

}  // namespace ct::test

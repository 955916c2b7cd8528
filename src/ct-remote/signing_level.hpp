// The approval level of a signed record whose sender did not say at which level it signed: the
// level of the sender's key that verifies it, the strong key tried first.
#pragma once

#include "ct-base/result.hpp"
#include "ct-records/device.hpp"
#include "ct-records/device_keys.hpp"

namespace ct::remote {

// `verifies(key)` checks the record's signature under one approval key. Strong when the
// strong key has the record's algorithm and verifies; else quick when the quick key does.
// "unsupported_algorithm" when neither key has the algorithm; "invalid_signature" when a key
// of that algorithm was tried and none verified.
template <class Verifies>
ct::base::Result<ct::records::ApprovalLevel> level_of_verifying_key(const ct::records::DeviceRecord& sender,
                                                                    ct::records::SignatureAlgorithm algorithm,
                                                                    const Verifies& verifies) {
    bool strong_tried = false;
    if (auto strong = ct::records::device_approval_key(sender, ct::records::ApprovalLevel::strong);
        strong && strong->alg == algorithm) {
        strong_tried = true;
        if (verifies(*strong))
            return ct::records::ApprovalLevel::strong;
    }
    auto quick = ct::records::device_approval_key(sender, ct::records::ApprovalLevel::quick);
    if (!quick || quick->alg != algorithm)
        return ct::base::coded_error(strong_tried ? "invalid_signature" : "unsupported_algorithm");
    if (!verifies(*quick))
        return ct::base::coded_error("invalid_signature");
    return ct::records::ApprovalLevel::quick;
}

}  // namespace ct::remote

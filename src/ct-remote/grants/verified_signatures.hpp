// The signature checks of grants that passed, remembered by the key and the exact bytes they
// covered. A grant is re-read and re-verified on every match; of its checks, only the
// signature is a pure function of its input (the key, the signed bytes and the signature), so
// only that one is remembered, and the time, the label, the level and the issuer's revocation
// are still judged at every match. Bounded: the oldest entries go first.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "ct-records/device.hpp"

namespace ct::remote {

class VerifiedSignatures {
  public:
    explicit VerifiedSignatures(std::size_t capacity) : capacity_(capacity) {}

    // What names one check: a digest of the key's text (its algorithm and JWK), the signature
    // and the signed bytes, each with its length.
    static std::string check_name(const ct::records::ApprovalKey& key, std::string_view sig,
                                  std::string_view signed_bytes);

    bool passed(const std::string& name) const;
    void remember(const std::string& name);
    // Every check forgotten: the next of each is made again.
    void forget_all();

    // The one that grant matching and installation share.
    static VerifiedSignatures& of_process();

  private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_set<std::string> names_;
    std::deque<std::string> order_;  // oldest first
};

}  // namespace ct::remote

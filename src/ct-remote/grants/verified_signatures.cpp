#include "ct-remote/grants/verified_signatures.hpp"

#include "ct-records/canonical_request.hpp"
#include "ct-records/record.hpp"
#include "ct-records/value_text.hpp"

namespace ct::remote {

namespace {

void append_field(std::string& out, std::string_view field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
}

}  // namespace

std::string VerifiedSignatures::check_name(const ct::records::ApprovalKey& key, std::string_view sig,
                                           std::string_view signed_bytes) {
    // The key's compact text tells every member and extra as it stands (1 and 1.0 apart), and
    // costs one write where its canonical text would cost three passes.
    const ct::base::json::String key_text = ct::records::to_json(key);
    std::string input;
    input.reserve(key_text.size() + sig.size() + signed_bytes.size() + 32);
    append_field(input, std::string_view(key_text.data(), key_text.size()));
    append_field(input, sig);
    append_field(input, signed_bytes);
    return ct::records::sha256_hex(input);
}

bool VerifiedSignatures::passed(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return names_.contains(name);
}

void VerifiedSignatures::remember(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (capacity_ == 0 || !names_.insert(name).second)
        return;
    order_.push_back(name);
    while (order_.size() > capacity_) {
        names_.erase(order_.front());
        order_.pop_front();
    }
}

void VerifiedSignatures::forget_all() {
    std::lock_guard lock(mutex_);
    names_.clear();
    order_.clear();
}

VerifiedSignatures& VerifiedSignatures::of_process() {
    // Several thousand grants' worth: a device holds far fewer.
    static VerifiedSignatures signatures(8192);
    return signatures;
}

}  // namespace ct::remote

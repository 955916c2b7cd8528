#include "ct-vault/seal_buffers.hpp"

#include <mutex>
#include <utility>

namespace ct::vault {

namespace {

struct SealBufferSets {
    std::mutex mutex;
    std::vector<std::unique_ptr<SealBuffers>> idle;  // wiped, storage kept
};

// Never destroyed: a save still running on another thread at exit gives its set back here.
SealBufferSets& seal_buffer_sets() {
    static SealBufferSets* const sets = new SealBufferSets;
    return *sets;
}

}  // namespace

void SealBuffers::release() noexcept {
    plaintext.wipe();
    opened.wipe();
    sealed.clear();
    bytes.clear();
}

void SealBuffers::free() noexcept {
    // Wiped before their storage goes back: moved-from buffers keep nothing.
    plaintext.wipe();
    opened.wipe();
    plaintext = base::SecretBuffer();
    opened = base::SecretBuffer();
    std::vector<std::uint8_t>().swap(sealed);
    std::string().swap(bytes);
}

SealBufferLease::SealBufferLease() {
    SealBufferSets& sets = seal_buffer_sets();
    {
        const std::lock_guard lock(sets.mutex);
        if (!sets.idle.empty()) {
            set_ = std::move(sets.idle.back());
            sets.idle.pop_back();
            return;
        }
    }
    set_ = std::make_unique<SealBuffers>();
}

SealBufferLease::~SealBufferLease() {
    set_->release();
    SealBufferSets& sets = seal_buffer_sets();
    const std::lock_guard lock(sets.mutex);
    try {
        sets.idle.push_back(std::move(set_));
    } catch (...) {
        set_->free();  // no room to keep it: its wiped storage goes back with it
    }
}

void free_idle_seal_buffers() noexcept {
    std::vector<std::unique_ptr<SealBuffers>> freed;
    {
        SealBufferSets& sets = seal_buffer_sets();
        const std::lock_guard lock(sets.mutex);
        freed.swap(sets.idle);
    }
    for (const std::unique_ptr<SealBuffers>& set : freed)
        set->free();
}

}  // namespace ct::vault

/*
 * Wipes memory and keeps fixed-size secrets in anonymous pages of their own, so that locking and
 * dump marks touch no other data. The mapping has one owner at a time: a move empties the source,
 * and release() wipes before it unmaps.
 */
#include "ct-base/secret.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace ct::base {

void secure_wipe(void* data, std::size_t size) noexcept {
    if (data && size)
        explicit_bzero(data, size);
}

bool operator==(const SecretBuffer& a, const SecretBuffer& b) noexcept {
    return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

PinnedSecret::PinnedSecret(std::size_t size) : size_(size) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 32 maps 4096 and 4097 maps 8192. Size 0
    // still takes one page, because mmap refuses a zero length.
    mapped_ = ((size ? size : 1) + page - 1) / page * page;
    void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
    madvise(p, mapped_, MADV_DONTDUMP);
    madvise(p, mapped_, MADV_DONTFORK);
    locked_ = mlock(p, mapped_) == 0;
}

PinnedSecret::PinnedSecret(PinnedSecret&& other) noexcept
    : data_(other.data_), size_(other.size_), mapped_(other.mapped_), locked_(other.locked_) {
    other.data_ = nullptr;
    other.size_ = other.mapped_ = 0;
    other.locked_ = false;
}

PinnedSecret& PinnedSecret::operator=(PinnedSecret&& other) noexcept {
    if (this != &other) {
        release();
        data_ = other.data_;
        size_ = other.size_;
        mapped_ = other.mapped_;
        locked_ = other.locked_;
        other.data_ = nullptr;
        other.size_ = other.mapped_ = 0;
        other.locked_ = false;
    }
    return *this;
}

PinnedSecret::~PinnedSecret() { release(); }

void PinnedSecret::release() noexcept {
    if (!data_)
        return;
    // The wipe comes before munlock, since an unlocked page could be swapped out with the secret
    // still in it.
    explicit_bzero(data_, mapped_);
    if (locked_)
        munlock(data_, mapped_);
    munmap(data_, mapped_);
    data_ = nullptr;
}

}  // namespace ct::base

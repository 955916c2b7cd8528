// What consecutive transfers of one caller may share to make their new connections cheap:
// TLS sessions to resume and name lookups. Connections themselves are never shared; every
// transfer still opens and closes its own.
#pragma once

#include <array>
#include <memory>
#include <mutex>

namespace ct::net {

class TransferShare {
  public:
    // Nothing when libcurl cannot be loaded or refuses to share.
    static std::shared_ptr<TransferShare> make();

    TransferShare(const TransferShare&) = delete;
    TransferShare& operator=(const TransferShare&) = delete;
    ~TransferShare();

    // libcurl's share handle (CURLSH*), for a transfer's CURLOPT_SHARE. Transfers of it may
    // run on any threads at once: every access takes the lock of the data it touches.
    void* handle() const noexcept { return handle_; }

  private:
    friend struct TransferShareLocks;  // libcurl's lock callbacks
    TransferShare() = default;

    void* handle_ = nullptr;
    // One lock for each kind of data libcurl shares (curl_lock_data, fewer than 16).
    std::array<std::mutex, 16> locks_;
};

}  // namespace ct::net

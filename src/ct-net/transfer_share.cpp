/*
 * Creates a libcurl share handle for TLS sessions and DNS lookups, guarded by mutexes in the
 * owning object, and frees it with that object. libcurl keeps the object's raw address as callback
 * data, so the object must not move while the handle lives; heap allocation and the deleted copies
 * see to that.
 */
#include "ct-net/transfer_share.hpp"

#include <curl/curl.h>

#include "ct-net/os/curl_library.hpp"

namespace ct::net {

static_assert(CURL_LOCK_DATA_LAST <= 16, "a lock for every kind of shared data");

struct TransferShareLocks {
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        // Lock and unlock derive the same index from the kind of data. The access mode is ignored,
        // so readers exclude each other too.
        static_cast<TransferShare*>(self)->locks_[static_cast<std::size_t>(data) % 16].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<TransferShare*>(self)->locks_[static_cast<std::size_t>(data) % 16].unlock();
    }
};

std::shared_ptr<TransferShare> TransferShare::make() {
    const os::CurlLibrary* curl = os::curl_library();
    if (curl == nullptr)
        return nullptr;
    std::shared_ptr<TransferShare> share(new TransferShare());
    CURLSH* handle = curl->share_init();
    if (handle == nullptr)
        return nullptr;
    // Stored before the options are set, so that after a refused option the destructor still frees
    // the handle.
    share->handle_ = handle;
    curl_lock_function lock = &TransferShareLocks::lock;
    curl_unlock_function unlock = &TransferShareLocks::unlock;
    // Sessions and lookups only: CURL_LOCK_DATA_CONNECT would pool connections.
    if (curl->share_setopt(handle, CURLSHOPT_LOCKFUNC, lock) != CURLSHE_OK ||
        curl->share_setopt(handle, CURLSHOPT_UNLOCKFUNC, unlock) != CURLSHE_OK ||
        curl->share_setopt(handle, CURLSHOPT_USERDATA, share.get()) != CURLSHE_OK ||
        curl->share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
        curl->share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK)
        return nullptr;
    return share;
}

TransferShare::~TransferShare() {
    // Only once the last transfer using it is gone: each holds the share while it runs.
    if (handle_ != nullptr)
        os::curl_library()->share_cleanup(static_cast<CURLSH*>(handle_));
}

}  // namespace ct::net

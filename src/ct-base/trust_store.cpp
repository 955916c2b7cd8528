/*
 * Loads PEM certificates into an OpenSSL X509_STORE. from_pem builds on parse and adds the
 * verification flags before the store is shared as const. Local handles own everything until parse
 * succeeds; then the store's reference passes to the TrustStore, whose destructor gives it up.
 */
#include "ct-base/trust_store.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "ct-base/openssl_handles.hpp"

namespace ct::base::crypto {

namespace {

using TrustX509Store = std::unique_ptr<X509_STORE, FreeWith<X509_STORE, X509_STORE_free>>;

// Frees the stack together with its entries, in the one-argument form the deleter takes.
void free_trust_infos(STACK_OF(X509_INFO) * infos) { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
using TrustInfos = std::unique_ptr<STACK_OF(X509_INFO), FreeWith<STACK_OF(X509_INFO), free_trust_infos>>;

}  // namespace

std::unique_ptr<TrustStore> TrustStore::parse(std::string_view pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return nullptr;
    TrustInfos infos(PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
    TrustX509Store store(X509_STORE_new());
    if (!infos || !store)
        return nullptr;
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        // An entry can hold only a CRL or a key; it is skipped and not counted.
        if (info->x509 == nullptr)
            continue;
        // The store takes its own reference, so freeing `infos` later leaves the certificate
        // alive.
        if (X509_STORE_add_cert(store.get(), info->x509) != 1)
            return nullptr;
        ++added;
    }
    if (added == 0)
        return nullptr;
    return std::unique_ptr<TrustStore>(new TrustStore(store.release()));
}

std::shared_ptr<const TrustStore> TrustStore::from_pem(std::string_view pem) {
    std::unique_ptr<TrustStore> parsed = parse(pem);
    if (!parsed ||
        X509_STORE_set_flags(static_cast<X509_STORE*>(parsed->store_),
                             X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) != 1)
        return nullptr;
    return parsed;
}

TrustStore::~TrustStore() { X509_STORE_free(static_cast<X509_STORE*>(store_)); }

}  // namespace ct::base::crypto

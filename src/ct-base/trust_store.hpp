// Root authorities parsed once into the cryptographic library's certificate store, for TLS
// clients that would otherwise parse the same PEM text again for every connection.
#pragma once

#include <memory>
#include <string_view>

namespace ct::base::crypto {

class TrustStore {
  public:
    // Every certificate of the PEM text; nothing when the text holds none or one fails to
    // parse or add.
    static std::shared_ptr<const TrustStore> from_pem(std::string_view pem);

    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;
    ~TrustStore();

    // The library's X509_STORE, for a TLS context to take a reference of (it is reference
    // counted and safe to share between contexts and threads). Never modified after
    // from_pem.
    void* native() const noexcept { return store_; }

  private:
    explicit TrustStore(void* store) noexcept : store_(store) {}
    void* store_;
};

}  // namespace ct::base::crypto

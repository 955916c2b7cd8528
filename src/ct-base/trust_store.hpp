// Root authorities parsed once into the cryptographic library's certificate store, for TLS
// clients that would otherwise parse the same PEM text again for every connection.
#pragma once

#include <memory>
#include <string_view>

namespace ct::base::crypto {

class TrustStore {
  public:
    // Every certificate of the PEM text, for a TLS client: trusted certificates tried first,
    // and a chain may end at any certificate of the store, as the client's own store from the
    // same roots would. Nothing when the text holds none or one fails to parse or add.
    static std::shared_ptr<const TrustStore> from_pem(std::string_view pem);
    // The certificates alone, no flags set: for a caller that sets its own verification
    // parameters on native() before using the store.
    static std::unique_ptr<TrustStore> parse(std::string_view pem);

    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;
    ~TrustStore();

    // The library's X509_STORE, for a TLS context to take a reference of (it is reference
    // counted and safe to share between contexts and threads). A store from from_pem is never
    // modified again.
    void* native() const noexcept { return store_; }

  private:
    explicit TrustStore(void* store) noexcept : store_(store) {}
    void* store_;
};

}  // namespace ct::base::crypto

/*
 * Stands in for a TPM key store with OpenSSL P-256 keys kept in files. The opener from
 * fake_key_store makes a FakeStore, which saves private keys through PlatformKeyFiles and hands
 * out FakeKey objects that sign or agree in process memory. The caller, the opener and its stores
 * share one settings object, so refusals can be switched and counters read while stores are in
 * use. TestP256Peer plays the other side of a key agreement and goes through the same derive step
 * as FakeKey.
 */
#include "support/fake_key_store.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstring>

#include "ct-platform/device_key.hpp"
#include "ct-platform/os/platform_key_files.hpp"

namespace ct::test {

using ct::base::Error;
using ct::base::Result;
using ct::base::SecretBuffer;
using ct::base::Status;
using platform::DeviceKeyError;
using platform::device_key_error;
using platform::os::EccPublicBlob;
using platform::os::TpmKey;
using platform::os::TpmKeyAlgorithm;

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Failures built here share one error code; only the detail text tells them apart.
Error failed(std::string detail) {
    return device_key_error(DeviceKeyError::key_operation_failed, std::move(detail));
}

std::array<std::uint8_t, 65> point_of(EVP_PKEY* key) {
    std::array<std::uint8_t, 65> point{};
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length);
    return point;
}

// A peer key from an uncompressed point, refused (as a TPM refuses it) when the point is not
// on the curve.
Pkey peer_key(std::span<const std::uint8_t> point) {
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                              EC_GROUP_free);
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> p(EC_POINT_new(group.get()), EC_POINT_free);
    // EC_POINT_oct2point checks the curve equation itself, so a point off the curve ends here,
    // before a key is built from it.
    if (!p || EC_POINT_oct2point(group.get(), p.get(), point.data(), point.size(), nullptr) != 1)
        return nullptr;
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    char group_name[] = "prime256v1";
    // The builder holds only pointers to pushed strings until OSSL_PARAM_BLD_to_param copies them,
    // so group_name and point must live until that call.
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* out = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return Pkey(out);
}

// Gives the raw ECDH secret, the 32-byte X coordinate of the shared point, with no key derivation
// function applied. The peer point is checked first, so a bad one is reported separately from a
// failed derivation.
Result<std::vector<std::uint8_t>> derive(EVP_PKEY* own, std::span<const std::uint8_t> peer_point) {
    Pkey peer = peer_key(peer_point);
    if (!peer)
        return failed("peer point not on the curve");
    PkeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t length = 32;
    std::vector<std::uint8_t> out(32);
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != 32)
        return failed("derive failed");
    return out;
}

// Both kinds are plain P-256 keys underneath; algorithm_ is what makes a key refuse the other
// kind's operation.
class FakeKey final : public TpmKey {
  public:
    FakeKey(TpmKeyAlgorithm algorithm, Pkey key) : algorithm_(algorithm), key_(std::move(key)) {}

    Result<EccPublicBlob> export_public_blob() const override {
        const auto point = point_of(key_.get());
        // The point is 65 bytes: a format byte at 0, X in bytes 1 to 32, Y in bytes 33 to 64.
        return platform::os::make_ecc_public_blob(algorithm_, std::span(point).subspan(1, 32),
                                                  std::span(point).subspan(33, 32));
    }

    Result<std::array<std::uint8_t, 64>> sign_digest(std::span<const std::uint8_t> digest) const override {
        // The input must already be a 32-byte hash; nothing here hashes it.
        if (algorithm_ != TpmKeyAlgorithm::ecdsa_p256 || digest.size() != 32)
            return failed("not a signing key");
        PkeyCtx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
        // A P-256 signature in DER takes at most 72 bytes: 2 for the sequence header, then two
        // integers of 2 + 33 bytes. So 80 is enough.
        std::vector<std::uint8_t> der(80);
        std::size_t length = der.size();
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
            EVP_PKEY_sign(ctx.get(), der.data(), &length, digest.data(), digest.size()) != 1)
            return failed("sign failed");
        const unsigned char* p = der.data();
        std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)),
                                                                  ECDSA_SIG_free);
        std::array<std::uint8_t, 64> out{};
        // Turns DER into the fixed form, r then s, 32 bytes each. DER drops leading zeros, so r
        // may take only 31 bytes; BN_bn2binpad pads it on the left, which keeps s at offset 32.
        if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
            BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32)
            return failed("signature form");
        return out;
    }

    Result<SecretBuffer> agree(std::span<const std::uint8_t> peer_point) const override {
        if (algorithm_ != TpmKeyAlgorithm::ecdh_p256)
            return failed("not a key-agreement key");
        CT_ASSIGN_OR_RETURN(auto secret, derive(key_.get(), peer_point));
        return SecretBuffer(std::span<const std::uint8_t>(secret));
    }

  private:
    TpmKeyAlgorithm algorithm_;
    Pkey key_;
};

// A key file: one byte for the algorithm, then the private key's DER.
class FakeStore final : public platform::os::TpmKeyStore {
  public:
    explicit FakeStore(std::shared_ptr<FakeKeyStoreSettings> settings)
        : settings_(std::move(settings)), files_(settings_->dir) {}

    bool hardware_backed() const override { return settings_->hardware; }

    Result<std::shared_ptr<const TpmKey>> create_key(std::string_view name, TpmKeyAlgorithm algorithm) override {
        // Refuses one algorithm while creation with the other still works.
        if (settings_->refuse_create == algorithm)
            return failed("creation refused");
        Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        unsigned char* der = nullptr;
        // With der null, i2d_PrivateKey allocates the buffer and this function owns it. It holds
        // the private key, hence the wiping free below.
        const int length = key ? i2d_PrivateKey(key.get(), &der) : -1;
        if (length <= 0)
            return failed("keygen");
        SecretBuffer file(1);
        // The DER only says P-256, so this byte is the only record of the key's use: 1 for
        // agreement, 2 for signing.
        file[0] = algorithm == TpmKeyAlgorithm::ecdh_p256 ? 1 : 2;
        file.append({der, static_cast<std::size_t>(length)});
        OPENSSL_clear_free(der, static_cast<std::size_t>(length));
        if (auto written = files_.create(name, file.span()); !written)
            return failed(written.error().message);
        return std::shared_ptr<const TpmKey>(std::make_shared<FakeKey>(algorithm, std::move(key)));
    }

    Status protect_key(std::string_view name) override { return files_.protect(name); }
    Status delete_key(std::string_view name) override { return files_.remove(name); }

    Result<std::shared_ptr<const TpmKey>> open_key(std::string_view name) override {
        // Counted before the file is read, so failed opens are included.
        ++settings_->keys_opened;
        auto file = files_.read(name);
        // A usable file has the algorithm byte and at least one byte of DER; a shorter file gives
        // the same error as an unreadable one.
        if (!file || file->size() < 2)
            return failed("no such key");
        const unsigned char* p = file->data() + 1;
        Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(file->size() - 1)));
        if (!key)
            return failed("damaged key");
        const auto algorithm = (*file)[0] == 1 ? TpmKeyAlgorithm::ecdh_p256 : TpmKeyAlgorithm::ecdsa_p256;
        return std::shared_ptr<const TpmKey>(std::make_shared<FakeKey>(algorithm, std::move(key)));
    }

    Result<std::vector<std::string>> key_names(std::size_t limit) override { return files_.names(limit); }

  private:
    // Must stay declared before files_: members are initialised in declaration order, and the
    // constructor reads settings_->dir to build files_.
    std::shared_ptr<FakeKeyStoreSettings> settings_;
    platform::os::PlatformKeyFiles files_;
};

}  // namespace

// Each call of the opener makes a new FakeStore; keys carry over between stores through the files
// in settings->dir.
platform::os::TpmStoreOpener fake_key_store(std::shared_ptr<FakeKeyStoreSettings> settings) {
    return [settings]() -> Result<std::shared_ptr<platform::os::TpmKeyStore>> {
        // Unreachable attempts count too. The flag is read on each call, so it can change between
        // opens.
        ++settings->opened;
        if (!settings->reachable)
            return failed("fake store unreachable");
        return std::shared_ptr<platform::os::TpmKeyStore>(std::make_shared<FakeStore>(settings));
    };
}

struct TestP256Peer::Key {
    Pkey pkey;
};

TestP256Peer::TestP256Peer() : key_(std::make_unique<Key>()) {
    key_->pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}
// Defined here, where Key is complete, because destroying the unique_ptr needs the full type.
TestP256Peer::~TestP256Peer() = default;

std::array<std::uint8_t, 65> TestP256Peer::point() const { return point_of(key_->pkey.get()); }

// A failed derivation, such as for a point off the curve, gives an empty vector instead of an
// error; success gives 32 bytes.
std::vector<std::uint8_t> TestP256Peer::agree(std::span<const std::uint8_t> other) const {
    auto secret = derive(key_->pkey.get(), other);
    return secret ? *secret : std::vector<std::uint8_t>{};
}

}  // namespace ct::test

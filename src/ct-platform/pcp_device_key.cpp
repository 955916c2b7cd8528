#include "ct-platform/pcp_device_key.hpp"

#include <unistd.h>

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/device_key_name.hpp"
#include "ct-base/ec_p256.hpp"
#include "ct-base/random.hpp"
#include "ct-base/utf.hpp"
#include "ct-platform/identity.hpp"
#include "ct-platform/sid.hpp"
#include "ct-records/device.hpp"

namespace ct::platform {

using ct::base::Error;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::base::json::String;
using os::EccPublicBlob;
using os::TpmKey;
using os::TpmKeyAlgorithm;
using os::TpmKeyStore;
using os::TpmStoreOpener;

namespace {

constexpr std::string_view kKeyKind = "pcp_tpm";
constexpr std::int64_t kMetadataVersion = 2;

Error invalid(std::string detail) { return device_key_error(DeviceKeyError::invalid_key, std::move(detail)); }
Error operation_failed(std::string detail) {
    return device_key_error(DeviceKeyError::key_operation_failed, std::move(detail));
}

using ct::base::json::text;

const Json* member(const Json& object, std::string_view name) { return ct::base::json::find_member(object, name); }

// The provider, and only a hardware-backed one.
Result<std::shared_ptr<TpmKeyStore>> open_pcp_provider(const TpmStoreOpener& opener) {
    if (!opener)
        return operation_failed("no key store");
    auto store = opener();
    if (!store)
        return operation_failed(store.error().message);
    if (!(*store)->hardware_backed())
        return device_key_error(DeviceKeyError::key_unavailable, "key store is not hardware-backed");
    return store;
}

// A created key that is deleted again unless the whole creation succeeds.
class PendingPcpKey {
  public:
    PendingPcpKey(std::shared_ptr<TpmKeyStore> store, std::string name, std::shared_ptr<const TpmKey> key)
        : store_(std::move(store)), name_(std::move(name)), key_(std::move(key)) {}
    PendingPcpKey(PendingPcpKey&& other) noexcept
        : store_(std::move(other.store_)), name_(std::move(other.name_)), key_(std::move(other.key_)),
          armed_(std::exchange(other.armed_, false)) {}
    PendingPcpKey(const PendingPcpKey&) = delete;
    PendingPcpKey& operator=(const PendingPcpKey&) = delete;
    PendingPcpKey& operator=(PendingPcpKey&&) = delete;
    ~PendingPcpKey() {
        if (armed_ && store_)
            (void)store_->delete_key(name_);
    }
    const std::string& name() const { return name_; }
    const std::shared_ptr<const TpmKey>& key() const { return key_; }
    void disarm() { armed_ = false; }

  private:
    std::shared_ptr<TpmKeyStore> store_;
    std::string name_;
    std::shared_ptr<const TpmKey> key_;
    bool armed_ = true;
};

Result<PendingPcpKey> create_pcp_key(const std::shared_ptr<TpmKeyStore>& store, DeviceKeyRole role,
                                     TpmKeyAlgorithm algorithm) {
    auto random = ct::base::random_bytes(16);
    if (!random)
        return operation_failed("no random bytes");
    std::string name = "corsanth.remote." + std::string(device_key_role_name(role)) + "." + ct::base::to_hex(*random);
    auto key = store->create_key(name, algorithm);
    if (!key)
        return operation_failed(key.error().message);
    PendingPcpKey pending(store, std::move(name), std::move(*key));
    if (auto protected_key = store->protect_key(pending.name()); !protected_key)
        return operation_failed(protected_key.error().message);
    return pending;
}

Result<std::shared_ptr<const TpmKey>> open_pcp_key(const std::shared_ptr<TpmKeyStore>& store, std::string_view name,
                                                   DeviceKeyRole role) {
    if (!ct::base::is_device_key_name(name, device_key_role_name(role)))
        return invalid("not a device-key name of this role");
    auto key = store->open_key(name);
    if (!key)
        return operation_failed(key.error().message);
    return key;
}

// The blob of a key, which must carry `magic`, as a JWK.
Result<Json> pcp_public_jwk(const TpmKey& key, const std::array<std::uint8_t, 4>& magic) {
    auto blob = key.export_public_blob();
    if (!blob)
        return blob.error();
    const bool expected = std::equal(magic.begin(), magic.end(), blob->begin());
    const bool known = std::equal(os::kEcdhBlobMagic.begin(), os::kEcdhBlobMagic.end(), blob->begin()) ||
                       std::equal(os::kEcdsaBlobMagic.begin(), os::kEcdsaBlobMagic.end(), blob->begin());
    const bool length_32 = (*blob)[4] == 32 && (*blob)[5] == 0 && (*blob)[6] == 0 && (*blob)[7] == 0;
    std::array<std::uint8_t, 65> point{};
    point[0] = 0x04;
    std::copy(blob->begin() + 8, blob->end(), point.begin() + 1);
    ct::base::secure_wipe(blob->data(), blob->size());
    if (!expected || !known || !length_32)
        return invalid("unexpected public key blob");
    return p256_point_to_jwk(point);
}

Result<std::vector<std::uint8_t>> pcp_sign_es256(const TpmKey& key, const SignatureAlgorithm& algorithm,
                                                 std::span<const std::uint8_t> data) {
    if (algorithm.known != SignatureAlgorithm::es256)
        return device_key_error(DeviceKeyError::unsupported_algorithm, "only ES256");
    if (data.size() > kDeviceKeyMessageLimit)
        return operation_failed("message too long");
    const auto digest = ct::base::crypto::sha256(data);
    auto signature = key.sign_digest(digest);
    if (!signature)
        return operation_failed(signature.error().message);
    return std::vector<std::uint8_t>(signature->begin(), signature->end());
}

Result<std::vector<std::uint8_t>> pcp_agree(const TpmKey& key, std::span<const std::uint8_t> peer) {
    if (peer.size() != 65 || peer[0] != 0x04)
        return invalid("peer is not an uncompressed P-256 point");
    auto secret = key.agree(peer);
    if (!secret || secret->size() != 32)
        return operation_failed(secret ? "shared secret of the wrong size" : secret.error().message);
    return std::vector<std::uint8_t>(secret->span().begin(), secret->span().end());
}

bool is_integer_2(const Json* value) {
    if (!value)
        return false;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>() == static_cast<std::uint64_t>(kMetadataVersion);
    return value->is_number_integer() && value->get<std::int64_t>() == kMetadataVersion;
}

Result<DeviceKeyRole> role_of(const Json* value) {
    if (!value || !value->is_string())
        return invalid("metadata role is not a text");
    const auto& role = value->get_ref<const String&>();
    if (role == "identity")
        return DeviceKeyRole::identity;
    if (role == "quick")
        return DeviceKeyRole::quick;
    if (role == "strong")
        return DeviceKeyRole::strong;
    return invalid("unknown metadata role");
}

std::string_view name_of(const Json& value) { return {value.get_ref<const String&>().data(), value.get_ref<const String&>().size()}; }

// The identity key's two public keys must differ: one key under two names is no pair.
Result<Json> metadata_of(DeviceKeyRole role, const PendingPcpKey* agreement, const Json* agreement_jwk,
                         const PendingPcpKey& signing, const Json& signing_jwk) {
    Json metadata = Json::object();
    metadata["version"] = kMetadataVersion;
    metadata["role"] = text(device_key_role_name(role));
    metadata["key_kind"] = text(kKeyKind);
    if (agreement) {
        metadata["key_name"] = text(agreement->name());
        metadata["public_jwk"] = *agreement_jwk;
        metadata["signing_key_name"] = text(signing.name());
        metadata["identity_sign_jwk"] = signing_jwk;
    } else {
        metadata["key_name"] = text(signing.name());
        metadata["public_jwk"] = signing_jwk;
    }
    return metadata;
}

}  // namespace

Status require_local_system() {
    const auto identity = query_process_identity(static_cast<std::uint32_t>(::getpid()));
    if (!identity)
        return device_key_error(DeviceKeyError::key_unavailable, "process identity unreadable");
    const auto sid = convert_sid_to_string(identity->sid);
    if (!sid || *sid != kLocalSystemSidText)
        return device_key_error(DeviceKeyError::key_unavailable, "not the service identity");
    return {};
}

Result<Json> p256_point_to_jwk(std::span<const std::uint8_t> point) {
    if (point.size() != 65 || point[0] != 0x04)
        return invalid("not an uncompressed P-256 point");
    Json jwk = Json::object();
    jwk["kty"] = "EC";
    jwk["crv"] = "P-256";
    jwk["x"] = text(ct::base::base64url_encode(point.subspan(1, 32)));
    jwk["y"] = text(ct::base::base64url_encode(point.subspan(33, 32)));
    return jwk;
}

Result<std::array<std::uint8_t, 65>> jwk_to_ec_point(const Json& jwk) {
    const Json* kty = member(jwk, "kty");
    const Json* crv = member(jwk, "crv");
    if (!kty || !kty->is_string() || *kty != "EC" || !crv || !crv->is_string() || *crv != "P-256")
        return invalid("not a P-256 JWK");
    for (const char* secret : {"d", "p", "q", "dp", "dq", "qi", "oth", "k"})
        if (jwk.contains(secret))
            return invalid("JWK carries a private member");
    std::array<std::uint8_t, 65> point{};
    point[0] = 0x04;
    std::size_t at = 1;
    for (const char* name : {"x", "y"}) {
        const Json* coordinate = member(jwk, name);
        if (!coordinate || !coordinate->is_string())
            return invalid("JWK coordinate is not a text");
        const auto bytes = ct::base::base64url_decode(name_of(*coordinate));
        if (!bytes || bytes->size() != 32)
            return invalid("JWK coordinate is not 32 bytes");
        std::copy(bytes->begin(), bytes->end(), point.begin() + static_cast<std::ptrdiff_t>(at));
        at += 32;
    }
    if (!ct::base::crypto::parse_p256_point(point))
        return invalid("JWK coordinates are not a point of the curve");
    return point;
}

PcpDeviceKey::PcpDeviceKey(DeviceKeyRole role, std::shared_ptr<TpmKeyStore> store, std::shared_ptr<const TpmKey> signing,
                           std::shared_ptr<const TpmKey> agreement, JsonBox metadata)
    : role_(role),
      store_(std::move(store)),
      signing_(std::move(signing)),
      agreement_(std::move(agreement)),
      metadata_(std::move(metadata)) {}

Result<std::vector<std::uint8_t>> PcpDeviceKey::sign(const SignatureAlgorithm& algorithm,
                                                     std::span<const std::uint8_t> data) const {
    return pcp_sign_es256(*signing_, algorithm, data);
}

Result<std::vector<std::uint8_t>> PcpDeviceKey::agree(std::span<const std::uint8_t> peer) const {
    if (role_ != DeviceKeyRole::identity || !agreement_)
        return device_key_error(DeviceKeyError::unsupported_algorithm, "this key does not agree");
    return pcp_agree(*agreement_, peer);
}

Result<PublicJwk> PcpDeviceKey::public_jwk() const {
    const Json* jwk = member(*metadata_, "public_jwk");
    if (!jwk)
        return invalid("metadata has no public JWK");
    // The records' reader, as every peer reads a key: `kty` required, a null member kept.
    const auto read = ct::records::from_value<ct::records::PublicJwk>(*jwk);
    if (!read)
        return invalid("metadata's public JWK is not a key");
    return public_jwk_of_object(ct::records::to_value(*read));
}

std::optional<PublicJwk> PcpDeviceKey::identity_sign_jwk() const {
    if (role_ != DeviceKeyRole::identity)
        return std::nullopt;
    const Json* jwk = member(*metadata_, "identity_sign_jwk");
    if (!jwk)
        return std::nullopt;
    auto read = read_public_jwk(*jwk);
    if (!read)
        return std::nullopt;
    return std::move(*read);
}

LocalAuthKind PcpDeviceKey::local_auth_kind() const { return local_auth_kind_of(role_); }

KeyKind PcpDeviceKey::key_kind() const { return KeyKind::of(KeyKind::pcp_tpm); }

Result<std::shared_ptr<PcpDeviceKey>> create_pcp_device_key(const TpmStoreOpener& opener, DeviceKeyRole role) {
    CT_TRY(require_local_system());
    if (role == DeviceKeyRole::strong)
        return device_key_error(DeviceKeyError::unsupported_algorithm, "the strong key lives in the agent");
    CT_ASSIGN_OR_RETURN(auto store, open_pcp_provider(opener));

    std::optional<PendingPcpKey> agreement;
    if (role == DeviceKeyRole::identity) {
        CT_ASSIGN_OR_RETURN(auto made, create_pcp_key(store, DeviceKeyRole::identity, TpmKeyAlgorithm::ecdh_p256));
        agreement.emplace(std::move(made));
    }
    CT_ASSIGN_OR_RETURN(auto signing, create_pcp_key(store, role, TpmKeyAlgorithm::ecdsa_p256));
    CT_ASSIGN_OR_RETURN(const Json signing_jwk, pcp_public_jwk(*signing.key(), os::kEcdsaBlobMagic));
    const std::span<const std::uint8_t> self_test(reinterpret_cast<const std::uint8_t*>(kDeviceKeySelfTest.data()),
                                                  kDeviceKeySelfTest.size());
    CT_TRY(pcp_sign_es256(*signing.key(), SignatureAlgorithm::of(SignatureAlgorithm::es256), self_test));

    std::optional<Json> agreement_jwk;
    if (agreement) {
        CT_ASSIGN_OR_RETURN(Json jwk, pcp_public_jwk(*agreement->key(), os::kEcdhBlobMagic));
        if (jwk == signing_jwk)
            return invalid("the identity keys are one key");
        CT_ASSIGN_OR_RETURN(const auto own_point, jwk_to_ec_point(jwk));
        CT_TRY(pcp_agree(*agreement->key(), own_point));
        agreement_jwk = std::move(jwk);
    }
    CT_ASSIGN_OR_RETURN(Json metadata, metadata_of(role, agreement ? &*agreement : nullptr,
                                                   agreement_jwk ? &*agreement_jwk : nullptr, signing, signing_jwk));
    auto key = std::make_shared<PcpDeviceKey>(role, store, signing.key(), agreement ? agreement->key() : nullptr,
                                              JsonBox(std::move(metadata)));
    if (agreement)
        agreement->disarm();
    signing.disarm();
    return key;
}

Result<std::shared_ptr<PcpDeviceKey>> open_pcp_device_key(const TpmStoreOpener& opener, const Json& metadata) {
    CT_TRY(require_local_system());
    CT_ASSIGN_OR_RETURN(const DeviceKeyRole role, role_of(member(metadata, "role")));
    const Json* key_name = member(metadata, "key_name");
    const Json* kind = member(metadata, "key_kind");
    if (!key_name || !key_name->is_string() || !is_integer_2(member(metadata, "version")) || !kind ||
        !kind->is_string() || *kind != text(kKeyKind) || role == DeviceKeyRole::strong)
        return invalid("metadata is not that of a TPM device key");
    CT_ASSIGN_OR_RETURN(auto store, open_pcp_provider(opener));
    const Json* public_jwk = member(metadata, "public_jwk");
    const Json* signing_name = member(metadata, "signing_key_name");
    const Json* sign_jwk = member(metadata, "identity_sign_jwk");
    const auto same = [](const Json& read, const Json* stored) { return stored && read == *stored; };

    std::shared_ptr<const TpmKey> agreement, signing;
    if (role == DeviceKeyRole::identity) {
        if (!signing_name || !signing_name->is_string() || *signing_name == *key_name ||
            (public_jwk && sign_jwk && *public_jwk == *sign_jwk))
            return invalid("identity metadata does not name two keys");
        CT_ASSIGN_OR_RETURN(agreement, open_pcp_key(store, name_of(*key_name), DeviceKeyRole::identity));
        CT_ASSIGN_OR_RETURN(signing, open_pcp_key(store, name_of(*signing_name), DeviceKeyRole::identity));
        CT_ASSIGN_OR_RETURN(const Json stored_agreement, pcp_public_jwk(*agreement, os::kEcdhBlobMagic));
        CT_ASSIGN_OR_RETURN(const Json stored_signing, pcp_public_jwk(*signing, os::kEcdsaBlobMagic));
        if (!same(stored_agreement, public_jwk) || !same(stored_signing, sign_jwk))
            return invalid("metadata does not match the stored keys");
    } else {
        if (signing_name || sign_jwk)
            return invalid("quick metadata names a second key");
        CT_ASSIGN_OR_RETURN(signing, open_pcp_key(store, name_of(*key_name), DeviceKeyRole::quick));
        CT_ASSIGN_OR_RETURN(const Json stored_signing, pcp_public_jwk(*signing, os::kEcdsaBlobMagic));
        if (!same(stored_signing, public_jwk))
            return invalid("metadata does not match the stored key");
    }
    return std::make_shared<PcpDeviceKey>(role, std::move(store), std::move(signing), std::move(agreement),
                                          JsonBox(metadata));
}

Json pcp_key_inventory(const TpmStoreOpener& opener) {
    Json inventory = Json::object();
    inventory["evidence"] = "pcp_machine_key_inventory";
    inventory["pcp_ecdh"] = nullptr;
    inventory["pcp_ecdsa"] = nullptr;
    inventory["ready"] = false;
    if (!require_local_system())
        return inventory;
    auto store = open_pcp_provider(opener);
    if (!store)
        return inventory;
    // One more than the limit is never asked for: the limit itself already ends the count.
    auto names = (*store)->key_names(kPcpInventoryLimit);
    if (!names || names->size() >= kPcpInventoryLimit)
        return inventory;
    bool ecdh = false, ecdsa = false;
    for (const std::string& name : *names) {
        if (!ct::base::is_valid_utf8(name))
            return inventory;
        if (!ct::base::is_device_key_name(name, "identity"))
            continue;
        auto key = open_pcp_key(*store, name, DeviceKeyRole::identity);
        if (!key)
            return inventory;
        auto blob = (*key)->export_public_blob();
        if (!blob)
            return inventory;
        const bool is_ecdh = std::equal(os::kEcdhBlobMagic.begin(), os::kEcdhBlobMagic.end(), blob->begin());
        const bool is_ecdsa = std::equal(os::kEcdsaBlobMagic.begin(), os::kEcdsaBlobMagic.end(), blob->begin());
        if (!pcp_public_jwk(**key, is_ecdh ? os::kEcdhBlobMagic : os::kEcdsaBlobMagic))
            return inventory;
        ct::base::secure_wipe(blob->data(), blob->size());
        ecdh = ecdh || is_ecdh;
        ecdsa = ecdsa || is_ecdsa;
    }
    inventory["pcp_ecdh"] = ecdh;
    inventory["pcp_ecdsa"] = ecdsa;
    inventory["ready"] = ecdh && ecdsa;
    return inventory;
}

namespace {

class MachineDeviceKeyFactory final : public DeviceKeyFactory {
  public:
    MachineDeviceKeyFactory(AgentKeyLink agent, TpmStoreOpener store)
        : agent_(std::move(agent)), store_(std::move(store)) {}

    std::unique_ptr<DeviceKeyFactory> copy() const override {
        return std::make_unique<MachineDeviceKeyFactory>(agent_, store_);
    }

    Result<CreatedDeviceKey> create_device_key(DeviceKeyRole role) const override {
        if (role == DeviceKeyRole::strong) {
            auto key = agent_device_key_request(agent_, role);
            if (!key)
                return unavailable();
            return CreatedDeviceKey{*key, JsonBox((*key)->descriptor())};
        }
        auto key = create_pcp_device_key(store_, role);
        if (!key)
            return unavailable();
        return CreatedDeviceKey{*key, JsonBox((*key)->metadata())};
    }

    Result<std::shared_ptr<DeviceKey>> open_device_key(DeviceKeyRole role, const Json& metadata) const override {
        if (role == DeviceKeyRole::strong) {
            auto key = wrap_agent_key_reply(agent_, role, metadata);
            if (!key)
                return unavailable();
            return std::shared_ptr<DeviceKey>(std::move(*key));
        }
        auto key = open_pcp_device_key(store_, metadata);
        if (!key)
            return unavailable();
        return std::shared_ptr<DeviceKey>(std::move(*key));
    }

  private:
    // The cause stays here: the remote engine answers every failure alike.
    static Error unavailable() { return device_key_error(DeviceKeyError::key_unavailable, "key_unavailable"); }

    AgentKeyLink agent_;
    TpmStoreOpener store_;
};

}  // namespace

std::unique_ptr<DeviceKeyFactory> make_device_key_factory(AgentKeyLink agent, TpmStoreOpener store) {
    return std::make_unique<MachineDeviceKeyFactory>(std::move(agent), std::move(store));
}

}  // namespace ct::platform

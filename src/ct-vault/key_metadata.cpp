/*
 * Reads, writes and checks the metadata records that describe how a master key is held: a provider
 * with its key blob and peer key, a recovery wrap and an optional device binding. The readers turn
 * JSON into records and look only at shape, while the checks decode the base64 members and test
 * sizes and layouts per provider. A record that was read is therefore not yet a valid one; code
 * that needs the decoded bytes takes them from the check's result. The version of the hardware
 * metadata selects the provider's rules, version n standing for the provider at position n - 1.
 */
#include "ct-vault/key_metadata.hpp"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "ct-base/base64.hpp"
#include "ct-vault/file_protection.hpp"
#include "ct-vault/record_fields.hpp"
#include "ct-vault/text.hpp"

namespace ct::vault {

using base::Error;
using base::Result;
using base::json::Document;
using base::json::Json;
using base::json::OrderedJson;
using base::json::RecordReader;
using base::json::String;

namespace {

// The position of a name is the provider's numeric value: key_provider_name indexes by it and
// parse_key_provider casts the index back. Reordering the names without the enumerators would
// change the meaning of stored records.
constexpr std::string_view kProviderNames[] = {"secure_enclave", "windows_hello", "tpm2", "software_key",
                                               "device_identity"};

constexpr std::string_view kHelloKeyPrefix = "corsanth.vault.";
constexpr std::size_t kHelloKeyNameLength = 47;  // prefix + 32 hexadecimal digits

// TPM2B_PUBLIC of an ECDH key on NIST P-256: every byte outside the two coordinates.
constexpr std::uint8_t kTpmTemplateHead[24] = {0x00, 0x58, 0x00, 0x23, 0x00, 0x0B, 0x00, 0x02, 0x04, 0x72, 0x00, 0x00,
                                               0x00, 0x10, 0x00, 0x19, 0x00, 0x0B, 0x00, 0x03, 0x00, 0x10, 0x00, 0x20};
// The 24 bytes of the head, a 32-byte coordinate, a 2-byte length and the second 32-byte
// coordinate: 24 + 32 + 2 + 32 = 90.
constexpr std::size_t kTpmPublicSize = 90;

// One text serves all the hardware checks, so the caller learns that the metadata was refused but
// not which test refused it.
Error corrupt_hardware_metadata() {
    return Error::invalid(pick_text("硬件密钥元数据已损坏或版本不受支持", "Hardware key metadata is corrupt or unsupported"));
}

Error corrupt_recovery_wrap() {
    return Error::invalid(pick_text("恢复密钥元数据损坏或版本不受支持", "Recovery key metadata is corrupt or unsupported"));
}

Error corrupt_device_binding() {
    return Error::invalid(pick_text("凭证库元数据已损坏（设备绑定版本或摘要无效）",
                                    "Vault metadata is corrupt (invalid device binding version or digest)"));
}

// ---- readers (unknown members refused) ----

Result<std::uint32_t> read_u32(const RecordReader& r, std::string_view member) {
    // The limit handed to the reader is what the narrowing cast below relies on to lose no bits.
    CT_ASSIGN_OR_RETURN(const auto n, fields::required_unsigned(r, member, UINT32_MAX, "u32"));
    return static_cast<std::uint32_t>(n);
}

// Takes a provider in two forms, the plain string "tpm2" or the tagged object. An object with no
// member, with several, or with a value other than null is refused as the wrong type, before any
// name is looked up.
Result<KeyProvider> read_key_provider(const Document& doc, const RecordReader& r, const Json& value) {
    std::string_view name;
    if (value.is_string()) {
        const auto& s = value.get_ref<const String&>();
        name = std::string_view(s.data(), s.size());
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        // The tagged form of a unit variant: {"tpm2":null}. A tag given twice is not one tag,
        // even when the reader kept only one of them.
        const auto& key = value.get_ref<const Json::object_t&>().begin()->first;
        name = std::string_view(key.data(), key.size());
        if (doc.key_repeated(value, name))
            return Error::invalid("invalid value: expected a map with a single key");
    } else {
        return r.invalid_type("provider", "enum KeyProvider");
    }
    const auto provider = parse_key_provider(name);
    // The name had the right form but matches no provider, so the error is given the full list of
    // accepted names.
    if (!provider)
        return base::json::unknown_variant(
            name, {kProviderNames[0], kProviderNames[1], kProviderNames[2], kProviderNames[3], kProviderNames[4]});
    return *provider;
}

Result<EnclaveMetadata> read_enclave(const Document& doc, const Json& value) {
    CT_ASSIGN_OR_RETURN(auto r, RecordReader::open(&doc, value, "struct EnclaveMetadata",
                                                   {"version", "key_blob", "peer_public_key"}));
    // Unknown members are refused before any value is read, so a record carrying something this
    // code does not understand is never partly accepted.
    CT_TRY(r.refuse_unknown());
    EnclaveMetadata out;
    CT_ASSIGN_OR_RETURN(out.version, read_u32(r, "version"));
    CT_ASSIGN_OR_RETURN(out.key_blob, fields::required_text(r, "key_blob"));
    CT_ASSIGN_OR_RETURN(out.peer_public_key, fields::required_text(r, "peer_public_key"));
    return out;
}

Result<WrappedMasterKey> read_wrap(const Document& doc, const Json& value) {
    CT_ASSIGN_OR_RETURN(auto r, RecordReader::open(&doc, value, "struct WrappedMasterKey",
                                                   {"version", "salt", "nonce", "ciphertext"}));
    CT_TRY(r.refuse_unknown());
    WrappedMasterKey out;
    CT_ASSIGN_OR_RETURN(out.version, read_u32(r, "version"));
    CT_ASSIGN_OR_RETURN(out.salt, fields::required_text(r, "salt"));
    CT_ASSIGN_OR_RETURN(out.nonce, fields::required_text(r, "nonce"));
    CT_ASSIGN_OR_RETURN(out.ciphertext, fields::required_text(r, "ciphertext"));
    return out;
}

Result<DeviceBinding> read_binding(const Document& doc, const Json& value) {
    CT_ASSIGN_OR_RETURN(auto r, RecordReader::open(&doc, value, "struct DeviceBinding", {"version", "digest"}));
    CT_TRY(r.refuse_unknown());
    DeviceBinding out;
    CT_ASSIGN_OR_RETURN(out.version, read_u32(r, "version"));
    CT_ASSIGN_OR_RETURN(out.digest, fields::required_text(r, "digest"));
    return out;
}

Result<HelloMetadata> read_hello(const Document& doc, const Json& value) {
    CT_ASSIGN_OR_RETURN(auto r, RecordReader::open(&doc, value, "struct HelloMetadata",
                                                   {"key_name", "public_key", "tpm_backed"}, 2));
    CT_TRY(r.refuse_unknown());
    HelloMetadata out;
    CT_ASSIGN_OR_RETURN(out.key_name, fields::required_text(r, "key_name"));
    CT_ASSIGN_OR_RETURN(out.public_key, fields::required_text(r, "public_key"));
    // When the member is absent the field stays empty, the same state that the writer stores as
    // null.
    if (const Json* v = fields::optional(r, "tpm_backed")) {
        CT_ASSIGN_OR_RETURN(out.tpm_backed, fields::boolean(r, "tpm_backed", *v));
    }
    return out;
}

Result<TpmMetadata> read_tpm(const Document& doc, const Json& value) {
    CT_ASSIGN_OR_RETURN(auto r, RecordReader::open(&doc, value, "struct TpmMetadata", {"public_blob", "private_blob"}));
    CT_TRY(r.refuse_unknown());
    TpmMetadata out;
    CT_ASSIGN_OR_RETURN(out.public_blob, fields::required_text(r, "public_blob"));
    CT_ASSIGN_OR_RETURN(out.private_blob, fields::required_text(r, "private_blob"));
    return out;
}

// The view borrows the vector's bytes without copying, so the vector must outlive it and stay
// unchanged while it is in use.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The decoded key blob of this provider is itself a JSON text, so it goes through the same strict
// record reader as the outer metadata.
Result<HelloMetadata> parse_hello_blob(const std::vector<std::uint8_t>& blob) {
    CT_ASSIGN_OR_RETURN(Document doc, base::json::parse(as_text(blob)));
    return read_hello(doc, doc.root());
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool hello_blob_ok(const std::vector<std::uint8_t>& blob) {
    auto hello = parse_hello_blob(blob);
    if (!hello.ok())
        return false;
    const std::string& name = hello->key_name;
    // The length test must come first: it guarantees that the iterator 15 characters in, just past
    // the prefix, lies inside the name. The remaining 47 - 15 = 32 characters must then all be
    // hexadecimal digits, in either case.
    if (name.size() != kHelloKeyNameLength || name.compare(0, kHelloKeyPrefix.size(), kHelloKeyPrefix) != 0 ||
        !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kHelloKeyPrefix.size()), name.end(), is_hex_digit))
        return false;
    // Bounds the text before it is decoded; 1024 base64 characters give at most 768 bytes.
    if (hello->public_key.size() > 1024)
        return false;
    const auto public_key = base::base64_decode(hello->public_key);
    return public_key && !public_key->empty();
}

// Accepts a blob only when both halves have the expected layout. The public half must equal the
// fixed template everywhere but in the coordinates, and the private half must state its own length
// correctly.
bool tpm_blob_ok(const std::vector<std::uint8_t>& blob) {
    auto doc = base::json::parse(as_text(blob));
    if (!doc.ok())
        return false;
    auto tpm = read_tpm(*doc, doc->root());
    if (!tpm.ok())
        return false;
    const auto pub = base::base64_decode(tpm->public_blob);
    // The size is compared first because memcmp reads 24 bytes and the indexes reach 57. The first
    // coordinate fills bytes 24 to 55, so bytes 56 and 57 are the length of the second, 0x0020 =
    // 32, which fills bytes 58 to 89.
    if (!pub || pub->size() != kTpmPublicSize ||
        std::memcmp(pub->data(), kTpmTemplateHead, sizeof kTpmTemplateHead) != 0 || (*pub)[56] != 0x00 ||
        (*pub)[57] != 0x20)
        return false;
    const auto priv = base::base64_decode(tpm->private_blob);
    // At least two bytes are needed for the length prefix read next, and they also keep the
    // subtraction of 2 from wrapping around.
    if (!priv || priv->size() < 2 || priv->size() > 1024)
        return false;
    // The prefix is big-endian and does not count itself: a blob starting 0x00 0x7E declares 126
    // bytes and must be 128 bytes long in total.
    const std::size_t declared = (std::size_t{(*priv)[0]} << 8) | (*priv)[1];
    return declared == priv->size() - 2;
}

// The layout is an outer length, then two coordinates that each carry a length: 2 + 2 + 32 + 2 +
// 32 = 70. The outer length 0x0044 is 68, the 70 bytes less its own two, and the second
// coordinate's length sits at 36 because the first fills bytes 4 to 35.
bool tpm_point_ok(const std::vector<std::uint8_t>& p) {
    return p.size() == 70 && p[0] == 0x00 && p[1] == 0x44 && p[2] == 0x00 && p[3] == 0x20 && p[36] == 0x00 &&
           p[37] == 0x20;
}

// Only the role member is examined, so other members are tolerated here, unlike in the record
// readers that refuse unknown ones.
bool device_identity_blob_ok(const std::vector<std::uint8_t>& blob) {
    auto doc = base::json::parse(as_text(blob));
    if (!doc.ok() || !doc->root().is_object())
        return false;
    const auto& obj = doc->root().get_ref<const Json::object_t&>();
    const auto it = obj.find("role");
    // The type is tested before get_ref, which throws when the value is not a string.
    return it != obj.end() && it->second.is_string() && it->second.get_ref<const String&>() == "identity";
}

// An uncompressed point is the marker byte 0x04 and two 32-byte coordinates: 1 + 32 + 32 = 65.
bool uncompressed_p256_point(const std::vector<std::uint8_t>& p) { return p.size() == 65 && p[0] == 0x04; }

}  // namespace

// There is no range check, so the value must be one of the named providers.
std::string_view key_provider_name(KeyProvider provider) { return kProviderNames[static_cast<std::size_t>(provider)]; }

// The match is exact and case-sensitive; an unknown name gives an empty result and leaves the
// choice of error to the caller.
std::optional<KeyProvider> parse_key_provider(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kProviderNames); ++i)
        if (kProviderNames[i] == text)
            return static_cast<KeyProvider>(i);
    return std::nullopt;
}

// ---- writers ----

OrderedJson enclave_metadata_to_json(const EnclaveMetadata& meta) {
    OrderedJson out = OrderedJson::object();
    out["version"] = meta.version;
    out["key_blob"] = fields::json_text(meta.key_blob);
    out["peer_public_key"] = fields::json_text(meta.peer_public_key);
    return out;
}

OrderedJson hello_metadata_to_json(const HelloMetadata& meta) {
    OrderedJson out = OrderedJson::object();
    out["key_name"] = fields::json_text(meta.key_name);
    out["public_key"] = fields::json_text(meta.public_key);
    // Written null when unknown, never left out: readers tell "no attestation" from a record
    // that lacks the member.
    out["tpm_backed"] = meta.tpm_backed ? OrderedJson(*meta.tpm_backed) : OrderedJson(nullptr);
    return out;
}

OrderedJson tpm_metadata_to_json(const TpmMetadata& meta) {
    OrderedJson out = OrderedJson::object();
    out["public_blob"] = fields::json_text(meta.public_blob);
    out["private_blob"] = fields::json_text(meta.private_blob);
    return out;
}

OrderedJson master_key_metadata_to_json(const MasterKeyMetadata& meta) {
    OrderedJson out = OrderedJson::object();
    out["provider"] = fields::json_text(key_provider_name(meta.provider));
    out["enclave"] = enclave_metadata_to_json(meta.enclave);
    OrderedJson recovery = OrderedJson::object();
    recovery["version"] = meta.recovery.version;
    recovery["salt"] = fields::json_text(meta.recovery.salt);
    recovery["nonce"] = fields::json_text(meta.recovery.nonce);
    recovery["ciphertext"] = fields::json_text(meta.recovery.ciphertext);
    out["recovery"] = std::move(recovery);
    // An absent binding is left out altogether rather than written as null, and the reader treats
    // the member as optional, so the absence survives a round trip.
    if (meta.device_binding) {
        OrderedJson binding = OrderedJson::object();
        binding["version"] = meta.device_binding->version;
        binding["digest"] = fields::json_text(meta.device_binding->digest);
        out["device_binding"] = std::move(binding);
    }
    return out;
}

std::string write_master_key_metadata(const MasterKeyMetadata& meta) {
    return base::json::to_std(base::json::write_compact(master_key_metadata_to_json(meta)));
}

Result<EnclaveMetadata> read_enclave_metadata_json(const Document& doc, const Json& value) {
    return read_enclave(doc, value);
}

Result<MasterKeyMetadata> read_master_key_metadata_json(const Document& doc, const Json& value) {
    CT_ASSIGN_OR_RETURN(auto r, RecordReader::open(&doc, value, "struct MasterKeyMetadata",
                                                   {"provider", "enclave", "recovery", "device_binding"}, 3));
    CT_TRY(r.refuse_unknown());
    MasterKeyMetadata out;
    {
        // The stages follow the record's member order, so when several members are bad the error
        // reported is that of the first one.
        CT_ASSIGN_OR_RETURN(const Json* v, fields::required(r, "provider"));
        CT_ASSIGN_OR_RETURN(out.provider, read_key_provider(doc, r, *v));
    }
    {
        CT_ASSIGN_OR_RETURN(const Json* v, fields::required(r, "enclave"));
        CT_ASSIGN_OR_RETURN(out.enclave, read_enclave(doc, *v));
    }
    {
        CT_ASSIGN_OR_RETURN(const Json* v, fields::required(r, "recovery"));
        CT_ASSIGN_OR_RETURN(out.recovery, read_wrap(doc, *v));
    }
    if (const Json* v = fields::optional(r, "device_binding")) {
        CT_ASSIGN_OR_RETURN(out.device_binding, read_binding(doc, *v));
    }
    return out;
}

// ---- checks ----

Result<ValidatedKeyMetadata> validate_key_metadata(const EnclaveMetadata& meta) {
    // Versions outside 1 to 5 have no provider, and the text lengths are bounded before any
    // decoding work is done.
    if (meta.version < 1 || meta.version > 5 || meta.key_blob.size() > 8192 || meta.peer_public_key.size() > 128)
        return corrupt_hardware_metadata();
    auto blob = base::base64_decode(meta.key_blob);
    auto peer = base::base64_decode(meta.peer_public_key);
    // The decoded limit is a separate rule, since 8192 base64 characters may hold up to 6144
    // bytes. An empty blob is refused for all providers, but an empty peer key passes this point
    // because the software key requires it.
    if (!blob || !peer || blob->empty() || blob->size() > 4096)
        return corrupt_hardware_metadata();
    bool ok = false;
    // Version 3, for example, becomes position 2, which is tpm2. The range test above keeps the
    // cast within the five providers.
    switch (static_cast<KeyProvider>(meta.version - 1)) {
        case KeyProvider::secure_enclave:
            ok = uncompressed_p256_point(*peer);
            break;
        case KeyProvider::windows_hello:
            // read_hello_key_metadata copies the peer key into a fixed array and depends on this
            // exact size of 32.
            ok = hello_blob_ok(*blob) && peer->size() == 32;
            break;
        case KeyProvider::tpm2:
            ok = tpm_blob_ok(*blob) && tpm_point_ok(*peer);
            break;
        case KeyProvider::software_key:
            // A software key has no peer, so any peer bytes make the record invalid; the other
            // providers all need a peer key of a fixed size.
            ok = blob->size() == 32 && peer->empty();
            break;
        case KeyProvider::device_identity:
            ok = device_identity_blob_ok(*blob) && uncompressed_p256_point(*peer);
            break;
    }
    if (!ok)
        return corrupt_hardware_metadata();
    return ValidatedKeyMetadata{std::move(*blob), std::move(*peer)};
}

// The provider follows from the version alone, but it is given only once the blob and peer key
// have passed that provider's rules. The decoded bytes are dropped, so a caller that needs them
// calls validate_key_metadata itself.
Result<KeyProvider> key_metadata_provider(const EnclaveMetadata& meta) {
    if (meta.version < 1 || meta.version > 5)
        return corrupt_hardware_metadata();
    CT_TRY(validate_key_metadata(meta));
    return static_cast<KeyProvider>(meta.version - 1);
}

// Version 2 is position 1, windows_hello; any other version gets its own text here before the
// general check can report corruption.
Result<HelloKey> read_hello_key_metadata(const EnclaveMetadata& meta) {
    if (meta.version != 2)
        return Error::invalid(pick_text("此密钥不是 Corsanth Hello 密钥", "This key is not a Corsanth Hello key"));
    CT_ASSIGN_OR_RETURN(auto validated, validate_key_metadata(meta));
    // Validation parsed this blob already but returns only its bytes, so it is parsed again for
    // the members. A failure at this point contradicts the check just passed, which is why it is
    // reported as internal and not as corrupt metadata.
    auto hello = parse_hello_blob(validated.key_blob);
    if (!hello.ok())
        return wrap_internal_error(hello.error());
    HelloKey out;
    out.metadata = std::move(*hello);
    // The copy has no bound of its own and writes as many bytes as validation let through.
    std::copy(validated.peer_public_key.begin(), validated.peer_public_key.end(), out.peer_public_key.begin());
    return out;
}

// Decodes the three parts into fixed-size arrays, or refuses the whole wrap with a single text.
// Nothing is decrypted here, so success speaks for the sizes and not for the ciphertext's content.
Result<RecoveryWrapParts> check_recovery_wrap(const WrappedMasterKey& wrap) {
    if (wrap.version != 1 || wrap.salt.size() > 32 || wrap.nonce.size() > 32 || wrap.ciphertext.size() > 128)
        return corrupt_recovery_wrap();
    const auto salt = base::base64_decode(wrap.salt);
    const auto nonce = base::base64_decode(wrap.nonce);
    const auto ciphertext = base::base64_decode(wrap.ciphertext);
    RecoveryWrapParts out;
    // Each decode result is tested for presence before its size is read. The sizes must equal
    // those of the target arrays, so the copies below fill them exactly, with no overrun and no
    // leftover zero bytes.
    if (!salt || !nonce || !ciphertext || salt->size() != out.salt.size() || nonce->size() != out.nonce.size() ||
        ciphertext->size() != out.ciphertext.size())
        return corrupt_recovery_wrap();
    std::copy(salt->begin(), salt->end(), out.salt.begin());
    std::copy(nonce->begin(), nonce->end(), out.nonce.begin());
    std::copy(ciphertext->begin(), ciphertext->end(), out.ciphertext.begin());
    return out;
}

Result<std::array<std::uint8_t, 32>> check_device_binding(const DeviceBinding& binding) {
    // A 32-byte digest takes 44 base64 characters with padding, so 45 or more cannot be right and
    // are refused before decoding.
    if (binding.version != 1 || binding.digest.size() >= 45)
        return corrupt_device_binding();
    const auto digest = base::base64_decode(binding.digest);
    std::array<std::uint8_t, 32> out{};
    // The text limit alone would let shorter digests through, so the decoded size must match
    // exactly.
    if (!digest || digest->size() != out.size())
        return corrupt_device_binding();
    std::copy(digest->begin(), digest->end(), out.begin());
    return out;
}

}  // namespace ct::vault

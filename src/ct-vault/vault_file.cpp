#include "ct-vault/vault_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-base/base64.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/random.hpp"
#include "ct-vault/aad_labels.hpp"
#include "ct-vault/document_reader.hpp"
#include "ct-vault/document_writer.hpp"
#include "ct-vault/file_protection.hpp"
#include "ct-vault/os/key_files.hpp"
#include "ct-vault/os/private_files.hpp"
#include "ct-vault/record_fields.hpp"
#include "ct-vault/text.hpp"

namespace ct::vault {

using base::Error;
using base::Result;
using base::Status;
using base::json::Document;
using base::json::Json;
using base::json::OrderedJson;
using base::json::RecordReader;
using base::json::String;

namespace {

constexpr std::string_view kAlgorithm = "aes-256-gcm";

Error unsupported_format() { return Error::invalid(pick_text("不支持的凭证库格式", "Unsupported vault format")); }

Error tampered() {
    return Error::invalid(pick_text("凭证库解密失败：数据被篡改或主密钥不匹配",
                                    "Failed to decrypt vault: data has been tampered with or the master key does not match"));
}

Error unsupported_version() { return Error::invalid(pick_text("不支持的凭证库版本", "Unsupported vault version")); }

std::string_view provider_suffix(KeyProvider provider) {
    switch (provider) {
        case KeyProvider::secure_enclave:
            return labels::kSecureEnclaveSuffix;
        case KeyProvider::windows_hello:
            return labels::kWindowsHelloSuffix;
        case KeyProvider::tpm2:
            return labels::kTpm2Suffix;
        case KeyProvider::software_key:
            return labels::kSoftwareKeySuffix;
        case KeyProvider::device_identity:
            return labels::kDeviceIdentitySuffix;
    }
    return {};
}

std::vector<std::uint8_t> file_bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

template <std::size_t N>
bool decode_exact(std::string_view text, std::array<std::uint8_t, N>& out) {
    const auto bytes = base::base64_decode(text);
    if (!bytes || bytes->size() != N)
        return false;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return true;
}

}  // namespace

namespace {

// Text the JSON writer puts out as it is: printable ASCII without quote or backslash. The
// base64 members and the algorithm name always are.
bool written_unescaped(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

}  // namespace

namespace {

// The outer record written directly into `out` (emptied first, its storage kept): going through
// the JSON tree copies the 3.4 MB ciphertext text of a large vault twice and grows the output
// one piece at a time. The bytes are those of the tree writer (tested). `put_ct` appends the
// text of the `ct` member.
template <class PutCt>
void write_outer_record(const EncryptedFile& file, std::size_t ct_size, PutCt&& put_ct, std::string& out) {
    const std::string metadata = file.master_key ? write_master_key_metadata(*file.master_key) : std::string();
    out.clear();
    out.reserve(64 + file.alg.size() + file.iv.size() + file.tag.size() + ct_size + metadata.size());
    out += "{\"v\":";
    out += std::to_string(file.v);
    for (const auto& [name, text] : {std::pair<std::string_view, std::string_view>{"alg", file.alg},
                                     {"iv", file.iv},
                                     {"tag", file.tag}}) {
        out += ",\"";
        out += name;
        out += "\":\"";
        out += text;
        out += '"';
    }
    out += ",\"ct\":\"";
    put_ct(out);
    out += '"';
    if (file.master_key) {
        out += ",\"master_key\":";
        out += metadata;
    }
    out += '}';
}

}  // namespace

std::string encode_encrypted_file(const EncryptedFile& file) {
    // A member that would need escaping takes the tree writer.
    if (!written_unescaped(file.alg) || !written_unescaped(file.iv) || !written_unescaped(file.tag) ||
        !written_unescaped(file.ct))
        return encode_encrypted_file_through_tree(file);
    std::string out;
    write_outer_record(file, file.ct.size(), [&](std::string& o) { o += file.ct; }, out);
    return out;
}

std::string encode_encrypted_file_through_tree(const EncryptedFile& file) {
    OrderedJson out = OrderedJson::object();
    out["v"] = file.v;
    out["alg"] = fields::json_text(file.alg);
    out["iv"] = fields::json_text(file.iv);
    out["tag"] = fields::json_text(file.tag);
    out["ct"] = fields::json_text(file.ct);
    if (file.master_key)
        out["master_key"] = master_key_metadata_to_json(*file.master_key);
    return base::json::to_std(base::json::write_compact(out));
}

Result<EncryptedFile> parse_encrypted_file(std::string_view bytes) {
    if (auto direct = read_encrypted_file(bytes))
        return std::move(*direct);
    return parse_encrypted_file_through_tree(bytes);
}

Result<EncryptedFile> parse_encrypted_file_through_tree(std::string_view bytes) {
    CT_ASSIGN_OR_RETURN(Document doc, base::json::parse(bytes));
    CT_ASSIGN_OR_RETURN(auto r, RecordReader::open(&doc, doc.root(), "struct EncryptedFile",
                                                   {"v", "alg", "iv", "tag", "ct", "master_key"}, 5));
    EncryptedFile out;
    CT_ASSIGN_OR_RETURN(const auto v, fields::required_unsigned(r, "v", 255, "u8"));
    out.v = static_cast<std::uint8_t>(v);
    CT_ASSIGN_OR_RETURN(out.alg, fields::required_text(r, "alg"));
    CT_ASSIGN_OR_RETURN(out.iv, fields::required_text(r, "iv"));
    CT_ASSIGN_OR_RETURN(out.tag, fields::required_text(r, "tag"));
    CT_ASSIGN_OR_RETURN(out.ct, fields::required_text(r, "ct"));
    if (const Json* m = fields::optional(r, "master_key")) {
        CT_ASSIGN_OR_RETURN(out.master_key, read_master_key_metadata_json(doc, *m));
    }
    return out;
}

Result<CheckedFile> check_encrypted_file(const EncryptedFile& file) { return check_encrypted_file(file, file.ct); }

namespace {

// The checks of check_encrypted_file in their order. With `decode_ct` the ciphertext is
// decoded into `out`; without, `ct` is only proved to be the canonical text of some bytes,
// which refuses every file the decoding refuses.
Status check_outer_fields(const EncryptedFile& file, std::string_view ct_text, bool decode_ct, CheckedFile& out) {
    if (file.v != 1 || file.alg != kAlgorithm)
        return unsupported_format();
    if (!decode_exact(file.iv, out.nonce) || !decode_exact(file.tag, out.tag))
        return tampered();
    if (!decode_ct)
        return ct_text.empty() || !base::is_canonical_base64(ct_text) ? Status(tampered()) : Status();
    auto ct = base::base64_decode(ct_text);
    if (!ct || ct->empty())
        return tampered();
    out.ciphertext = std::move(*ct);
    return {};
}

}  // namespace

Result<CheckedFile> check_encrypted_file(const EncryptedFile& file, std::string_view ct_text) {
    CheckedFile out;
    CT_TRY(check_outer_fields(file, ct_text, true, out));
    return out;
}

Result<std::vector<std::uint8_t>> build_vault_aad(const std::optional<MasterKeyMetadata>& metadata) {
    std::vector<std::uint8_t> aad = file_bytes_of(labels::kVaultBase);
    if (!metadata)
        return aad;
    const std::string_view suffix = provider_suffix(metadata->provider);
    aad.insert(aad.end(), suffix.begin(), suffix.end());
    // Written afresh from the parsed record, never copied from the file: a reader and a
    // writer agree only through this one writer.
    const std::string record = write_master_key_metadata(*metadata);
    aad.insert(aad.end(), record.begin(), record.end());
    return aad;
}

Result<std::vector<std::uint8_t>> aes256gcm_encrypt(MasterKeyView key, std::span<const std::uint8_t, 12> nonce,
                                                    std::span<const std::uint8_t> aad,
                                                    std::span<const std::uint8_t> plaintext) {
    auto sealed = base::crypto::aes256gcm_seal(key, nonce, aad, plaintext);
    if (!sealed.ok())
        return wrap_internal_error(sealed.error());
    return std::move(*sealed);
}

Result<base::SecretBuffer> aes256gcm_decrypt(MasterKeyView key, std::span<const std::uint8_t, 12> nonce,
                                             std::span<const std::uint8_t> aad,
                                             std::span<const std::uint8_t> ciphertext,
                                             std::span<const std::uint8_t, 16> tag) {
    auto opened = base::crypto::aes256gcm_open(key, nonce, aad, ciphertext, tag);
    if (!opened.ok())
        return Error::invalid(pick_text("解密失败", "Decryption failed"));
    return std::move(*opened);
}

Result<VaultData> decrypt_vault_file(const EncryptedFile& file, MasterKeyView key) {
    CT_ASSIGN_OR_RETURN(const CheckedFile checked, check_encrypted_file(file));
    return decrypt_checked_file(file, checked, key);
}

namespace {

// Opens the file's ciphertext under the labels it may carry and gives the first plaintext that
// opens to `read`. A plaintext that opened but does not read is final: it is not tried under
// another label. The plaintext is wiped when it goes out of scope, whatever the outcome.
template <typename Read>
auto open_checked_file(const EncryptedFile& file, const CheckedFile& checked, MasterKeyView key, Read&& read)
    -> decltype(read(std::string_view())) {
    std::vector<std::vector<std::uint8_t>> candidates;
    if (file.master_key) {
        CT_ASSIGN_OR_RETURN(auto aad, build_vault_aad(file.master_key));
        candidates.push_back(std::move(aad));
    } else {
        candidates.push_back(file_bytes_of(labels::kVaultBase));
        candidates.push_back(file_bytes_of(labels::kVaultLegacy));
    }
    for (const auto& aad : candidates) {
        auto plaintext = aes256gcm_decrypt(key, checked.nonce, aad, checked.ciphertext, checked.tag);
        if (!plaintext.ok())
            continue;
        return read(plaintext->view());
    }
    return tampered();
}

Result<VaultData> read_document(std::string_view plaintext) {
    auto data = decode_vault_data(plaintext);
    if (!data.ok())
        return wrap_internal_error(data.error());
    if (data->version != 1)
        return unsupported_version();
    return std::move(*data);
}

}  // namespace

Result<VaultData> decrypt_checked_file(const EncryptedFile& file, const CheckedFile& checked, MasterKeyView key) {
    return open_checked_file(file, checked, key, read_document);
}

Result<CheckedCredential> decrypt_checked_file_credential(const EncryptedFile& file, const CheckedFile& checked,
                                                          MasterKeyView key, std::string_view type,
                                                          std::string_view name) {
    return open_checked_file(file, checked, key, [&](std::string_view plaintext) -> Result<CheckedCredential> {
        // Accepted by the one-record read means accepted by the whole read with the same
        // records, so only the version is left to check.
        if (auto one = read_vault_document_credential(plaintext, type, name)) {
            if (one->version != 1)
                return unsupported_version();
            return CheckedCredential{std::nullopt, one->type_known, std::move(one->record)};
        }
        CT_ASSIGN_OR_RETURN(VaultData data, read_document(plaintext));
        return CheckedCredential{std::move(data), false, std::nullopt};
    });
}

Result<std::string> encrypt_vault_file(const VaultData& data, MasterKeyView key,
                                       const std::optional<MasterKeyMetadata>& metadata) {
    CT_ASSIGN_OR_RETURN(SealedVault sealed, seal_vault_file(data, key, metadata));
    return std::move(sealed.bytes);
}

Result<SealedVault> seal_vault_file(const VaultData& data, MasterKeyView key,
                                    const std::optional<MasterKeyMetadata>& metadata) {
    SealBuffers buffers;
    CT_ASSIGN_OR_RETURN(const bool unchanged, seal_vault_file_into(data, key, metadata, buffers));
    return SealedVault{std::move(buffers.bytes), unchanged};
}

namespace {

// The slow proof, for a file the direct reader leaves to the tree reader (key metadata with
// text it does not read itself): read back as a load reads it, the ciphertext decoded from
// the text and decrypted.
Status check_sealed_through_tree(const std::string& bytes, MasterKeyView key, SealBuffers& buffers) {
    auto reread = parse_encrypted_file(bytes);
    if (!reread.ok())
        return wrap_internal_error(reread.error());
    CT_ASSIGN_OR_RETURN(const CheckedFile checked, check_encrypted_file(*reread));
    CT_ASSIGN_OR_RETURN(const auto aad, build_vault_aad(reread->master_key));
    if (!base::crypto::aes256gcm_open_into(key, checked.nonce, aad, checked.ciphertext, checked.tag, buffers.opened)
             .ok())
        return Error::invalid(pick_text("解密失败", "Decryption failed"));
    return {};
}

}  // namespace

Result<bool> seal_vault_file_into(const VaultData& data, MasterKeyView key,
                                  const std::optional<MasterKeyMetadata>& metadata, SealBuffers& buffers) {
    auto sealed = [&]() -> Result<bool> {
        std::array<std::uint8_t, 12> nonce{};
        if (auto st = base::fill_random(nonce); !st.ok())
            return wrap_internal_error(st.error());
        buffers.plaintext.wipe();  // empty, its storage kept: as large as the last save's text
        if (!write_vault_document(data, buffers.plaintext))
            buffers.plaintext = encode_vault_data_through_tree(data);
        const base::SecretBuffer& plaintext = buffers.plaintext;
        CT_ASSIGN_OR_RETURN(const auto aad, build_vault_aad(metadata));
        if (auto st = base::crypto::aes256gcm_seal_into(key, nonce, aad, plaintext.span(), buffers.sealed); !st.ok())
            return wrap_internal_error(st.error());
        const std::size_t ct_size = buffers.sealed.size() - base::crypto::kGcmTagSize;
        const std::span<const std::uint8_t> ciphertext = std::span(buffers.sealed).first(ct_size);
        EncryptedFile head;
        head.v = 1;
        head.alg = std::string(kAlgorithm);
        head.iv = base::base64_encode(nonce);
        head.tag = base::base64_encode(std::span(buffers.sealed).subspan(ct_size));
        head.master_key = metadata;
        write_outer_record(head, (ct_size + 2) / 3 * 4,
                           [&](std::string& out) { base::base64_encode_append(ciphertext, out); }, buffers.bytes);

        // Nothing is handed to a writer that would not open again. The outer record is read
        // back as a load reads it, and the AAD written afresh from the metadata read back.
        // The ciphertext member is the encoding of exactly the bytes sealed (the codec's round
        // trip is tested), so those bytes themselves are decrypted, under the nonce and tag
        // read back, rather than decoded again from the text. The plaintext that comes out
        // must be byte for byte the text just encoded, which the document reader reads back
        // (its round trip is tested), so the costly second decoding of the whole document is
        // not needed to prove the file opens.
        std::string_view ct_text;
        const std::optional<EncryptedFile> reread = read_encrypted_file(buffers.bytes, &ct_text);
        bool opens_to_text = false;
        if (!reread) {
            CT_TRY(check_sealed_through_tree(buffers.bytes, key, buffers));
            opens_to_text = buffers.opened == plaintext;
            buffers.opened.wipe();
        } else {
            std::array<std::uint8_t, 12> nonce_read{};
            std::array<std::uint8_t, 16> tag_read{};
            if (reread->v != 1 || reread->alg != kAlgorithm)
                return unsupported_format();
            if (!decode_exact(reread->iv, nonce_read) || !decode_exact(reread->tag, tag_read) ||
                ct_text.size() != (ct_size + 2) / 3 * 4 || ct_size == 0)
                return tampered();
            CT_ASSIGN_OR_RETURN(const auto reread_aad, build_vault_aad(reread->master_key));
            // Compared as it is decrypted: a save holds no second copy of the whole text.
            const Result<bool> opens =
                base::crypto::aes256gcm_opens_to(key, nonce_read, reread_aad, ciphertext, tag_read, plaintext.span());
            if (!opens.ok())
                return Error::invalid(pick_text("解密失败", "Decryption failed"));
            opens_to_text = *opens;
        }
        if (!opens_to_text)
            return wrap_internal_error(Error::other("the sealed vault does not open to the text written"));
        // The one refusal of the document reader that text from the writer can meet.
        if (auto depth = base::json::check_depth(plaintext.view()); !depth.ok())
            return wrap_internal_error(depth.error());
        if (data.version != 1)
            return unsupported_version();
        // The writer puts U+FFFD in place of text that is not UTF-8; without one anywhere in
        // the text, reading it back gives `data` itself.
        constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
        const bool unchanged = plaintext.view().find(kReplacement) == std::string_view::npos;
        buffers.plaintext.wipe();
        return unchanged;
    }();
    if (!sealed.ok())
        buffers.release();
    return sealed;
}

Status check_stored_key_metadata(const MasterKeyMetadata& meta) {
    CT_ASSIGN_OR_RETURN(const KeyProvider provider, key_metadata_provider(meta.enclave));
    if (provider != meta.provider)
        return Error::invalid(pick_text("密钥提供者与元数据不匹配", "Key provider does not match its metadata"));
    CT_TRY(check_recovery_wrap(meta.recovery));
    if (meta.device_binding)
        CT_TRY(check_device_binding(*meta.device_binding));
    return {};
}

Result<std::optional<OpenedVaultFile>> open_vault_file(const std::filesystem::path& vault_file) {
    using None = std::optional<OpenedVaultFile>;
    if (auto attrs = os::read_path_attributes(vault_file);
        !attrs.ok() && (attrs.error().os_errno == ENOENT || attrs.error().os_errno == ENOTDIR))
        return None();
    CT_TRY(check_private_path(vault_file, false));
    auto fd = os::open_for_reading(vault_file);
    if (!fd.ok())
        return wrap_internal_error(fd.error());
    CT_TRY(check_private_descriptor(fd->get(), vault_file, false));
    auto identity = os::read_file_identity(fd->get(), vault_file);
    if (!identity.ok())
        return wrap_internal_error(identity.error());
    return None(OpenedVaultFile{std::move(*fd), *identity});
}

namespace {

// The file read and checked as a load reads it; without `decode_ct` the ciphertext is checked
// but not decoded (`checked` then holds no ciphertext).
Result<ReadVaultFile> read_outer_record(const OpenedVaultFile& opened, const std::filesystem::path& vault_file,
                                        bool decode_ct) {
    auto bytes = os::read_to_end(opened.fd.get(), static_cast<std::size_t>(opened.identity.size), vault_file);
    if (!bytes.ok())
        return wrap_internal_error(bytes.error());
    // The ciphertext text (most of the file) is decoded from the bytes read, not copied first.
    std::string_view ct_text;
    std::optional<EncryptedFile> direct = read_encrypted_file(bytes->view(), &ct_text);
    auto file = direct ? Result<EncryptedFile>(std::move(*direct)) : parse_encrypted_file_through_tree(bytes->view());
    if (!file.ok())
        return wrap_internal_error(file.error());
    if (!direct)
        ct_text = file->ct;
    CheckedFile checked;
    CT_TRY(check_outer_fields(*file, ct_text, decode_ct, checked));
    file->ct.clear();
    if (file->master_key)
        CT_TRY(check_stored_key_metadata(*file->master_key));
    return ReadVaultFile{std::move(*file), std::move(checked)};
}

}  // namespace

Result<ReadVaultFile> read_vault_file(const OpenedVaultFile& opened, const std::filesystem::path& vault_file) {
    return read_outer_record(opened, vault_file, true);
}

namespace {

// The key metadata of the vault file this process read last. One unlock asks for it several
// times (the protection status, the Hello key the agent is to open), and every later access
// to an unchanged vault asks again: without this, each of those reads, parses and decodes the
// whole file, which costs as much as the vault is large.
//
// Reuse is exact for the reason the document cache gives: no writer changes vault.enc in
// place, so another content always comes with another inode, and the descriptor kept here
// stops this inode from being freed and handed to a later file. Only a read that succeeded
// is kept; a file that fails to read is read again, and fails with the same error, every time.
class KnownKeyMetadata {
  public:
    std::optional<std::optional<MasterKeyMetadata>> find(const std::filesystem::path& vault_file,
                                                         const os::FileIdentity& identity) const {
        const std::lock_guard lock(mutex_);
        if (!identity_ || *identity_ != identity || path_ != vault_file)
            return std::nullopt;
        return metadata_;
    }
    void keep(const std::filesystem::path& vault_file, const os::FileIdentity& identity, base::UniqueFd pinned,
              const std::optional<MasterKeyMetadata>& metadata) {
        const std::lock_guard lock(mutex_);
        path_ = vault_file;
        identity_ = identity;
        pinned_ = std::move(pinned);
        metadata_ = metadata;
    }

  private:
    mutable std::mutex mutex_;
    std::filesystem::path path_;
    std::optional<os::FileIdentity> identity_;
    base::UniqueFd pinned_;
    std::optional<MasterKeyMetadata> metadata_;
};

KnownKeyMetadata& known_key_metadata() {
    static KnownKeyMetadata known;
    return known;
}

}  // namespace

namespace {

constexpr std::size_t kScanChunk = 1024 * 1024;

// Reads up to `size` bytes at `out`, fewer only at the end of the file; none on a failure.
std::optional<std::size_t> read_chunk(int fd, char* out, std::size_t size) {
    std::size_t used = 0;
    while (used < size) {
        const ssize_t n = ::read(fd, out + used, size - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    return used;
}

// Passes over the text of `ct` as it arrives, keeping only what its check depends on: its
// length, its last four characters, and that only "=" padding (at most two) ends it.
class CiphertextScan {
  public:
    enum class State { inside, closed, foreign };

    // Takes bytes of the text; returns how many were part of it. Stops at the closing quote
    // (closed) or at the first byte that is neither alphabet, padding in its place nor the
    // quote (foreign: an escape, another character, a third "=" or a character after one).
    std::size_t feed(std::string_view bytes) {
        std::size_t i = 0;
        while (i < bytes.size()) {
            if (padding_ == 0) {
                const std::size_t run = base::base64_alphabet_run(bytes.substr(i));
                keep(bytes.substr(i, run));
                i += run;
                if (i == bytes.size())
                    break;
            }
            const char c = bytes[i];
            if (c == '"') {
                state_ = State::closed;
                return i;
            }
            if (c != '=' || padding_ == 2) {
                state_ = State::foreign;
                return i;
            }
            ++padding_;
            keep("=");
            ++i;
        }
        return bytes.size();
    }

    State state() const noexcept { return state_; }

    // A text of the same check outcome, when the text read is whole groups of alphabet
    // characters with padding only in its last group: its last group. Strict decoding looks
    // at each group alone and allows padding only in the last, so that group decides.
    std::optional<std::string_view> stand_in() const {
        if (state_ != State::closed || length_ < 4 || length_ % 4 != 0)
            return std::nullopt;
        return std::string_view(last_, 4);
    }

  private:
    void keep(std::string_view text) {
        length_ += text.size();
        if (text.size() >= 4) {
            std::memcpy(last_, text.data() + text.size() - 4, 4);
            return;
        }
        std::memmove(last_, last_ + text.size(), 4 - text.size());
        std::memcpy(last_ + 4 - text.size(), text.data(), text.size());
    }

    State state_ = State::inside;
    std::size_t length_ = 0;
    std::size_t padding_ = 0;
    char last_[4] = {};
};

// The key metadata of the file read in one pass that keeps no more than a chunk of `ct`: the
// record's text with `ct` replaced by its stand-in is read and checked as the whole file would
// be. Nothing when the file is not in the form that gives the same answer so (a `ct` that is
// not plain whole groups, members before it longer than a chunk, anything the direct reader
// leaves open) or a read failed: the caller then reads the whole file, which gives the answer
// and every error of the file itself.
std::optional<Result<std::optional<MasterKeyMetadata>>> read_metadata_past_ciphertext(int fd) {
    const auto chunk = std::make_unique_for_overwrite<char[]>(kScanChunk);
    auto got = read_chunk(fd, chunk.get(), kScanChunk);
    if (!got)
        return std::nullopt;
    std::string_view in(chunk.get(), *got);
    const auto ct_quote = find_encrypted_file_ct(in);
    if (!ct_quote)
        return std::nullopt;
    std::string record(in.substr(0, *ct_quote + 1));
    in.remove_prefix(*ct_quote + 1);
    CiphertextScan scan;
    for (;;) {
        in.remove_prefix(scan.feed(in));
        if (scan.state() == CiphertextScan::State::foreign)
            return std::nullopt;
        if (scan.state() == CiphertextScan::State::closed)
            break;
        got = read_chunk(fd, chunk.get(), kScanChunk);
        if (!got || *got == 0)
            return std::nullopt;
        in = std::string_view(chunk.get(), *got);
    }
    const auto stand_in = scan.stand_in();
    if (!stand_in)
        return std::nullopt;
    record.append(*stand_in);
    // The rest from the closing quote on: the key metadata and whatever else follows.
    record.append(in);
    for (;;) {
        got = read_chunk(fd, chunk.get(), kScanChunk);
        if (!got)
            return std::nullopt;
        if (*got == 0)
            break;
        record.append(chunk.get(), *got);
    }
    std::string_view ct_text;
    std::optional<EncryptedFile> file = read_encrypted_file(record, &ct_text);
    if (!file)
        return std::nullopt;
    CheckedFile checked;
    if (auto outer = check_outer_fields(*file, ct_text, false, checked); !outer.ok())
        return Result<std::optional<MasterKeyMetadata>>(outer.error());
    if (file->master_key) {
        if (auto stored = check_stored_key_metadata(*file->master_key); !stored.ok())
            return Result<std::optional<MasterKeyMetadata>>(stored.error());
    }
    return Result<std::optional<MasterKeyMetadata>>(std::move(file->master_key));
}

}  // namespace

Result<std::optional<MasterKeyMetadata>> read_master_key_metadata(const std::filesystem::path& vault_file) {
    using None = std::optional<MasterKeyMetadata>;
    // Opened and checked private every time: only the read of an unchanged file is saved.
    CT_ASSIGN_OR_RETURN(auto opened, open_vault_file(vault_file));
    if (!opened)
        return None();
    KnownKeyMetadata& known = known_key_metadata();
    if (auto found = known.find(vault_file, opened->identity))
        return std::move(*found);
    // The metadata follows `ct`, most of the file, whose text every read must still check (a
    // damaged ciphertext fails the metadata read as it fails a load). It is checked as it
    // passes through one chunk, never kept whole nor decoded.
    if (auto passed = read_metadata_past_ciphertext(opened->fd.get())) {
        if (passed->ok())
            known.keep(vault_file, opened->identity, std::move(opened->fd), **passed);
        return std::move(*passed);
    }
    // Any other form: the whole file read and checked as a load checks it, the ciphertext not
    // decoded.
    if (::lseek(opened->fd.get(), 0, SEEK_SET) != 0)
        return wrap_internal_error(Error::from_errno(vault_file.string()));
    CT_ASSIGN_OR_RETURN(ReadVaultFile read, read_outer_record(*opened, vault_file, false));
    known.keep(vault_file, opened->identity, std::move(opened->fd), read.file.master_key);
    return std::move(read.file.master_key);
}

}  // namespace ct::vault

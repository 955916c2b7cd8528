/*
 * Keeps RSA keys as JSON files in one folder, each private key sealed with AES-256-GCM under a key
 * derived from a PIN and a caller-supplied part. Creating and signing both derive that key inside
 * the callback given to prompt_pin, so a PIN is judged by whether a seal opens and no PIN check
 * value is stored. Files are reached relative to the descriptor that open_dir has checked, not by
 * full path. Reading goes through read_key_file, which reports an absent, foreign or malformed
 * file with the same error. Writing goes through a temporary file and a hard link, so a key name
 * appears complete or not at all.
 */
#include "ct-platform/os/hello_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-base/base64.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/device_key_name.hpp"
#include "ct-base/json.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/random.hpp"
#include "ct-platform/dialogs.hpp"
#include "ct-platform/hello_parts.hpp"
#include "ct-platform/os/accounts.hpp"

namespace ct::platform::os {

using ct::base::Error;
using ct::base::Result;
using ct::base::SecretBuffer;
using ct::base::Status;
using ct::base::UniqueFd;
using ct::base::json::OrderedJson;
using ct::base::json::RecordReader;
namespace crypto = ct::base::crypto;

namespace {

// Enters both the HKDF info and the GCM associated data, so a changed label makes existing seals
// fail to open.
constexpr std::string_view kSealLabel = "corsanth/hello-seal/v1";
constexpr std::size_t kSaltSize = 16;
// Written into each key file and compared again by parse_key_file. After a change here, files made
// with the old costs read as missing.
constexpr crypto::Argon2Cost kPinCost{3, 65536, 1};

Error missing() { return Error::with_code(std::string(kHelloKeyMissing), "Hello key missing"); }
Error refused() { return Error::with_code(std::string(kHelloRefused), "Hello PIN refused"); }
Error timed_out() { return Error::with_code(std::string(kHelloTimedOut), "Hello PIN prompt timed out"); }

// A key file as it is stored.
struct KeyFile {
    // Must equal the name of the file it is stored in, and is bound into the seal.
    std::string key_name;
    std::vector<std::uint8_t> public_key;
    std::vector<std::uint8_t> salt;
    // Drawn at random once per key file. Salt and nonce are both new for each created key, so a
    // seal never reuses a key and nonce pair on purpose of rewriting: a file is sealed once.
    std::vector<std::uint8_t> iv;
    // The encrypted PKCS#8 private key without its tag, which is kept apart in the next field.
    std::vector<std::uint8_t> ct;
    std::vector<std::uint8_t> tag;
};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The label holds no zero byte, so the first zero marks where the name starts: name "a" gives the
// label, 0, "a". The bytes must be the same when sealing and when opening.
std::string sealing_context(std::string_view name) {
    std::string out(kSealLabel);
    out.push_back('\0');
    out += name;
    return out;
}

// Binds the name and the public key to the ciphertext. Neither is encrypted, but changing either
// in the file makes the tag check in unseal fail.
std::string associated_data(std::string_view name, std::span<const std::uint8_t> public_key) {
    std::string out = sealing_context(name);
    out.push_back('\0');
    out.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
    return out;
}

// The AES key of a seal: HKDF(salt = part, ikm = Argon2id(PIN, salt), info = label, 0, name).
// The Argon2id output stays in pinned memory for the call.
Result<SecretBuffer> sealing_key(const SecretBuffer& pin, std::span<const std::uint8_t> salt,
                                 std::span<const std::uint8_t> part, std::string_view name) {
    ct::base::PinnedSecret stretched(32);
    // This is the deliberately slow step and it runs for each PIN entry. A creation with a
    // verifier runs it twice for a correct PIN, once per salt.
    CT_TRY(crypto::argon2id(pin.span(), salt, kPinCost, {stretched.data(), stretched.size()}));
    SecretBuffer key(32);
    CT_TRY(crypto::hkdf_sha256(part, stretched.span(), bytes_of(sealing_context(name)), key.span()));
    return key;
}

// An `exact` of 0 accepts any length except zero; otherwise the decoded size must match. For
// example, the salt is read with 16, so 15 or 17 bytes are refused, while the public key may have
// any non-empty length.
Result<std::vector<std::uint8_t>> decoded(const RecordReader& r, std::string_view member, std::size_t exact) {
    CT_ASSIGN_OR_RETURN(auto text, r.str(member));
    auto bytes = ct::base::base64_decode(text);
    if (!bytes || bytes->empty() || (exact && bytes->size() != exact))
        return Error::invalid("bad key file member");
    return std::move(*bytes);
}

// Accepts just the form that key_file_text writes. Sizes of salt, nonce and tag are settled here,
// so the crypto calls later get fields of the expected length.
Result<KeyFile> parse_key_file(std::string_view text) {
    CT_ASSIGN_OR_RETURN(auto doc, ct::base::json::parse(text));
    if (!doc.root().is_object())
        return Error::invalid("key file is not an object");
    CT_ASSIGN_OR_RETURN(auto r, RecordReader::open(&doc, doc.root(), "struct HelloKeyFile",
                                                   {"v", "key_name", "public_key", "kdf", "iv", "ct", "tag"}));
    CT_TRY(r.refuse_unknown());
    CT_ASSIGN_OR_RETURN(auto version, r.u32("v"));
    const ct::base::json::Json* kdf = r.get("kdf");
    // `kdf` is a pointer that may be null, so it is tested before it is dereferenced for the
    // nested reader.
    if (version != 1 || !kdf || !kdf->is_object())
        return Error::invalid("unsupported key file");
    CT_ASSIGN_OR_RETURN(auto k, RecordReader::open(&doc, *kdf, "struct HelloKdf", {"alg", "m", "t", "p", "salt"}));
    CT_TRY(k.refuse_unknown());
    CT_ASSIGN_OR_RETURN(auto alg, k.str("alg"));
    CT_ASSIGN_OR_RETURN(auto m, k.u32("m"));
    CT_ASSIGN_OR_RETURN(auto t, k.u32("t"));
    CT_ASSIGN_OR_RETURN(auto p, k.u32("p"));
    // The recorded costs are compared, not used: sealing_key works with kPinCost. A file therefore
    // cannot choose how much memory or time the derivation takes.
    if (alg != "argon2id" || m != kPinCost.memory_kib || t != kPinCost.passes || p != kPinCost.lanes)
        return Error::invalid("unsupported key derivation");
    KeyFile out;
    CT_ASSIGN_OR_RETURN(out.key_name, r.str("key_name"));
    CT_ASSIGN_OR_RETURN(out.public_key, decoded(r, "public_key", 0));
    CT_ASSIGN_OR_RETURN(out.salt, decoded(k, "salt", kSaltSize));
    CT_ASSIGN_OR_RETURN(out.iv, decoded(r, "iv", crypto::kGcmNonceSize));
    CT_ASSIGN_OR_RETURN(out.ct, decoded(r, "ct", 0));
    CT_ASSIGN_OR_RETURN(out.tag, decoded(r, "tag", crypto::kGcmTagSize));
    return out;
}

// The counterpart of parse_key_file. Member names and the version must change in both together,
// because the parser refuses members it does not list.
std::string key_file_text(const KeyFile& file) {
    OrderedJson kdf = OrderedJson::object();
    kdf["alg"] = "argon2id";
    kdf["m"] = kPinCost.memory_kib;
    kdf["t"] = kPinCost.passes;
    kdf["p"] = kPinCost.lanes;
    kdf["salt"] = ct::base::base64_encode(file.salt);
    OrderedJson out = OrderedJson::object();
    out["v"] = 1;
    out["key_name"] = file.key_name;
    out["public_key"] = ct::base::base64_encode(file.public_key);
    out["kdf"] = std::move(kdf);
    out["iv"] = ct::base::base64_encode(file.iv);
    out["ct"] = ct::base::base64_encode(file.ct);
    out["tag"] = ct::base::base64_encode(file.tag);
    return ct::base::json::to_std(ct::base::json::write_compact(out));
}

// The key file of `name` in the checked folder: a regular file of the owner, opened without
// following a link or waiting on a FIFO, at most kHelloKeyFileLimit bytes.
Result<KeyFile> read_key_file(int dir, std::string_view name, uid_t owner) {
    // Tested before the name reaches openat, so a string that is not a key name is never used as a
    // path.
    if (!is_hello_key_name(name))
        return missing();
    UniqueFd fd(::openat(dir, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return missing();
    struct stat st {};
    // The checks run on the open descriptor, so the file that is examined is also the file that is
    // read, even if the name is pointed elsewhere meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner ||
        st.st_size > static_cast<off_t>(kHelloKeyFileLimit))
        return missing();
    // The extra byte reveals growth past the limit after fstat. With a size of 16384 the buffer
    // holds 16385 bytes, and filling it makes the test after the loop refuse the file.
    std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file and a read error both stop here; the bytes read so far still have to parse
        // as a whole key file.
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kHelloKeyFileLimit)
        return missing();
    text.resize(got);
    auto file = parse_key_file(text);
    // A key file copied or renamed to another key's name is treated as missing, since the name
    // recorded inside no longer agrees.
    if (!file || file->key_name != name)
        return missing();
    return std::move(*file);
}

// Opens the seal with `key`; nothing when the tag or the recorded public key does not match.
std::optional<crypto::Rsa2048Key> unseal(const KeyFile& file, const SecretBuffer& key) {
    // A wrong PIN, a wrong part and altered file contents all end in the same failed tag check, so
    // callers cannot tell them apart.
    auto plain = crypto::aes256gcm_open(key.span(), file.iv, bytes_of(associated_data(file.key_name, file.public_key)),
                                        file.ct, file.tag);
    if (!plain)
        return std::nullopt;
    auto private_key = crypto::Rsa2048Key::from_pkcs8(plain->span());
    if (!private_key)
        return std::nullopt;
    auto public_key = private_key->public_key_der();
    // The tag covers the recorded public key; this comparison also proves that the sealed private
    // key is its partner.
    if (!public_key || *public_key != file.public_key)
        return std::nullopt;
    return std::move(*private_key);
}

// Outcomes without a case of their own become a refusal. That includes an accepted prompt that
// left its caller without a key.
Error prompt_failure(PinOutcome outcome) {
    if (outcome == PinOutcome::timed_out)
        return timed_out();
    if (outcome == PinOutcome::unavailable)
        return Error::with_code(std::string(kHelloUnavailable), "Hello PIN prompt could not be shown");
    return refused();
}

// `tries` is a separate argument because an enrolment passes 1 whatever `use.tries` says.
PinRequest pin_request(PinEntryMode mode, const HelloPinUse& use, int tries) {
    PinRequest request;
    request.mode = mode;
    request.purpose = use.purpose;
    request.tries = tries;
    request.left = use.left;
    request.deadline = use.deadline;
    return request;
}

// Syncing the folder makes an added or removed name durable; syncing the file alone covers its
// contents.
Status sync_fd(int fd) {
    if (::fsync(fd) != 0)
        return Error::from_errno("cannot sync the Hello key folder");
    return ct::base::ok_status();
}

// Writes `text` under a fresh temporary name, synced, links it to `name` (which fails when the
// name is taken), removes the temporary name and syncs the folder.
Status write_new_key_file(int dir, std::string_view name, const std::string& text) {
    // Eight random bytes become 16 hex digits after ".new-". O_EXCL below turns a clash into an
    // error instead of writing into a file that is already there.
    auto suffix = ct::base::random_bytes(8);
    if (!suffix)
        return std::move(suffix).error();
    const std::string temporary = ".new-" + ct::base::to_hex(*suffix);
    UniqueFd fd(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return Error::from_errno("cannot create a Hello key file");
    std::size_t put = 0;
    while (put < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + put, text.size() - put);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The error is built before unlinkat runs, because that call may overwrite errno.
            const Error failed = Error::from_errno("cannot write a Hello key file");
            ::unlinkat(dir, temporary.c_str(), 0);
            return failed;
        }
        put += static_cast<std::size_t>(n);
    }
    // The contents must be on disk before the link is made; otherwise a crash could leave the key
    // name pointing at an incomplete file.
    if (::fsync(fd.get()) != 0) {
        const Error failed = Error::from_errno("cannot sync a Hello key file");
        ::unlinkat(dir, temporary.c_str(), 0);
        return failed;
    }
    // A link is used because a plain rename would silently replace an existing key. If two
    // creations race for one name, the second gets EEXIST.
    const int linked = ::linkat(dir, temporary.c_str(), dir, std::string(name).c_str(), 0);
    // Saved at once, since removing the temporary name may change errno. That name goes whether or
    // not the link succeeded; after a success the file lives on under the key name.
    const int link_errno = errno;
    ::unlinkat(dir, temporary.c_str(), 0);
    if (linked != 0) {
        if (link_errno == EEXIST)
            return Error::with_code(std::string(kHelloExists), "a Hello key of that name exists");
        return Error::os(link_errno, "cannot link a Hello key file: " + ct::base::errno_text(link_errno));
    }
    return sync_fd(dir);
}

// Creates each missing folder of `dir` below an existing one with mode 0700.
void make_folders(const std::filesystem::path& dir) {
    // Tries mkdir on each prefix in turn, as in "/", "/home", "/home/u", and takes EEXIST as
    // present. It stops silently at the first other error, which then shows up when open_dir opens
    // the folder.
    std::filesystem::path path;
    for (const auto& part : dir) {
        path /= part;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return;
    }
}

}  // namespace

HelloStore::HelloStore(std::filesystem::path dir, uid_t owner) : dir_(std::move(dir)), owner_(owner) {}

std::optional<HelloStore> HelloStore::of_running_user() {
    const uid_t uid = ::geteuid();
    auto account = lookup_account_by_uid(uid);
    // The lookup can fail or find no account, so both layers are tested. The home must be
    // absolute, or the store's place would depend on the current directory.
    if (!account || !*account || (*account)->home.empty() || (*account)->home.front() != '/')
        return std::nullopt;
    return HelloStore(std::filesystem::path((*account)->home) / ".local/share/corsanth/hello", uid);
}

// Creates the folder if needed, then checks what was really opened. The returned descriptor keeps
// later calls on this folder even if its path is changed.
Result<UniqueFd> HelloStore::open_dir() const {
    make_folders(dir_);
    UniqueFd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return Error::from_errno("cannot open the Hello key folder");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Error::from_errno("cannot inspect the Hello key folder");
    if (!S_ISDIR(st.st_mode) || st.st_uid != owner_)
        return Error::os(EPERM, "the Hello key folder belongs to another user");
    // Any group or other permission is removed: mode 0755 has 055 in the masked bits, so the
    // folder is set to 0700. A folder already private is left alone.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0)
        return Error::from_errno("cannot restrict the Hello key folder");
    return fd;
}

// Opening the folder also creates it and tightens its mode, so this query can change the file
// system.
bool HelloStore::supported() const { return open_dir().ok() && can_show(DialogKind::pin); }

Result<std::vector<std::uint8_t>> HelloStore::public_key(std::string_view name) const {
    CT_ASSIGN_OR_RETURN(auto dir, open_dir());
    CT_ASSIGN_OR_RETURN(auto file, read_key_file(dir.get(), name, owner_));
    return std::move(file.public_key);
}

// Everything that can fail without the owner is done before the prompt, and the key file is
// written last. A cancelled or failed prompt therefore leaves no key file behind.
Result<CreatedHelloKey> HelloStore::create(std::string_view name, std::span<const std::uint8_t> part,
                                           const std::optional<HelloVerifier>& verifier, const HelloPinUse& use,
                                           HelloPinTally& tally) const {
    if (!is_hello_key_name(name) || part.size() != kHelloPartSize)
        return refused();
    CT_ASSIGN_OR_RETURN(auto dir, open_dir());
    // A taken name is refused before the owner is asked; the link below still guards the race.
    struct stat taken {};
    if (::fstatat(dir.get(), std::string(name).c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0)
        return Error::with_code(std::string(kHelloExists), "a Hello key of that name exists");
    // Read before prompting, so a missing verifier key ends the call without a window.
    std::optional<KeyFile> verifier_file;
    if (verifier) {
        if (verifier->part.size() != kHelloPartSize)
            return missing();
        CT_ASSIGN_OR_RETURN(verifier_file, read_key_file(dir.get(), verifier->name, owner_));
    }
    CT_ASSIGN_OR_RETURN(auto key, crypto::Rsa2048Key::generate());
    KeyFile file;
    file.key_name = std::string(name);
    CT_ASSIGN_OR_RETURN(file.public_key, key.public_key_der());
    // Salt and nonce must exist before the prompt, because the callback derives the sealing key
    // from this salt.
    CT_ASSIGN_OR_RETURN(file.salt, ct::base::random_bytes(kSaltSize));
    CT_ASSIGN_OR_RETURN(file.iv, ct::base::random_bytes(crypto::kGcmNonceSize));

    // Filled by the callback and read after the prompt. It stays empty unless a derivation
    // succeeded, which is why it is tested along with the outcome.
    std::optional<SecretBuffer> seal_key;
    const auto new_seal_key = [&](const SecretBuffer& pin) {
        auto derived = sealing_key(pin, file.salt, part, name);
        if (derived)
            seal_key = std::move(*derived);
        return derived.ok();
    };
    PinResult result;
    if (!verifier) {
        // There is no earlier seal to test a new PIN against, so it is accepted as soon as the
        // sealing key can be derived.
        result = prompt_pin(pin_request(PinEntryMode::enrol, use, 1), [&](const SecretBuffer& pin) {
            return new_seal_key(pin) ? PinVerdict::ok : PinVerdict::wrong;
        });
    } else {
        // With no tries left the call is refused before any window appears.
        if (use.tries <= 0)
            return refused();
        result = prompt_pin(pin_request(PinEntryMode::verify, use, use.tries), [&](const SecretBuffer& pin) {
            // The verifier's own salt, part and name are needed to open its seal. Only after that
            // succeeds does the same PIN derive the new key, so both keys end up under one PIN.
            auto opening = sealing_key(pin, verifier_file->salt, verifier->part, verifier_file->key_name);
            if (!opening || !unseal(*verifier_file, *opening))
                return PinVerdict::wrong;
            return new_seal_key(pin) ? PinVerdict::ok : PinVerdict::wrong;
        });
        // Added before the outcome is examined, so wrong entries count even if the owner then
        // cancels or time runs out.
        tally.wrong += result.wrong_entries;
    }
    if (result.outcome != PinOutcome::accepted || !seal_key)
        return prompt_failure(result.outcome);
    // Set before sealing and writing, so the tally reports a verified PIN even when the file
    // cannot be stored.
    tally.verified = true;
    tally.enrolled = !verifier;

    CT_ASSIGN_OR_RETURN(auto pkcs8, key.pkcs8());
    CT_ASSIGN_OR_RETURN(auto sealed, crypto::aes256gcm_seal(seal_key->span(), file.iv,
                                                            bytes_of(associated_data(name, file.public_key)),
                                                            pkcs8.span()));
    // The sealed bytes are the ciphertext followed by the tag. With a 16-byte tag, 1232 bytes
    // split into 1216 for `ct` and 16 for `tag`.
    file.ct.assign(sealed.begin(), sealed.end() - crypto::kGcmTagSize);
    file.tag.assign(sealed.end() - crypto::kGcmTagSize, sealed.end());
    CT_TRY(write_new_key_file(dir.get(), name, key_file_text(file)));
    return CreatedHelloKey{std::move(file.public_key), std::move(key)};
}

Result<SecretBuffer> HelloStore::sign(std::string_view name, std::span<const std::uint8_t> part,
                                      std::span<const std::uint8_t> message, const HelloPinUse& use,
                                      HelloPinTally& tally) const {
    if (part.size() != kHelloPartSize)
        return missing();
    CT_ASSIGN_OR_RETURN(auto dir, open_dir());
    CT_ASSIGN_OR_RETURN(auto file, read_key_file(dir.get(), name, owner_));
    // Checked after the file is read, so a missing key is reported as missing even when no tries
    // are left.
    if (use.tries <= 0)
        return refused();
    std::optional<crypto::Rsa2048Key> key;
    // Each entry is tried against the seal itself. A failed entry leaves `key` empty, and the
    // entry that opens it leaves the private key ready for signing after the window is gone.
    const PinResult result = prompt_pin(pin_request(PinEntryMode::verify, use, use.tries), [&](const SecretBuffer& pin) {
        auto opening = sealing_key(pin, file.salt, part, name);
        if (opening)
            key = unseal(file, *opening);
        return key ? PinVerdict::ok : PinVerdict::wrong;
    });
    tally.wrong += result.wrong_entries;
    if (result.outcome != PinOutcome::accepted || !key)
        return prompt_failure(result.outcome);
    tally.verified = true;
    CT_ASSIGN_OR_RETURN(auto signature, key->sign(message));
    // The signature is copied into the wiping buffer, then the plain vector it came from is
    // cleared.
    SecretBuffer out(signature);
    ct::base::secure_wipe(signature.data(), signature.size());
    return out;
}

void HelloStore::remove(std::string_view name) const {
    auto dir = open_dir();
    // The folder is synced only when a file was really removed.
    if (dir && is_hello_key_name(name) && ::unlinkat(dir->get(), std::string(name).c_str(), 0) == 0)
        (void)sync_fd(dir->get());
}

void HelloStore::remove_others(std::string_view keep) const {
    auto dir = open_dir();
    if (!dir)
        return;
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate leaves
    // `dir` open for the unlinkat calls below.
    const int listing = ::dup(dir->get());
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!entries) {
        // A failed fdopendir does not take the descriptor, so it has to be closed here.
        if (listing >= 0)
            ::close(listing);
        return;
    }
    // Names are gathered first and removed afterwards, so the folder does not change while it is
    // being listed.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries))
        if (is_hello_key_name(entry->d_name) && keep != entry->d_name)
            names.emplace_back(entry->d_name);
    ::closedir(entries);
    // A file that cannot be removed is skipped, and one sync at the end covers all removals.
    for (const auto& name : names)
        ::unlinkat(dir->get(), name.c_str(), 0);
    (void)sync_fd(dir->get());
}

}  // namespace ct::platform::os

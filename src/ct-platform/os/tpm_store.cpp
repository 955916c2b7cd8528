// The one file that calls TSS2. Every ESYS handle made here is flushed or closed on every
// path; blobs and points are wiped before their memory is released.
#include "ct-platform/os/tpm_store.hpp"

#include <dlfcn.h>
#include <systemd/sd-daemon.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>

#include "ct-base/paths.hpp"
#include "ct-platform/device_key.hpp"
#include "ct-platform/os/platform_key_files.hpp"

namespace ct::platform::os {

using ct::base::Error;
using ct::base::Result;
using ct::base::SecretBuffer;
using ct::base::Status;

// Coordinates are big-endian and set to the right of their 32-byte fields, x at byte 8 and y at
// byte 40. A 31-byte x fills bytes 9 to 39 and byte 8 stays zero. Of an input longer than 32
// bytes, only the last 32 are taken, so a caller that must refuse such a point checks the sizes
// first, as export_public_blob does.
EccPublicBlob make_ecc_public_blob(TpmKeyAlgorithm algorithm, std::span<const std::uint8_t> x,
                                   std::span<const std::uint8_t> y) {
    EccPublicBlob blob{};
    const auto& magic = algorithm == TpmKeyAlgorithm::ecdh_p256 ? kEcdhBlobMagic : kEcdsaBlobMagic;
    std::copy(magic.begin(), magic.end(), blob.begin());
    blob[4] = 32;
    const std::size_t xs = std::min<std::size_t>(x.size(), 32), ys = std::min<std::size_t>(y.size(), 32);
    std::copy(x.end() - static_cast<std::ptrdiff_t>(xs), x.end(), blob.begin() + 8 + (32 - xs));
    std::copy(y.end() - static_cast<std::ptrdiff_t>(ys), y.end(), blob.begin() + 40 + (32 - ys));
    return blob;
}

namespace {

// The TPM's libraries are loaded by the first connection to a TPM, not when a program starts:
// linked in, the four of them are mapped and relocated in every process (about 0.4 MB resident
// in an idle helper), most of which never reaches a TPM. A store exists only once its session
// has connected, so every call below runs with the libraries loaded.
#define CT_TSS2_FUNCTIONS(X) \
    X(Esys_Create) \
    X(Esys_CreatePrimary) \
    X(Esys_ECDH_ZGen) \
    X(Esys_Finalize) \
    X(Esys_FlushContext) \
    X(Esys_Free) \
    X(Esys_GetCapability) \
    X(Esys_Initialize) \
    X(Esys_Load) \
    X(Esys_ReadPublic) \
    X(Esys_Sign) \
    X(Esys_TR_Close) \
    X(Esys_TR_FromTPMPublic) \
    X(Tss2_MU_TPM2B_PRIVATE_Marshal) \
    X(Tss2_MU_TPM2B_PRIVATE_Unmarshal) \
    X(Tss2_MU_TPM2B_PUBLIC_Marshal) \
    X(Tss2_MU_TPM2B_PUBLIC_Unmarshal) \
    X(Tss2_TctiLdr_Finalize) \
    X(Tss2_TctiLdr_Initialize)

// Holds one pointer for each name in the list, typed from the TSS2 headers by decltype, which
// needs the declaration but no link to the library. A further TSS2 call needs its name in the list
// before it can be made through tss2().
struct Tss2Library {
#define CT_TSS2_MEMBER(name) decltype(&::name) name = nullptr;
    CT_TSS2_FUNCTIONS(CT_TSS2_MEMBER)
#undef CT_TSS2_MEMBER
    bool loaded = false;
};

// Gives back a table with loaded false when a library or a function is missing; callers test that
// flag before they use a pointer. The handles are not closed, as the pointers must stay valid for
// the life of the process.
Tss2Library load_tss2() {
    Tss2Library library;
    // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, rather than in the
    // middle of a later call.
    void* const esys = ::dlopen("libtss2-esys.so.0", RTLD_NOW | RTLD_LOCAL);
    void* const mu = ::dlopen("libtss2-mu.so.0", RTLD_NOW | RTLD_LOCAL);
    void* const tctildr = ::dlopen("libtss2-tctildr.so.0", RTLD_NOW | RTLD_LOCAL);
    if (esys == nullptr || mu == nullptr || tctildr == nullptr)
        return library;
    bool bound = true;
    const auto bind = [&bound, esys, mu, tctildr](const char* name, auto& out) {
        const std::string_view text(name);
        // The name's beginning picks the library: Esys_Load comes from esys,
        // Tss2_MU_TPM2B_PUBLIC_Marshal from mu, and the Tss2_TctiLdr_ names fall through to
        // tctildr.
        void* const handle = text.starts_with("Esys_") ? esys : text.starts_with("Tss2_MU_") ? mu : tctildr;
        out = reinterpret_cast<std::remove_reference_t<decltype(out)>>(::dlsym(handle, name));
        // Once false, bound stays false, so one missing function makes the whole table count as
        // not loaded.
        bound = bound && out != nullptr;
    };
#define CT_TSS2_BIND(name) bind(#name, library.name);
    CT_TSS2_FUNCTIONS(CT_TSS2_BIND)
#undef CT_TSS2_BIND
    library.loaded = bound;
    return library;
}
#undef CT_TSS2_FUNCTIONS

const Tss2Library& tss2() {
    // Initialised by the first caller while other threads wait. A failed load is kept too:
    // libraries installed later are found only after a restart of the program.
    static const Tss2Library library = load_tss2();
    return library;
}

// TPM 2.0 handles that begin with 0x81 are persistent: the key behind one stays in the TPM across
// restarts.
constexpr TPM2_HANDLE kStorageKeyHandle = 0x81000001;
// Key file: "CTPK", format 1, the parent kind, the algorithm, a zero byte, then the
// marshalled public area and the TPM-wrapped private area.
constexpr std::uint8_t kFileMagic[4] = {'C', 'T', 'P', 'K'};
// Raise this when the layout changes; open_key refuses a file with another value.
constexpr std::uint8_t kFileFormat = 1;
// The values are stored in byte 5 of the key files, so renumbering them would send existing keys
// to the wrong parent.
enum class ParentKind : std::uint8_t { persistent = 1, primary = 2 };

Error failed(std::string detail) { return device_key_error(DeviceKeyError::key_operation_failed, std::move(detail)); }
// Joins the step and the TSS2 response code, as in "TPM sign failed (0x101)"; snprintf cuts a text
// that is too long for the buffer.
Error tss_failed(const char* call, TSS2_RC rc) {
    char text[96];
    std::snprintf(text, sizeof text, "%s failed (0x%x)", call, static_cast<unsigned>(rc));
    return failed(text);
}

// ESYS output structures, released with Esys_Free after being wiped.
template <typename T>
struct EsysOut {
    // Null until a call fills it, and then nothing is freed; operator-> may be used only after the
    // call has succeeded.
    T* p = nullptr;
    EsysOut() = default;
    // A copy would lead to a second Esys_Free of the same memory.
    EsysOut(const EsysOut&) = delete;
    EsysOut& operator=(const EsysOut&) = delete;
    ~EsysOut() {
        if (p) {
            ct::base::secure_wipe(p, sizeof(T));
            tss2().Esys_Free(p);
        }
    }
    // ESYS allocates the structure and stores its address here. One EsysOut serves one call, since
    // a second would overwrite the pointer and lose the first structure.
    T** out() { return &p; }
    T* operator->() const { return p; }
};

// A stack value holding key material, wiped when it goes.
template <typename T>
struct Wiped {
    T value{};
    ~Wiped() { ct::base::secure_wipe(&value, sizeof value); }
};

bool copy_coordinate(const TPM2B_ECC_PARAMETER& in, std::uint8_t* out32) {
    if (in.size > 32)
        return false;
    std::memset(out32, 0, 32 - in.size);
    std::memcpy(out32 + (32 - in.size), in.buffer, in.size);
    return true;
}

// The TPM derives a primary key from the owner hierarchy's seed and this template, so the same
// template gives the same parent again after a flush or a restart. Changing a field here gives
// another parent, and the key files made under ParentKind::primary could no longer be loaded.
TPM2B_PUBLIC storage_template() {
    TPM2B_PUBLIC t{};
    t.publicArea.type = TPM2_ALG_ECC;
    t.publicArea.nameAlg = TPM2_ALG_SHA256;
    // Restricted and decrypt together make a storage key, which can wrap child keys but not
    // decrypt outside data. NODA keeps failed authorizations for it out of the TPM's lockout
    // count.
    t.publicArea.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                                    TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED |
                                    TPMA_OBJECT_DECRYPT;
    auto& ecc = t.publicArea.parameters.eccDetail;
    ecc.symmetric.algorithm = TPM2_ALG_AES;
    ecc.symmetric.keyBits.aes = 128;
    ecc.symmetric.mode.aes = TPM2_ALG_CFB;
    ecc.scheme.scheme = TPM2_ALG_NULL;
    ecc.curveID = TPM2_ECC_NIST_P256;
    ecc.kdf.scheme = TPM2_ALG_NULL;
    // The zeroed coordinates and their sizes are part of the template, so they too take part in
    // the derivation.
    t.publicArea.unique.ecc.x.size = 32;
    t.publicArea.unique.ecc.y.size = 32;
    return t;
}

// Unlike the storage parent, these keys are not restricted, so they work on data from outside the
// TPM. Each gets either the sign or the decrypt attribute, the same split that is_our_key demands
// when a file is opened.
TPM2B_PUBLIC key_template(TpmKeyAlgorithm algorithm) {
    TPM2B_PUBLIC t{};
    t.publicArea.type = TPM2_ALG_ECC;
    t.publicArea.nameAlg = TPM2_ALG_SHA256;
    t.publicArea.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                                    TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA;
    auto& ecc = t.publicArea.parameters.eccDetail;
    ecc.symmetric.algorithm = TPM2_ALG_NULL;
    ecc.curveID = TPM2_ECC_NIST_P256;
    ecc.kdf.scheme = TPM2_ALG_NULL;
    if (algorithm == TpmKeyAlgorithm::ecdsa_p256) {
        // The scheme is fixed in the key itself, so the TPM will not use it with another scheme or
        // hash; sign_digest has to name the same pair.
        t.publicArea.objectAttributes |= TPMA_OBJECT_SIGN_ENCRYPT;
        ecc.scheme.scheme = TPM2_ALG_ECDSA;
        ecc.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    } else {
        // ECDH needs the decrypt attribute, as the TPM treats key agreement as a decryption.
        t.publicArea.objectAttributes |= TPMA_OBJECT_DECRYPT;
        ecc.scheme.scheme = TPM2_ALG_ECDH;
        ecc.scheme.details.ecdh.hashAlg = TPM2_ALG_SHA256;
    }
    return t;
}

// Whether a stored public area is a key this store makes for `algorithm`.
bool is_our_key(const TPMT_PUBLIC& area, TpmKeyAlgorithm algorithm) {
    if (area.type != TPM2_ALG_ECC || area.parameters.eccDetail.curveID != TPM2_ECC_NIST_P256)
        return false;
    const TPMA_OBJECT attrs = area.objectAttributes;
    const bool sign = (attrs & TPMA_OBJECT_SIGN_ENCRYPT) != 0, decrypt = (attrs & TPMA_OBJECT_DECRYPT) != 0;
    // sign == decrypt refuses a key with both uses as well as one with neither.
    if ((attrs & TPMA_OBJECT_RESTRICTED) != 0 || sign == decrypt)
        return false;
    // The file's algorithm byte must agree with the attributes: a decrypt key in a file marked as
    // ECDSA gives false.
    return algorithm == TpmKeyAlgorithm::ecdsa_p256 ? sign : decrypt;
}

// The ESYS context, used by one thread at a time. A primary parent is made for each
// operation and flushed with it: without the kernel's resource manager (a simulator, an
// older kernel) a TPM holds only a few transient objects, and the store may live long.
class EsysSession {
  public:
    // The order matters: the persistent handle belongs to the context, and the context talks
    // through the TCTI, so each goes before what it depends on. The null tests cover a connect
    // that stopped halfway. Closing the handle frees only the context's record of it; the
    // persistent key stays in the TPM.
    ~EsysSession() {
        if (ctx_) {
            if (persistent_)
                (void)tss2().Esys_TR_Close(ctx_, &*persistent_);
            tss2().Esys_Finalize(&ctx_);
        }
        if (tcti_)
            tss2().Tss2_TctiLdr_Finalize(&tcti_);
    }

    Status connect(const std::string& tcti) {
        // Tested before the first call, since the function pointers may be null otherwise.
        if (!tss2().loaded)
            return failed("TPM connection failed (the TPM libraries cannot be loaded)");
        if (TSS2_RC rc = tss2().Tss2_TctiLdr_Initialize(tcti.c_str(), &tcti_); rc != TSS2_RC_SUCCESS)
            return tss_failed("TPM connection", rc);
        if (TSS2_RC rc = tss2().Esys_Initialize(&ctx_, tcti_, nullptr); rc != TSS2_RC_SUCCESS)
            return tss_failed("ESYS start", rc);
        // The preferred parent; keys made earlier under the other one stay reachable.
        if (find_persistent()) {
            preferred_ = ParentKind::persistent;
            return {};
        }
        preferred_ = ParentKind::primary;
        // A trial run: a TPM that cannot make the parent fails here, when the store is opened, and
        // not at the first use of a key. The result is flushed at once because parent() makes a
        // new one for each operation.
        CT_ASSIGN_OR_RETURN(const ESYS_TR primary, make_primary());
        (void)tss2().Esys_FlushContext(ctx_, primary);
        return {};
    }

    ESYS_CONTEXT* ctx() const { return ctx_; }
    ParentKind preferred() const { return preferred_; }

    // The parent of that kind, loaded; `done` releases it.
    struct Parent {
        // Valid only while the session's mutex is held, and up to the call of done().
        ESYS_TR handle = ESYS_TR_NONE;
        bool transient = false;
    };
    // The kind comes from the key, not from preferred(), because a key can be loaded only under
    // the parent that wrapped it. A caller that gets a Parent must hand it to done(), also when
    // its own TPM call fails.
    Result<Parent> parent(ParentKind kind) {
        if (kind == ParentKind::persistent) {
            // Looks again when the handle was not found at the start, as the persistent key may
            // have been made since.
            if (persistent_ || find_persistent())
                return Parent{*persistent_, false};
            return failed("the persistent storage key is gone");
        }
        CT_ASSIGN_OR_RETURN(const ESYS_TR primary, make_primary());
        return Parent{primary, true};
    }
    void done(const Parent& parent) {
        // The persistent handle is kept, as later operations use it again.
        if (parent.transient)
            (void)tss2().Esys_FlushContext(ctx_, parent.handle);
    }

  private:
    // Sets persistent_ only after the object has passed all the tests; on false, the caller falls
    // back to a primary or reports an error.
    bool find_persistent() {
        // Asked through the capability list first: a missing handle is then no TPM error.
        TPMI_YES_NO more = TPM2_NO;
        EsysOut<TPMS_CAPABILITY_DATA> data;
        // The TPM lists handles from the one asked for upwards, so when that one is missing the
        // reply may hold a higher one; hence the comparison with the handle itself. The count is
        // tested before element 0 is read.
        if (tss2().Esys_GetCapability(ctx_, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES, kStorageKeyHandle, 1,
                               &more, data.out()) != TSS2_RC_SUCCESS ||
            data->data.handles.count < 1 || data->data.handles.handle[0] != kStorageKeyHandle)
            return false;
        ESYS_TR handle = ESYS_TR_NONE;
        if (tss2().Esys_TR_FromTPMPublic(ctx_, kStorageKeyHandle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &handle) !=
            TSS2_RC_SUCCESS)
            return false;
        EsysOut<TPM2B_PUBLIC> pub;
        EsysOut<TPM2B_NAME> name, qualified;
        // Something else may sit at this handle. Only a restricted decrypt key that cannot sign
        // can be a parent; the attributes are read only after the call has succeeded.
        const bool usable = tss2().Esys_ReadPublic(ctx_, handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, pub.out(),
                                            name.out(), qualified.out()) == TSS2_RC_SUCCESS &&
                            (pub->publicArea.objectAttributes & TPMA_OBJECT_RESTRICTED) != 0 &&
                            (pub->publicArea.objectAttributes & TPMA_OBJECT_DECRYPT) != 0 &&
                            (pub->publicArea.objectAttributes & TPMA_OBJECT_SIGN_ENCRYPT) == 0;
        if (!usable) {
            (void)tss2().Esys_TR_Close(ctx_, &handle);
            return false;
        }
        persistent_ = handle;
        return true;
    }

    // The handle returned is a transient object that takes up one of the TPM's few slots until the
    // caller flushes it.
    Result<ESYS_TR> make_primary() {
        const TPM2B_SENSITIVE_CREATE sensitive{};
        const TPM2B_PUBLIC in_public = storage_template();
        const TPM2B_DATA outside{};
        const TPML_PCR_SELECTION pcrs{};
        ESYS_TR handle = ESYS_TR_NONE;
        EsysOut<TPM2B_PUBLIC> out_public;
        EsysOut<TPM2B_CREATION_DATA> creation;
        EsysOut<TPM2B_DIGEST> hash;
        EsysOut<TPMT_TK_CREATION> ticket;
        // The other outputs are not needed, but receiving them in EsysOut gets them wiped and
        // freed on both the good and the failing path.
        const TSS2_RC rc = tss2().Esys_CreatePrimary(ctx_, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                              &sensitive, &in_public, &outside, &pcrs, &handle, out_public.out(),
                                              creation.out(), hash.out(), ticket.out());
        if (rc != TSS2_RC_SUCCESS) {
            // Said once per process: an owner authorization set by another system makes every
            // attempt fail the same way. The authorization itself is never known here.
            static std::atomic<bool> said{false};
            // exchange returns the old value, so just one thread sees false and prints, even when
            // several fail together. The error itself is still returned each time.
            if (!said.exchange(true))
                std::fprintf(stderr, SD_WARNING "TPM: no storage parent for device keys (0x%x)\n",
                             static_cast<unsigned>(rc));
            return tss_failed("storage primary", rc);
        }
        return handle;
    }

    TSS2_TCTI_CONTEXT* tcti_ = nullptr;
    ESYS_CONTEXT* ctx_ = nullptr;
    // Empty until find_persistent has accepted the key at kStorageKeyHandle.
    std::optional<ESYS_TR> persistent_;
    ParentKind preferred_ = ParentKind::primary;
};

// Shared by the store and the keys it hands out, so the TPM connection lasts until the last of
// them is gone, even when the store goes first. Once connected, the session is used only with the
// mutex held.
struct Shared {
    std::mutex mutex;
    EsysSession session;
};

// A key object holds its two blobs; each operation loads it under its parent and flushes it.
class Tss2Key final : public TpmKey {
  public:
    // Takes copies of both blobs, so the key works without its file; the private one is still
    // wrapped by the parent and of use only inside the TPM.
    Tss2Key(std::shared_ptr<Shared> shared, ParentKind parent, TpmKeyAlgorithm algorithm, const TPM2B_PUBLIC& pub,
            const TPM2B_PRIVATE& priv)
        : shared_(std::move(shared)), parent_(parent), algorithm_(algorithm) {
        pub_.value = pub;
        priv_.value = priv;
    }

    Result<EccPublicBlob> export_public_blob() const override {
        const auto& point = pub_.value.publicArea.unique.ecc;
        // The sizes are checked here because make_ecc_public_blob would cut a longer coordinate
        // without a word. No lock is needed, as only the stored public area is read.
        if (point.x.size > 32 || point.y.size > 32)
            return device_key_error(DeviceKeyError::invalid_key, "public area is not a P-256 point");
        return make_ecc_public_blob(algorithm_, {point.x.buffer, point.x.size}, {point.y.buffer, point.y.size});
    }

    // Signs a finished SHA-256 digest and returns r in bytes 0 to 31 and s in bytes 32 to 63, both
    // big-endian and padded with zeros in front.
    Result<std::array<std::uint8_t, 64>> sign_digest(std::span<const std::uint8_t> digest) const override {
        if (algorithm_ != TpmKeyAlgorithm::ecdsa_p256 || digest.size() != 32)
            return failed("not a signing request for this key");
        std::array<std::uint8_t, 64> out{};
        CT_TRY(with_loaded([&](ESYS_CONTEXT* ctx, ESYS_TR key) -> Status {
            TPM2B_DIGEST in{};
            in.size = 32;
            std::memcpy(in.buffer, digest.data(), 32);
            TPMT_SIG_SCHEME scheme{};
            scheme.scheme = TPM2_ALG_ECDSA;
            scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
            // The key is not restricted, so the TPM needs no proof that it hashed the data.
            TPMT_TK_HASHCHECK ticket{};
            // The form of an empty ticket: the tag must be right even when there is no proof to
            // show, and the null hierarchy says that there is none.
            ticket.tag = TPM2_ST_HASHCHECK;
            ticket.hierarchy = TPM2_RH_NULL;
            EsysOut<TPMT_SIGNATURE> signature;
            if (TSS2_RC rc = tss2().Esys_Sign(ctx, key, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &in, &scheme, &ticket,
                                       signature.out());
                rc != TSS2_RC_SUCCESS)
                return tss_failed("TPM sign", rc);
            // The algorithm is tested before the union is read as ECDSA; copy_coordinate then
            // refuses numbers over 32 bytes.
            if (signature->sigAlg != TPM2_ALG_ECDSA ||
                !copy_coordinate(signature->signature.ecdsa.signatureR, out.data()) ||
                !copy_coordinate(signature->signature.ecdsa.signatureS, out.data() + 32))
                return failed("TPM signature is not P-256 ECDSA");
            return {};
        }));
        return out;
    }

    Result<SecretBuffer> agree(std::span<const std::uint8_t> peer_point) const override {
        if (algorithm_ != TpmKeyAlgorithm::ecdh_p256)
            return failed("not a key-agreement key");
        // The form is one byte 0x04, x in bytes 1 to 32 and y in bytes 33 to 64, 65 bytes in all.
        if (peer_point.size() != 65 || peer_point[0] != 0x04)
            return device_key_error(DeviceKeyError::invalid_key, "peer is not an uncompressed P-256 point");
        SecretBuffer out(32);
        CT_TRY(with_loaded([&](ESYS_CONTEXT* ctx, ESYS_TR key) -> Status {
            Wiped<TPM2B_ECC_POINT> in;
            in.value.point.x.size = 32;
            in.value.point.y.size = 32;
            std::memcpy(in.value.point.x.buffer, peer_point.data() + 1, 32);
            std::memcpy(in.value.point.y.buffer, peer_point.data() + 33, 32);
            EsysOut<TPM2B_ECC_POINT> shared;
            // The TPM refuses a point that is not on the key's curve.
            if (TSS2_RC rc = tss2().Esys_ECDH_ZGen(ctx, key, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &in.value,
                                            shared.out());
                rc != TSS2_RC_SUCCESS)
                return tss_failed("TPM key agreement", rc);
            // The result is the bare x coordinate of the shared point, with no key derivation
            // applied; y is dropped and wiped with its structure.
            if (!copy_coordinate(shared->point.x, out.data()))
                return failed("TPM shared point is not P-256");
            return {};
        }));
        return out;
    }

  private:
    template <typename F>
    Status with_loaded(F&& use) const {
        // Held from the parent's loading to the key's flush, since an ESYS context serves one
        // thread at a time. `use` must not call back into an operation of this store or its keys:
        // the mutex is not recursive and the thread would wait for itself.
        std::lock_guard lock(shared_->mutex);
        EsysSession& session = shared_->session;
        CT_ASSIGN_OR_RETURN(const auto parent, session.parent(parent_));
        ESYS_TR key = ESYS_TR_NONE;
        const TSS2_RC rc = tss2().Esys_Load(session.ctx(), parent.handle, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                     &priv_.value, &pub_.value, &key);
        // A loaded key no longer needs its parent, so the slot is freed before the operation. It
        // stands before the test of rc, so that a failed load releases the parent too.
        session.done(parent);
        if (rc != TSS2_RC_SUCCESS)
            return tss_failed("TPM key load", rc);
        // Kept in a variable and not returned directly, so that the key is flushed whether the
        // operation worked or failed.
        Status done = use(session.ctx(), key);
        (void)tss2().Esys_FlushContext(session.ctx(), key);
        return done;
    }

    std::shared_ptr<Shared> shared_;
    ParentKind parent_;
    TpmKeyAlgorithm algorithm_;
    Wiped<TPM2B_PUBLIC> pub_;
    Wiped<TPM2B_PRIVATE> priv_;
};

class Tss2Store final : public TpmKeyStore {
  public:
    Tss2Store(std::shared_ptr<Shared> shared, std::filesystem::path dir)
        : shared_(std::move(shared)), files_(std::move(dir)) {}

    bool hardware_backed() const override { return true; }

    // Creates the key pair inside the TPM under the preferred parent, then writes both blobs to a
    // file. Esys_Create loads nothing and the TPM keeps no copy, so a failure after it leaves no
    // object in the TPM to clean up.
    Result<std::shared_ptr<const TpmKey>> create_key(std::string_view name, TpmKeyAlgorithm algorithm) override {
        Wiped<TPM2B_PUBLIC> pub;
        Wiped<TPM2B_PRIVATE> priv;
        ParentKind kind = ParentKind::primary;
        {
            // The block ends the lock before the file is written, so slow storage does not hold up
            // other keys' operations.
            std::lock_guard lock(shared_->mutex);
            EsysSession& session = shared_->session;
            kind = session.preferred();
            CT_ASSIGN_OR_RETURN(const auto parent, session.parent(kind));
            const TPM2B_SENSITIVE_CREATE sensitive{};
            const TPM2B_PUBLIC in_public = key_template(algorithm);
            const TPM2B_DATA outside{};
            const TPML_PCR_SELECTION pcrs{};
            EsysOut<TPM2B_PRIVATE> out_private;
            EsysOut<TPM2B_PUBLIC> out_public;
            EsysOut<TPM2B_CREATION_DATA> creation;
            EsysOut<TPM2B_DIGEST> hash;
            EsysOut<TPMT_TK_CREATION> ticket;
            const TSS2_RC rc = tss2().Esys_Create(session.ctx(), parent.handle, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                           ESYS_TR_NONE, &sensitive, &in_public, &outside, &pcrs, out_private.out(),
                                           out_public.out(), creation.out(), hash.out(), ticket.out());
            session.done(parent);
            if (rc != TSS2_RC_SUCCESS)
                return tss_failed("TPM key creation", rc);
            // Copied out because the ESYS structures are wiped and freed at the end of this block,
            // while the file and the key object still need the blobs.
            pub.value = *out_public.p;
            priv.value = *out_private.p;
        }
        // The structures' full sizes are an upper limit, as the marshalled form holds only the
        // bytes in use; the header takes 4 + 4 = 8 bytes.
        SecretBuffer file(sizeof kFileMagic + 4 + sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE));
        std::memcpy(file.data(), kFileMagic, sizeof kFileMagic);
        file[4] = kFileFormat;
        file[5] = static_cast<std::uint8_t>(kind);
        // open_key reads the same numbers: 1 for ECDH, 2 for ECDSA.
        file[6] = algorithm == TpmKeyAlgorithm::ecdh_p256 ? 1 : 2;
        // Each marshal call writes at offset and moves it on, so the private area follows the
        // public one directly and offset ends as the length of the file.
        std::size_t offset = 8;
        if (tss2().Tss2_MU_TPM2B_PUBLIC_Marshal(&pub.value, file.data(), file.size(), &offset) != TSS2_RC_SUCCESS ||
            tss2().Tss2_MU_TPM2B_PRIVATE_Marshal(&priv.value, file.data(), file.size(), &offset) != TSS2_RC_SUCCESS)
            return failed("cannot write the key blobs");
        file.resize(offset);
        if (auto written = files_.create(name, file.span()); !written)
            return failed("cannot store the key: " + written.error().message);
        return std::shared_ptr<const TpmKey>(std::make_shared<Tss2Key>(shared_, kind, algorithm, pub.value, priv.value));
    }

    Status protect_key(std::string_view name) override {
        if (auto done = files_.protect(name); !done)
            return failed(done.error().message);
        return {};
    }

    // Removes the file only, as the TPM holds nothing for the key between operations. A key object
    // that is already open goes on working from its own blobs.
    Status delete_key(std::string_view name) override {
        if (auto done = files_.remove(name); !done)
            return failed(done.error().message);
        return {};
    }

    // Checks the header, the two blobs and the key's attributes without asking the TPM. A private
    // area that has the right form but was altered, or that belongs to another TPM, is therefore
    // noticed only when the first operation loads it.
    Result<std::shared_ptr<const TpmKey>> open_key(std::string_view name) override {
        auto file = files_.read(name);
        if (!file)
            return failed("cannot read the key: " + file.error().message);
        // The size is tested first, as bytes 0 to 7 are read below.
        if (file->size() < 8 || std::memcmp(file->data(), kFileMagic, sizeof kFileMagic) != 0 ||
            (*file)[4] != kFileFormat || (*file)[7] != 0)
            return failed("not a key file of this store");
        const std::uint8_t kind_byte = (*file)[5], algorithm_byte = (*file)[6];
        // Tested before the cast to ParentKind further down, so that the enum holds one of its two
        // values.
        if ((kind_byte != 1 && kind_byte != 2) || (algorithm_byte != 1 && algorithm_byte != 2))
            return failed("not a key file of this store");
        const auto algorithm = algorithm_byte == 1 ? TpmKeyAlgorithm::ecdh_p256 : TpmKeyAlgorithm::ecdsa_p256;
        Wiped<TPM2B_PUBLIC> pub;
        Wiped<TPM2B_PRIVATE> priv;
        std::size_t offset = 8;
        // The calls run in this order because each starts where the one before stopped. The end
        // must be exactly the file's size: a file with even one byte added is refused as damaged.
        if (tss2().Tss2_MU_TPM2B_PUBLIC_Unmarshal(file->data(), file->size(), &offset, &pub.value) != TSS2_RC_SUCCESS ||
            tss2().Tss2_MU_TPM2B_PRIVATE_Unmarshal(file->data(), file->size(), &offset, &priv.value) != TSS2_RC_SUCCESS ||
            offset != file->size() || !is_our_key(pub.value.publicArea, algorithm))
            return failed("damaged key file");
        // Uses the parent kind from the file, so keys made under the primary stay usable after a
        // persistent parent has appeared.
        return std::shared_ptr<const TpmKey>(
            std::make_shared<Tss2Key>(shared_, static_cast<ParentKind>(kind_byte), algorithm, pub.value, priv.value));
    }

    Result<std::vector<std::string>> key_names(std::size_t limit) override {
        auto names = files_.names(limit);
        if (!names)
            return failed(names.error().message);
        return names;
    }

  private:
    std::shared_ptr<Shared> shared_;
    PlatformKeyFiles files_;
};

}  // namespace

// "device:" is 7 characters long, so for "device:/dev/tpmrm0" the test looks for "/dev/tpmrm0".
// Other TCTI strings, such as one for a simulator, skip it and go straight to the connection.
Result<std::shared_ptr<TpmKeyStore>> open_tss2_store(const TpmStoreConfig& config) {
    // A missing device node needs no library loaded to be told apart from a TPM.
    if (config.tcti.starts_with("device:") && ::access(config.tcti.c_str() + 7, F_OK) != 0)
        return failed("no TPM device");
    // Connected before a store is built around it; when connect fails, the session's destructor
    // releases whatever was opened up to then.
    auto shared = std::make_shared<Shared>();
    CT_TRY(shared->session.connect(config.tcti));
    return std::shared_ptr<TpmKeyStore>(std::make_shared<Tss2Store>(std::move(shared), config.keys_dir));
}

// Only returns the function: the settings are read and the TPM is reached when it is called, and
// each call opens a session of its own.
TpmStoreOpener machine_tpm_store() {
    return [] {
        std::string tcti(kTpmDeviceTcti);
#if CT_TEST_HOOKS
        // Whole-program tests give a staged helper a software TPM (swtpm) in place of the device.
        if (const char* test_tcti = std::getenv("CORSANTH_TEST_TPM_TCTI"); test_tcti != nullptr && *test_tcti != '\0')
            tcti = test_tcti;
#endif
        return open_tss2_store(TpmStoreConfig{std::move(tcti), ct::base::paths::platform_keys_dir()});
    };
}

}  // namespace ct::platform::os

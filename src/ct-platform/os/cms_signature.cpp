/*
 * Checks a detached CMS signature with OpenSSL and turns the outcome into one status code.
 * verify_cms_signature clears the thread's error queue around verify, which loads the roots,
 * parses the DER, refuses unsuitable structures, runs CMS_verify and last checks the signer's key
 * usage. Failures inside CMS_verify reach map_verify_failure by two routes: the thread-local
 * t_verify_error, filled by the store's callback, and the OpenSSL error queue. Both must therefore
 * be clean before CMS_verify runs.
 */
#include "ct-platform/os/cms_signature.hpp"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include "ct-base/trust_store.hpp"

namespace ct::platform::os {
namespace {

// The stack overload frees only the stack, not its certificates, because CMS_get0_signers lends
// certificates that the CMS object owns.
struct Free {
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
    void operator()(STACK_OF(X509)* p) const { sk_X509_free(p); }
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// The first certificate-verification error of the current CMS_verify call on this thread.
thread_local int t_verify_error = X509_V_OK;

// Returning ok unchanged leaves OpenSSL's decision as it is; the callback only notes the first
// error.
int record_verify_error(int ok, X509_STORE_CTX* ctx) {
    if (!ok && t_verify_error == X509_V_OK)
        t_verify_error = X509_STORE_CTX_get_error(ctx);
    return ok;
}

// Returns null both when the PEM gives no store and when the store cannot be configured; verify
// reports either as an untrusted root.
std::unique_ptr<base::crypto::TrustStore> load_roots(std::string_view roots_pem) {
    std::unique_ptr<base::crypto::TrustStore> roots = base::crypto::TrustStore::parse(roots_pem);
    if (!roots)
        return nullptr;
    auto* store = static_cast<X509_STORE*>(roots->native());
    X509_VERIFY_PARAM* param = X509_STORE_get0_param(store);
    // Any purpose is accepted during chain building, because verify tests the signer for code
    // signing itself afterwards.
    if (X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_ANY) != 1 ||
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_NO_CHECK_TIME) != 1)
        return nullptr;
    X509_STORE_set_verify_cb(store, record_verify_error);
    return roots;
}

// Accepts SHA-2 and SHA-3 digests of 256 bits or more from the list below; anything else, such as
// SHA-1, is refused.
bool strong_digest(CMS_SignerInfo* si) {
    X509_ALGOR* digest = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest, nullptr);
    if (digest == nullptr)
        return false;
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, digest);
    switch (OBJ_obj2nid(oid)) {
        case NID_sha256:
        case NID_sha384:
        case NID_sha512:
        case NID_sha3_256:
        case NID_sha3_384:
        case NID_sha3_512:
            return true;
        default:
            return false;
    }
}

// Call this right after a failed CMS_verify: it reads t_verify_error and empties the error queue
// up to the first match. A recorded chain error takes precedence; with none recorded, the queue
// tells a content mismatch from other failures.
std::uint32_t map_verify_failure() {
    switch (t_verify_error) {
        case X509_V_OK:
            break;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            return kCertUntrustedRoot;
        default:
            return kTrustSubjectNotTrusted;
    }
    unsigned long err = 0;
    while ((err = ERR_get_error()) != 0) {
        if (ERR_GET_LIB(err) == ERR_LIB_CMS &&
            (ERR_GET_REASON(err) == CMS_R_CONTENT_VERIFY_ERROR ||
             ERR_GET_REASON(err) == CMS_R_VERIFICATION_FAILURE))
            return kTrustBadDigest;
    }
    return kTrustSubjectNotTrusted;
}

std::optional<std::string> first_common_name(X509* cert) {
    const X509_NAME* subject = X509_get_subject_name(cert);
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0)
        return std::nullopt;
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    // OpenSSL allocates utf8, hence the Owned wrapper. A negative length means the conversion
    // failed and there is nothing to free.
    const int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0)
        return std::nullopt;
    Owned<unsigned char> owned(utf8);
    return std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
}

SignatureVerdict verify(int content_fd, std::string_view signature_der, std::string_view roots_pem) {
    const std::unique_ptr<base::crypto::TrustStore> roots = load_roots(roots_pem);
    if (!roots)
        return {kCertUntrustedRoot, std::nullopt};
    X509_STORE* const store_handle = static_cast<X509_STORE*>(roots->native());

    const auto* der = reinterpret_cast<const unsigned char*>(signature_der.data());
    const unsigned char* cursor = der;
    Owned<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(signature_der.size())));
    // d2i moves cursor past what it parsed, so this comparison refuses trailing bytes after the
    // DER structure.
    if (!cms || cursor != der + signature_der.size())
        return {kTrustSubjectNotTrusted, std::nullopt};
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1)
        return {kTrustSubjectNotTrusted, std::nullopt};
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    // Exactly one signer is required, so the digest checked here and the certificate checked below
    // belong to the same signature.
    if (infos == nullptr || sk_CMS_SignerInfo_num(infos) != 1 ||
        !strong_digest(sk_CMS_SignerInfo_value(infos, 0)))
        return {kTrustSubjectNotTrusted, std::nullopt};

    // BIO_NOCLOSE leaves the descriptor open for the caller. Nothing here seeks, so reading starts
    // at its current offset.
    Owned<BIO> content(BIO_new_fd(content_fd, BIO_NOCLOSE));
    if (!content)
        return {kTrustSubjectNotTrusted, std::nullopt};
    // The variable outlives a call, so an error left by an earlier verification on this thread
    // would otherwise be reported for this one.
    t_verify_error = X509_V_OK;
    // CMS_BINARY hashes the bytes as they are, without converting line endings.
    if (CMS_verify(cms.get(), nullptr, store_handle, content.get(), nullptr, CMS_BINARY) != 1)
        return {map_verify_failure(), std::nullopt};

    Owned<STACK_OF(X509)> signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) != 1)
        return {kTrustSubjectNotTrusted, std::nullopt};
    X509* signer = sk_X509_value(signers.get(), 0);
    // The flag must be tested too: without the extension OpenSSL reports all usage bits as set,
    // and the second test alone would pass.
    if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) == 0 ||
        (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0)
        return {kCertWrongUsage, std::nullopt};
    return {0, first_common_name(signer)};
}

}  // namespace

SignatureVerdict verify_cms_signature(int content_fd, std::string_view signature_der, std::string_view roots_pem) {
    // map_verify_failure searches this queue, so entries left by earlier OpenSSL calls could be
    // taken for a bad digest.
    ERR_clear_error();
    SignatureVerdict verdict = verify(content_fd, signature_der, roots_pem);
    ERR_clear_error();
    return verdict;
}

}  // namespace ct::platform::os

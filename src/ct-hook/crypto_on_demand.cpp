// libcrypto for the hook program, loaded when a stop event first checks the helper's
// signature: an agent starts the hook for every tool call and prompt, and mapping and binding
// libcrypto at each start costs more than most of those events' own work. The program is
// linked without libcrypto; the functions the server check calls are defined here and go to
// the library loaded by the system's loader under its versioned name (the same lookup that
// linking against it makes). Every function is looked up before any is used: a library that
// lacks one, or is not of the major version the program was built against, is not used at all,
// and the stop event then ends quietly without talking to the helper (the check fails closed).
#include "ct-hook/crypto_on_demand.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#define CT_HOOK_STRINGIFY_TEXT(x) #x
#define CT_HOOK_STRINGIFY(x) CT_HOOK_STRINGIFY_TEXT(x)

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/safestack.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

// Every libcrypto function the hook program reaches (all of them on the stop events' server
// check). A function missing here keeps libcrypto among the program's libraries, which the
// build's check of the program refuses.
#define CT_HOOK_CRYPTO_FUNCTIONS(X) \
    X(ASN1_STRING_to_UTF8)          \
    X(BIO_free)                     \
    X(BIO_free_all)                 \
    X(BIO_new_fd)                   \
    X(BIO_new_mem_buf)              \
    X(CMS_ContentInfo_free)         \
    X(CMS_SignerInfo_get0_algs)     \
    X(CMS_get0_SignerInfos)         \
    X(CMS_get0_signers)             \
    X(CMS_get0_type)                \
    X(CMS_is_detached)              \
    X(CMS_verify)                   \
    X(CRYPTO_free)                  \
    X(ERR_clear_error)              \
    X(ERR_get_error)                \
    X(OBJ_obj2nid)                  \
    X(OPENSSL_sk_free)              \
    X(OPENSSL_sk_num)               \
    X(OPENSSL_sk_pop_free)          \
    X(OPENSSL_sk_value)             \
    X(OPENSSL_thread_stop)          \
    X(OpenSSL_version_num)          \
    X(PEM_X509_INFO_read_bio)       \
    X(X509_ALGOR_get0)              \
    X(X509_INFO_free)               \
    X(X509_NAME_ENTRY_get_data)     \
    X(X509_NAME_get_entry)          \
    X(X509_NAME_get_index_by_NID)   \
    X(X509_STORE_CTX_get_error)     \
    X(X509_STORE_add_cert)          \
    X(X509_STORE_free)              \
    X(X509_STORE_get0_param)        \
    X(X509_STORE_new)               \
    X(X509_STORE_set_flags)         \
    X(X509_STORE_set_verify_cb)     \
    X(X509_VERIFY_PARAM_set_flags)  \
    X(X509_VERIFY_PARAM_set_purpose) \
    X(X509_get_extended_key_usage)  \
    X(X509_get_extension_flags)     \
    X(X509_get_subject_name)        \
    X(d2i_CMS_ContentInfo)

namespace ct::hook {
namespace {

struct CryptoFunctions {
#define CT_HOOK_CRYPTO_POINTER(name) decltype(&::name) name = nullptr;
    CT_HOOK_CRYPTO_FUNCTIONS(CT_HOOK_CRYPTO_POINTER)
#undef CT_HOOK_CRYPTO_POINTER
};

CryptoFunctions g_crypto;
bool g_crypto_loaded = false;
std::once_flag g_crypto_once;

// The library's name for the major version the headers describe (libcrypto.so.3).
constexpr char kLibraryName[] = "libcrypto.so." CT_HOOK_STRINGIFY(OPENSSL_VERSION_MAJOR);

void load_crypto() {
    void* library = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return;
    CryptoFunctions found;
    bool complete = true;
#define CT_HOOK_CRYPTO_LOOKUP(name)                                                    \
    found.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name));         \
    complete = complete && found.name != nullptr;
    CT_HOOK_CRYPTO_FUNCTIONS(CT_HOOK_CRYPTO_LOOKUP)
#undef CT_HOOK_CRYPTO_LOOKUP
    // The major version of the library, not of its file name alone, must be the headers'.
    if (!complete || (found.OpenSSL_version_num() >> 28) != OPENSSL_VERSION_MAJOR) {
        ::dlclose(library);
        return;
    }
    g_crypto = found;
    g_crypto_loaded = true;  // the library stays loaded to the end of the program
}

// The loaded functions. A call before a successful load cannot happen (every caller is behind
// the stop events' load); should one come, the program stops rather than run without them.
const CryptoFunctions& crypto() {
    if (!g_crypto_loaded)
        std::abort();
    return g_crypto;
}

}  // namespace

ct::base::Status load_crypto_on_demand() {
    std::call_once(g_crypto_once, load_crypto);
    if (!g_crypto_loaded)
        return ct::base::Error::other("libcrypto unavailable");
    return {};
}

}  // namespace ct::hook

using ct::hook::crypto;

extern "C" {
// clang-format off
int ASN1_STRING_to_UTF8(unsigned char** out, const ASN1_STRING* in) { return crypto().ASN1_STRING_to_UTF8(out, in); }
int BIO_free(BIO* a) { return crypto().BIO_free(a); }
void BIO_free_all(BIO* a) { crypto().BIO_free_all(a); }
BIO* BIO_new_fd(int fd, int close_flag) { return crypto().BIO_new_fd(fd, close_flag); }
BIO* BIO_new_mem_buf(const void* buf, int len) { return crypto().BIO_new_mem_buf(buf, len); }
void CMS_ContentInfo_free(CMS_ContentInfo* a) { crypto().CMS_ContentInfo_free(a); }
void CMS_SignerInfo_get0_algs(CMS_SignerInfo* si, EVP_PKEY** pk, X509** signer, X509_ALGOR** pdig, X509_ALGOR** psig) {
    crypto().CMS_SignerInfo_get0_algs(si, pk, signer, pdig, psig);
}
STACK_OF(CMS_SignerInfo)* CMS_get0_SignerInfos(CMS_ContentInfo* cms) { return crypto().CMS_get0_SignerInfos(cms); }
STACK_OF(X509)* CMS_get0_signers(CMS_ContentInfo* cms) { return crypto().CMS_get0_signers(cms); }
const ASN1_OBJECT* CMS_get0_type(const CMS_ContentInfo* cms) { return crypto().CMS_get0_type(cms); }
int CMS_is_detached(CMS_ContentInfo* cms) { return crypto().CMS_is_detached(cms); }
int CMS_verify(CMS_ContentInfo* cms, STACK_OF(X509)* certs, X509_STORE* store, BIO* dcont, BIO* out, unsigned int flags) {
    return crypto().CMS_verify(cms, certs, store, dcont, out, flags);
}
void CRYPTO_free(void* ptr, const char* file, int line) { crypto().CRYPTO_free(ptr, file, line); }
void ERR_clear_error(void) { crypto().ERR_clear_error(); }
unsigned long ERR_get_error(void) { return crypto().ERR_get_error(); }
int OBJ_obj2nid(const ASN1_OBJECT* o) { return crypto().OBJ_obj2nid(o); }
void OPENSSL_sk_free(OPENSSL_STACK* st) { crypto().OPENSSL_sk_free(st); }
int OPENSSL_sk_num(const OPENSSL_STACK* st) { return crypto().OPENSSL_sk_num(st); }
void OPENSSL_sk_pop_free(OPENSSL_STACK* st, void (*func)(void*)) { crypto().OPENSSL_sk_pop_free(st, func); }
void* OPENSSL_sk_value(const OPENSSL_STACK* st, int i) { return crypto().OPENSSL_sk_value(st, i); }
void OPENSSL_thread_stop(void) { crypto().OPENSSL_thread_stop(); }
unsigned long OpenSSL_version_num(void) { return crypto().OpenSSL_version_num(); }
STACK_OF(X509_INFO)* PEM_X509_INFO_read_bio(BIO* bp, STACK_OF(X509_INFO)* sk, pem_password_cb* cb, void* u) {
    return crypto().PEM_X509_INFO_read_bio(bp, sk, cb, u);
}
void X509_ALGOR_get0(const ASN1_OBJECT** paobj, int* pptype, const void** ppval, const X509_ALGOR* algor) {
    crypto().X509_ALGOR_get0(paobj, pptype, ppval, algor);
}
void X509_INFO_free(X509_INFO* a) { crypto().X509_INFO_free(a); }
ASN1_STRING* X509_NAME_ENTRY_get_data(const X509_NAME_ENTRY* ne) { return crypto().X509_NAME_ENTRY_get_data(ne); }
X509_NAME_ENTRY* X509_NAME_get_entry(const X509_NAME* name, int loc) { return crypto().X509_NAME_get_entry(name, loc); }
int X509_NAME_get_index_by_NID(const X509_NAME* name, int nid, int lastpos) {
    return crypto().X509_NAME_get_index_by_NID(name, nid, lastpos);
}
int X509_STORE_CTX_get_error(const X509_STORE_CTX* ctx) { return crypto().X509_STORE_CTX_get_error(ctx); }
int X509_STORE_add_cert(X509_STORE* xs, X509* x) { return crypto().X509_STORE_add_cert(xs, x); }
void X509_STORE_free(X509_STORE* xs) { crypto().X509_STORE_free(xs); }
X509_VERIFY_PARAM* X509_STORE_get0_param(const X509_STORE* xs) { return crypto().X509_STORE_get0_param(xs); }
X509_STORE* X509_STORE_new(void) { return crypto().X509_STORE_new(); }
int X509_STORE_set_flags(X509_STORE* xs, unsigned long flags) { return crypto().X509_STORE_set_flags(xs, flags); }
void X509_STORE_set_verify_cb(X509_STORE* xs, X509_STORE_CTX_verify_cb verify_cb) {
    crypto().X509_STORE_set_verify_cb(xs, verify_cb);
}
int X509_VERIFY_PARAM_set_flags(X509_VERIFY_PARAM* param, unsigned long flags) {
    return crypto().X509_VERIFY_PARAM_set_flags(param, flags);
}
int X509_VERIFY_PARAM_set_purpose(X509_VERIFY_PARAM* param, int purpose) {
    return crypto().X509_VERIFY_PARAM_set_purpose(param, purpose);
}
uint32_t X509_get_extended_key_usage(X509* x) { return crypto().X509_get_extended_key_usage(x); }
uint32_t X509_get_extension_flags(X509* x) { return crypto().X509_get_extension_flags(x); }
X509_NAME* X509_get_subject_name(const X509* a) { return crypto().X509_get_subject_name(a); }
CMS_ContentInfo* d2i_CMS_ContentInfo(CMS_ContentInfo** a, const unsigned char** pp, long length) {
    return crypto().d2i_CMS_ContentInfo(a, pp, length);
}
// clang-format on
}

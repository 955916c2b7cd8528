#include "support/test_ca.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ct::test {

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "test CA: %s failed\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok)
        die(what);
}

EVP_PKEY* new_p256_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string cert_pem(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
    return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
    return bio_text(bio.get());
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
    X509_EXTENSION_free(ext);
}

X509* new_certificate(const char* common_name, EVP_PKEY* subject_key, long serial) {
    X509* cert = X509_new();
    check(cert != nullptr, "X509_new");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                               -1, 0);
    X509_set_pubkey(cert, subject_key);
    return cert;
}

}  // namespace

struct TestCa::Keys {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    long next_serial = 2;
};

TestCa::TestCa() : keys_(new Keys) {
    keys_->key = new_p256_key();
    keys_->cert = new_certificate("Corsanth test authority", keys_->key, 1);
    X509_set_issuer_name(keys_->cert, X509_get_subject_name(keys_->cert));
    add_extension(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
    check(X509_sign(keys_->cert, keys_->key, EVP_sha256()) > 0, "X509_sign");
    certificate_pem_ = cert_pem(keys_->cert);
}

TestCa::~TestCa() {
    X509_free(keys_->cert);
    EVP_PKEY_free(keys_->key);
    delete keys_;
}

std::string TestCa::hashed_file_name() const {
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(keys_->cert));
    return name;
}

TestLeaf TestCa::issue_leaf(const std::vector<std::string>& names) const {
    EVP_PKEY* key = new_p256_key();
    const std::string first = names.empty() ? "leaf" : names.front();
    X509* cert = new_certificate(first.c_str(), key, keys_->next_serial++);
    X509_set_issuer_name(cert, X509_get_subject_name(keys_->cert));
    std::string san;
    for (const std::string& name : names) {
        if (!san.empty())
            san += ",";
        san += (name == "127.0.0.1" ? "IP:" : "DNS:") + name;
    }
    if (!san.empty())
        add_extension(cert, keys_->cert, NID_subject_alt_name, san);
    add_extension(cert, keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, keys_->cert, NID_key_usage, "critical,digitalSignature");
    add_extension(cert, keys_->cert, NID_ext_key_usage, "serverAuth");
    add_extension(cert, keys_->cert, NID_authority_key_identifier, "keyid:always");
    check(X509_sign(cert, keys_->key, EVP_sha256()) > 0, "X509_sign");
    TestLeaf leaf{cert_pem(cert), key_pem(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return leaf;
}

}  // namespace ct::test

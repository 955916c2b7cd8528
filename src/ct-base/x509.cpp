/*
 * Issues and reads X.509 certificates and signing requests through OpenSSL. The public classes own
 * a Holder with the OpenSSL handle, which keeps the library's types out of the header. Reading
 * goes from PEM text through one strict block decoder into a Holder, and a request must also pass
 * its signature check. Public keys are handed out as independent copies made by way of their
 * encoded form. Building runs in a fixed order, with fields first, then extensions, then the
 * signature, because the signature covers all that was set before it.
 */
#include "ct-base/x509.hpp"

#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>

#include "ct-base/openssl_handles.hpp"

namespace ct::base::x509 {

using crypto::LibraryErrorsCleared;
using crypto::Pkey;
using crypto::X509Cert;
using crypto::X509Req;

// Completes the type the header only declares. The moves and destructors are defaulted further
// down, where the holders are complete, because unique_ptr needs that to delete them.
struct PublicKey::Holder {
    Pkey pkey;
};
struct Certificate::Holder {
    X509Cert cert;
};
struct CertificateRequest::Holder {
    X509Req req;
};

namespace {

template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, crypto::FreeWith<T, Free>>;

// DER of one PEM block with one of the labels, decoded whole (nothing may follow).
template <typename T, void (*Free)(T*)>
Owned<T, Free> decode_block(std::string_view text, std::initializer_list<std::string_view> labels,
                            T* (*d2i)(T**, const unsigned char**, long)) {
    const auto block = crypto::read_pem_block(text);
    // The d2i functions take the length as a long, so a larger block is refused before the cast.
    if (!block || block->der.size() > LONG_MAX)
        return nullptr;
    bool known = false;
    for (const auto label : labels)
        known = known || block->label == label;
    if (!known)
        return nullptr;
    // The d2i call moves p past what it read, so p short of the end means extra bytes after the
    // structure, and the block is refused.
    const unsigned char* p = block->der.data();
    Owned<T, Free> out(d2i(nullptr, &p, static_cast<long>(block->der.size())));
    if (out && p != block->der.data() + block->der.size())
        return nullptr;
    return out;
}

Error failed(const char* what) { return Error::other(what); }

// Encodes the key as SubjectPublicKeyInfo and decodes it again. That form has no place for private
// parts, so a private key comes out as its public half. Null means either step failed.
Pkey public_copy(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    if (len <= 0)
        return nullptr;
    const unsigned char* p = der;
    Pkey out(d2i_PUBKEY(nullptr, &p, len));
    // Frees the start of the buffer through der, since decoding has moved p.
    OPENSSL_free(der);
    return out;
}

// Takes the value in OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext
// stores a copy at the end of the list, so the extension made here is still freed here.
bool add_conf_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Builds the name list as structures instead of configuration text, so a comma inside a DNS name
// stays part of that name. With no names at all it succeeds and adds no extension.
bool add_alt_names(X509* cert, const std::vector<std::string>& names, const std::vector<std::string>& addresses) {
    if (names.empty() && addresses.empty())
        return true;
    Owned<GENERAL_NAMES, GENERAL_NAMES_free> list(sk_GENERAL_NAME_new_null());
    if (!list)
        return false;
    for (const auto& name : names) {
        if (name.size() > INT_MAX)
            return false;
        GENERAL_NAME* entry = GENERAL_NAME_new();
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        // Until they are joined, entry and text are owned separately and both must be freed; the
        // free functions accept null.
        if (!entry || !text || ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
            GENERAL_NAME_free(entry);
            ASN1_IA5STRING_free(text);
            return false;
        }
        // From here entry owns text, so a failed push frees entry alone. After a successful push
        // the list owns both.
        GENERAL_NAME_set0_value(entry, GEN_DNS, text);
        if (sk_GENERAL_NAME_push(list.get(), entry) <= 0) {
            GENERAL_NAME_free(entry);
            return false;
        }
    }
    for (const auto& address : addresses) {
        // Turns the address text into its 4 or 16 bytes, or null when it is no IP address, which
        // fails the whole call.
        ASN1_OCTET_STRING* bytes = a2i_IPADDRESS(address.c_str());
        GENERAL_NAME* entry = bytes ? GENERAL_NAME_new() : nullptr;
        if (!entry) {
            ASN1_OCTET_STRING_free(bytes);
            return false;
        }
        GENERAL_NAME_set0_value(entry, GEN_IPADD, bytes);
        if (sk_GENERAL_NAME_push(list.get(), entry) <= 0) {
            GENERAL_NAME_free(entry);
            return false;
        }
    }
    // The 0 marks the extension as not critical. The list is encoded into the certificate, not
    // taken over, so it is still freed here.
    return X509_add1_ext_i2d(cert, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

bool set_time(X509* cert, std::int64_t not_before, std::int64_t not_after) {
    Owned<ASN1_TIME, ASN1_TIME_free> from(ASN1_TIME_set(nullptr, static_cast<time_t>(not_before)));
    Owned<ASN1_TIME, ASN1_TIME_free> to(ASN1_TIME_set(nullptr, static_cast<time_t>(not_after)));
    // The set1 calls copy the times, so both originals are released on return.
    return from && to && X509_set1_notBefore(cert, from.get()) == 1 && X509_set1_notAfter(cert, to.get()) == 1;
}

bool set_serial(X509* cert, const std::vector<std::uint8_t>& serial) {
    if (serial.empty() || serial.size() > 64)
        return false;
    // Reads the bytes with the most significant first: 01 00 is serial number 256.
    crypto::SecretBn number(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
    if (!number)
        return false;
    Owned<ASN1_INTEGER, ASN1_INTEGER_free> value(BN_to_ASN1_INTEGER(number.get(), nullptr));
    return value && X509_set_serialNumber(cert, value.get()) == 1;
}

// Writes the usage bits in OpenSSL's configuration syntax: key_cert_sign | crl_sign gives
// "critical,keyCertSign,cRLSign". The caller skips a usage of 0, which would leave "critical" with
// no usage after it.
std::string key_usage_text(unsigned usage) {
    std::string out = "critical";
    if (usage & KeyUsage::digital_signature)
        out += ",digitalSignature";
    if (usage & KeyUsage::key_cert_sign)
        out += ",keyCertSign";
    if (usage & KeyUsage::crl_sign)
        out += ",cRLSign";
    return out;
}

}  // namespace

// A moved-from key holds no Holder, and the methods dereference it unchecked, so it may only be
// assigned to or destroyed. The same holds for certificates and requests.
PublicKey::PublicKey(PublicKey&&) noexcept = default;
PublicKey& PublicKey::operator=(PublicKey&&) noexcept = default;
PublicKey::~PublicKey() = default;

std::optional<crypto::KeyType> PublicKey::type() const { return crypto::key_type_of(key_->pkey.get()); }

std::vector<std::uint8_t> PublicKey::subject_public_key_bits() const {
    const LibraryErrorsCleared cleared;
    X509_PUBKEY* raw = nullptr;
    // Has the library encode the key as it would for a certificate, so the bits match what a
    // certificate with this key carries.
    if (X509_PUBKEY_set(&raw, key_->pkey.get()) != 1)
        return {};
    Owned<X509_PUBKEY, X509_PUBKEY_free> encoded(raw);
    const unsigned char* bits = nullptr;
    int len = 0;
    if (X509_PUBKEY_get0_param(nullptr, &bits, &len, nullptr, encoded.get()) != 1 || len <= 0)
        return {};
    // The bits point into the encoded structure, so they are copied out before it is freed.
    return std::vector<std::uint8_t>(bits, bits + len);
}

Result<PublicKey> PublicKey::copy_of(evp_pkey_st* key) {
    const LibraryErrorsCleared cleared;
    Pkey copy = public_copy(key);
    if (!copy)
        return failed("cannot read the public key");
    PublicKey out;
    out.key_ = std::make_unique<Holder>(Holder{std::move(copy)});
    return out;
}

Result<PublicKey> public_key_of(const crypto::PrivateKey& key) { return PublicKey::copy_of(key.native_handle()); }

Certificate::Certificate(Certificate&&) noexcept = default;
Certificate& Certificate::operator=(Certificate&&) noexcept = default;
Certificate::~Certificate() = default;

Result<Certificate> Certificate::read_pem(std::string_view text) {
    const LibraryErrorsCleared cleared;
    // Accepts the current and the older PEM label for certificates; a block with any other label
    // is refused.
    X509Cert cert(decode_block<X509, X509_free>(text, {PEM_STRING_X509, PEM_STRING_X509_OLD}, d2i_X509));
    if (!cert)
        return Error::invalid("unreadable certificate");
    Certificate out;
    out.cert_ = std::make_unique<Holder>(Holder{std::move(cert)});
    return out;
}

std::vector<std::uint8_t> Certificate::der() const {
    const LibraryErrorsCleared cleared;
    // A null pointer makes OpenSSL allocate the buffer, which must then go back through
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert_->cert.get(), &der);
    if (len <= 0)
        return {};
    std::vector<std::uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

std::string Certificate::pem() const {
    const LibraryErrorsCleared cleared;
    crypto::Bio sink(BIO_new(BIO_s_mem()));
    if (!sink || PEM_write_bio_X509(sink.get(), cert_->cert.get()) != 1)
        return {};
    return crypto::sink_text(sink.get());
}

bool Certificate::matches(const crypto::PrivateKey& key) const {
    const LibraryErrorsCleared cleared;
    const EVP_PKEY* own = X509_get0_pubkey(cert_->cert.get());
    // EVP_PKEY_eq gives 0 for different keys and negative values for keys it cannot compare, so
    // only exactly 1 is a match.
    return own && key.native_handle() && EVP_PKEY_eq(own, key.native_handle()) == 1;
}

Result<PublicKey> Certificate::public_key() const { return PublicKey::copy_of(X509_get0_pubkey(cert_->cert.get())); }

std::uint32_t Certificate::subject_name_hash() const {
    return static_cast<std::uint32_t>(X509_subject_name_hash(cert_->cert.get()));
}

Result<Certificate> issue_certificate(const CertificateProfile& profile, const PublicKey& subject_key,
                                      const Certificate* issuer, const crypto::PrivateKey& signer) {
    const LibraryErrorsCleared cleared;
    // Shared by the steps before signing, so a caller learns that building failed but not at which
    // step.
    const Error error = failed("cannot build the certificate");
    X509Cert cert(X509_new());
    Owned<X509_NAME, X509_NAME_free> subject(X509_NAME_new());
    // Stops at the first step that fails. Without an issuer the subject name is also set as the
    // issuer name, which makes the certificate self-issued.
    if (!cert || !subject || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        !set_serial(cert.get(), profile.serial) ||
        X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(profile.subject_common_name.c_str()), -1, -1,
                                   0) != 1 ||
        X509_set_subject_name(cert.get(), subject.get()) != 1 ||
        X509_set_issuer_name(cert.get(),
                             issuer ? X509_get_subject_name(issuer->cert_->cert.get()) : subject.get()) != 1 ||
        !set_time(cert.get(), profile.not_before, profile.not_after) ||
        X509_set_pubkey(cert.get(), subject_key.key_->pkey.get()) != 1)
        return error;

    X509V3_CTX ctx;
    // Gives the extension builders their sources: "hash" below reads the public key of the new
    // certificate, so the key must already be set, and "keyid" reads the key identifier of the
    // issuer.
    X509V3_set_ctx(&ctx, issuer ? issuer->cert_->cert.get() : cert.get(), cert.get(), nullptr, nullptr, 0);
    // Tests for presence, not for a non-zero value: a length of 0 still writes
    // "critical,CA:TRUE,pathlen:0".
    if (profile.ca_path_length &&
        !add_conf_extension(cert.get(), &ctx, NID_basic_constraints,
                            "critical,CA:TRUE,pathlen:" + std::to_string(*profile.ca_path_length)))
        return error;
    if (profile.key_usage != 0 &&
        !add_conf_extension(cert.get(), &ctx, NID_key_usage, key_usage_text(profile.key_usage)))
        return error;
    if (profile.server_auth && !add_conf_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth"))
        return error;
    if (!add_alt_names(cert.get(), profile.dns_names, profile.ip_addresses) ||
        !add_conf_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash"))
        return error;
    if (issuer && !add_conf_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid"))
        return error;

    // Ed25519 hashes the message itself, and OpenSSL requires a null digest for it.
    const EVP_MD* md = signer.type() == crypto::KeyType::ed25519 ? nullptr : EVP_sha256();
    // Returns the signature's size on success, hence the test for a positive value. Nothing may be
    // changed in the certificate after this.
    if (X509_sign(cert.get(), signer.native_handle(), md) <= 0)
        return failed("cannot sign the certificate");
    Certificate out;
    out.cert_ = std::make_unique<Certificate::Holder>(Certificate::Holder{std::move(cert)});
    return out;
}

CertificateRequest::CertificateRequest(CertificateRequest&&) noexcept = default;
CertificateRequest& CertificateRequest::operator=(CertificateRequest&&) noexcept = default;
CertificateRequest::~CertificateRequest() = default;

Result<CertificateRequest> CertificateRequest::read_pem(std::string_view text) {
    const LibraryErrorsCleared cleared;
    X509Req req(decode_block<X509_REQ, X509_REQ_free>(text, {PEM_STRING_X509_REQ, PEM_STRING_X509_REQ_OLD}, d2i_X509_REQ));
    if (!req)
        return Error::invalid("unreadable certificate request");
    // This key is borrowed from the request and must not be freed. Verifying with it shows that
    // the requester held the matching private key.
    EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
    if (!key || X509_REQ_verify(req.get(), key) != 1)
        return Error::invalid("the certificate request's signature does not verify");
    CertificateRequest out;
    out.req_ = std::make_unique<Holder>(Holder{std::move(req)});
    return out;
}

Result<PublicKey> CertificateRequest::public_key() const {
    // The copy stays usable after the request is gone.
    return PublicKey::copy_of(X509_REQ_get0_pubkey(req_->req.get()));
}

std::vector<AltName> CertificateRequest::subject_alt_names() const {
    const LibraryErrorsCleared cleared;
    std::vector<AltName> out;
    using Extensions = STACK_OF(X509_EXTENSION);
    // Frees the list together with its elements; freeing the list alone would leak each extension.
    struct ExtensionsFree {
        void operator()(Extensions* p) const noexcept { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
    };
    std::unique_ptr<Extensions, ExtensionsFree> extensions(X509_REQ_get_extensions(req_->req.get()));
    if (!extensions)
        return out;
    for (int i = 0; i < sk_X509_EXTENSION_num(extensions.get()); ++i) {
        X509_EXTENSION* ext = sk_X509_EXTENSION_value(extensions.get(), i);
        // Keeps going after a match, so names from a repeated extension are collected too.
        if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name)
            continue;
        Owned<GENERAL_NAMES, GENERAL_NAMES_free> names(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext)));
        if (!names) {
            // An extension that does not decode still names something: it is never "no name".
            out.push_back(AltName{AltNameKind::other, {}});
            continue;
        }
        for (int j = 0; j < sk_GENERAL_NAME_num(names.get()); ++j) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), j);
            const ASN1_STRING* text = nullptr;
            AltNameKind kind = AltNameKind::other;
            switch (name->type) {
            case GEN_DNS:
                kind = AltNameKind::dns;
                text = name->d.dNSName;
                break;
            case GEN_IPADD:
                kind = AltNameKind::ip;
                text = name->d.iPAddress;
                break;
            case GEN_EMAIL:
                kind = AltNameKind::email;
                text = name->d.rfc822Name;
                break;
            case GEN_URI:
                kind = AltNameKind::uri;
                text = name->d.uniformResourceIdentifier;
                break;
            // Other kinds, such as directory names, are still reported, with an empty value, so a
            // caller can see that the request holds them.
            default:
                break;
            }
            std::string value;
            if (text && ASN1_STRING_length(text) > 0)
                value.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                             static_cast<std::size_t>(ASN1_STRING_length(text)));
            out.push_back(AltName{kind, std::move(value)});
        }
    }
    return out;
}

Result<std::string> certificate_request_pem(const crypto::PrivateKey& key, std::string_view dns_name) {
    const LibraryErrorsCleared cleared;
    if (key.type() != crypto::KeyType::ec_p256)
        return failed("certificate requests are made for P-256 keys only");
    if (dns_name.empty() || dns_name.size() > INT_MAX)
        return failed("invalid DNS name for a certificate request");
    X509Req req(X509_REQ_new());
    if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
        X509_REQ_set_pubkey(req.get(), key.native_handle()) != 1)
        return failed("cannot build the certificate request");
    Owned<GENERAL_NAMES, GENERAL_NAMES_free> names(sk_GENERAL_NAME_new_null());
    GENERAL_NAME* entry = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (!names || !entry || !text ||
        ASN1_STRING_set(text, dns_name.data(), static_cast<int>(dns_name.size())) != 1) {
        // Nothing is joined yet, so each part is freed by itself; the list frees itself.
        GENERAL_NAME_free(entry);
        ASN1_IA5STRING_free(text);
        return failed("invalid DNS name for a certificate request");
    }
    GENERAL_NAME_set0_value(entry, GEN_DNS, text);
    if (sk_GENERAL_NAME_push(names.get(), entry) <= 0) {
        GENERAL_NAME_free(entry);
        return failed("cannot build the certificate request");
    }
    // Frees the extension list on every return below. The pointer starts null, which makes
    // X509V3_add1_i2d create the list, and adding it to the request encodes it without taking it
    // over.
    struct Extensions {
        STACK_OF(X509_EXTENSION)* list = nullptr;
        ~Extensions() { sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free); }
    } extensions;
    if (X509V3_add1_i2d(&extensions.list, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1 ||
        X509_REQ_add_extensions(req.get(), extensions.list) != 1)
        return failed("cannot build the certificate request");
    // Comes after the key and the extensions because the signature covers them.
    if (X509_REQ_sign(req.get(), key.native_handle(), EVP_sha256()) <= 0)
        return failed("cannot sign the certificate request");
    crypto::Bio sink(BIO_new(BIO_s_mem()));
    if (!sink || PEM_write_bio_X509_REQ(sink.get(), req.get()) != 1)
        return failed("cannot encode the certificate request");
    return crypto::sink_text(sink.get());
}

SecretString pem_with_crlf(std::string_view pem) {
    SecretString out;
    // Leaves room for one added CR per 32 bytes, plus a final line end.
    out.reserve(pem.size() + pem.size() / 32 + 2);
    for (std::size_t i = 0; i < pem.size(); ++i) {
        const char c = pem[i];
        // Drops a CR that stands before an LF, since the LF then writes both; otherwise CR LF
        // would become CR CR LF. A CR anywhere else is kept.
        if (c == '\r' && i + 1 < pem.size() && pem[i + 1] == '\n')
            continue;
        if (c == '\n')
            out.append("\r\n");
        else
            out.push_back(c);
    }
    // A last line without an end gets one, so "a", LF, "b" becomes "a", CR LF, "b", CR LF. Empty
    // text stays empty.
    if (!out.empty() && !out.view().ends_with("\r\n"))
        out.append("\r\n");
    return out;
}

}  // namespace ct::base::x509

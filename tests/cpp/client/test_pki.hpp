// A throw-away certificate authority per test: a self-signed CA and one
// server certificate it signed for a given DNS name, made with OpenSSL.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace vorn::client::test {

// Only the CA certificate goes to disk; the server's certificate and key stay in memory as PEM
// text. The CA's private key is not kept, so nothing more can be signed once make_test_pki
// returns.
struct TestPki {
    std::string ca_file;   // the CA certificate, PEM, in a file for the client
    std::string cert_pem;  // the server's certificate
    std::string key_pem;   // the server's private key
};

namespace pki_detail {

// One deleter serves all three OpenSSL types: overload resolution on the pointer type picks the
// matching free function.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};

inline std::unique_ptr<EVP_PKEY, Free> new_key() {
    std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("key generation failed");
    return key;
}

// The certificate must already have its public key, because the value "hash" is computed from it.
// For a self-signed certificate, issuer and cert are the same object. Text that OpenSSL cannot
// parse throws.
inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("bad extension");
    // X509_add_ext stores a copy, so ext is still owned here and has to be freed; -1 appends it
    // after the extensions already there.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns the certificate unsigned, so that the caller can add extensions first. A null issuer
// makes it name itself as issuer.
inline std::unique_ptr<X509, Free> new_cert(EVP_PKEY* key, const char* cn, X509* issuer, long serial) {
    std::unique_ptr<X509, Free> cert(X509_new());
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago to an hour ahead, which leaves room for small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

inline std::string pem_of(X509* cert) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    // The data pointer refers to memory the BIO owns, so the bytes are copied into a string before
    // bio is freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

inline std::string pem_of(EVP_PKEY* key) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    // With no cipher and no passphrase the key is written unencrypted, so it loads without a
    // prompt.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace pki_detail

// `dir` receives "ca.pem". The server certificate names `dns_name` and the
// address 127.0.0.1 only when `with_loopback_ip`.
inline TestPki make_test_pki(const std::filesystem::path& dir, const std::string& dns_name,
                             bool with_loopback_ip = false) {
    using namespace pki_detail;
    auto ca_key = new_key();
    auto ca = new_cert(ca_key.get(), "vorn test CA", nullptr, 1);
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the extensions; one added afterwards would
    // not be covered.
    X509_sign(ca.get(), ca_key.get(), EVP_sha256());

    auto key = new_key();
    auto leaf = new_cert(key.get(), dns_name.c_str(), ca.get(), 2);
    std::string san = "DNS:" + dns_name;
    if (with_loopback_ip) san += ",IP:127.0.0.1";
    add_ext(leaf.get(), ca.get(), NID_subject_alt_name, san.c_str());
    add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    X509_sign(leaf.get(), ca_key.get(), EVP_sha256());

    TestPki out;
    out.ca_file = (dir / "ca.pem").string();
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned. The directory must already exist, since a file stream
    // does not create it.
    std::ofstream(out.ca_file) << pem_of(ca.get());
    out.cert_pem = pem_of(leaf.get());
    out.key_pem = pem_of(key.get());
    return out;
}

}  // namespace vorn::client::test

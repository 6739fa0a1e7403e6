#include "fakehub/TestCertificate.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

namespace fakehub {

namespace {

struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
struct FileClose { void operator()(FILE* f) const { std::fclose(f); } };

bool fail(std::string* error, const std::string& what)
{
    if (error) {
        char reason[256] = "";
        unsigned long e = ERR_get_error();
        if (e)
            ERR_error_string_n(e, reason, sizeof reason);
        *error = what + (e ? std::string(": ") + reason : std::string());
    }
    ERR_clear_error();
    return false;
}

bool writePem(const std::string& path, EVP_PKEY* key, X509* cert, std::string* error)
{
    std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "w"));
    if (!f)
        return fail(error, "cannot write " + path);
    if (cert && PEM_write_X509(f.get(), cert) != 1)
        return fail(error, "PEM_write_X509");
    if (key && PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail(error, "PEM_write_PrivateKey");
    return true;
}

} // namespace

bool TestCertificate::generate(const std::string& directory, TestCertificate& out,
                               const std::string& commonName, std::string* error)
{
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    if (!key)
        return fail(error, "EVP_EC_gen");
    std::unique_ptr<X509, CertFree> cert(X509_new());
    if (!cert)
        return fail(error, "X509_new");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return fail(error, "X509_sign");

    out.certFile = directory + "/cert.pem";
    out.keyFile = directory + "/key.pem";
    out.combinedFile = directory + "/combined.pem";
    return writePem(out.certFile, nullptr, cert.get(), error) &&
           writePem(out.keyFile, key.get(), nullptr, error) &&
           writePem(out.combinedFile, key.get(), cert.get(), error);
}

} // namespace fakehub

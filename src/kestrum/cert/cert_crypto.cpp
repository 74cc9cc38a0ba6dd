#include "kestrum/cert/cert_crypto.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

#include <ctime>
#include <optional>
#include <vector>

#include "platform/casefold.h"
#include "platform/log.h"
#include "platform/text.h"

namespace kestrum {

using platform::Error;
using platform::Errorf;
using platform::New;
using platform::Result;
using platform::Time;

namespace openssl = platform::openssl;

namespace {

// The error OpenSSL queued for the failed call (its own text), or fallback
// when the library queued none. Empties the thread's error queue.
Error opensslError(std::string_view fallback) {
    unsigned long code = ERR_get_error();
    std::string text;
    if (code == 0) {
        text = std::string(fallback);
    } else {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text = buf;
    }
    ERR_clear_error();
    return New(std::move(text));
}

openssl::Bio memoryReader(std::string_view text) {
    // BIO_new_mem_buf does not copy and does not write to the buffer.
    return openssl::Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// One decoded PEM block.
struct pemBlock {
    std::string type;
    std::string der;

    ~pemBlock() { OPENSSL_cleanse(der.data(), der.size()); }
};

// The next PEM block of the reader; text before it is skipped. None at the
// end of the text or when the next block cannot be decoded.
std::optional<pemBlock> nextPEMBlock(BIO* in) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    int ok = PEM_read_bio(in, &name, &header, &data, &len);
    openssl::Memory<char> ownedName(name);
    openssl::Memory<char> ownedHeader(header);
    openssl::SecretMemory<unsigned char> ownedData(data, {ok ? static_cast<size_t>(len) : 0});
    ERR_clear_error();
    if (!ok) return std::nullopt;
    std::optional<pemBlock> block(std::in_place);
    block->type = name;
    block->der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    return block;
}

// The first PEM block of the text; none when there is no block or the block
// holds no content.
std::optional<pemBlock> firstPEMBlock(std::string_view text) {
    openssl::Bio in = memoryReader(text);
    if (!in) return std::nullopt;
    std::optional<pemBlock> block = nextPEMBlock(in.get());
    if (block && block->der.empty()) return std::nullopt;
    return block;
}

// A PEM block of the given type around der, without headers.
std::string encodePEM(const std::string& type, const std::string& der) {
    openssl::Bio out(BIO_new(BIO_s_mem()));
    if (!out) return {};
    PEM_write_bio(out.get(), type.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                  static_cast<long>(der.size()));
    char* data = nullptr;
    long len = BIO_get_mem_data(out.get(), &data);
    std::string pem(data, static_cast<size_t>(len));
    OPENSSL_cleanse(data, static_cast<size_t>(len));
    return pem;
}

Result<x509Certificate> parseCertificateDER(const std::string& der) {
    ERR_clear_error();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) return opensslError("malformed certificate");
    return x509Certificate(cert);
}

Time fromASN1Time(const ASN1_TIME* t) {
    struct tm tm {};
    if (!t || !ASN1_TIME_to_tm(t, &tm)) return Time();
    int64_t days = platform::DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                           static_cast<unsigned>(tm.tm_mday));
    return Time::Unix(days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
}

// The subject's common name (the last one when the subject names several);
// empty when it has none.
std::string subjectCommonName(X509* cert) {
    X509_NAME* name = X509_get_subject_name(cert);
    if (!name) return {};
    int last = -1;
    for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
        last = i;
    }
    if (last < 0) return {};
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last)));
    if (len < 0) {
        ERR_clear_error();
        return {};
    }
    openssl::Memory<unsigned char> owned(utf8);
    return std::string(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
}

openssl::BigNumber rsaModulus(const EVP_PKEY* key) {
    BIGNUM* n = nullptr;
    if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n)) {
        ERR_clear_error();
        return nullptr;
    }
    return openssl::BigNumber(n);
}

}  // namespace

Result<std::string> generateKey() {
    ERR_clear_error();
    // OpenSSL's default random generator is seeded from the operating
    // system's secure source (getrandom).
    rsaPrivateKey key(EVP_RSA_gen(4096));
    if (!key) return opensslError("RSA key generation failed");
    openssl::EncoderContext ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
    if (!ctx) return opensslError("no PKCS #1 encoder for RSA keys");
    unsigned char* data = nullptr;
    size_t len = 0;
    int ok = OSSL_ENCODER_to_data(ctx.get(), &data, &len);
    openssl::SecretMemory<unsigned char> encoded(data, {ok ? len : 0});
    ctx.reset();
    if (!ok) return opensslError("encoding the RSA key failed");
    return std::string(reinterpret_cast<const char*>(data), len);
}

Result<rsaPrivateKey> parsePrivateKey(std::string_view keyPEM) {
    std::optional<pemBlock> block = firstPEMBlock(keyPEM);
    if (!block) return New("geen sleutel gevonden");
    ERR_clear_error();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(block->der.data());
    if (block->type == "PRIVATE KEY") {
        openssl::PKCS8KeyInfo info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block->der.size())));
        if (!info) return opensslError("malformed PKCS #8 private key");
        rsaPrivateKey key(EVP_PKCS82PKEY(info.get()));
        info.reset();
        if (!key) return opensslError("unsupported PKCS #8 private key");
        if (!EVP_PKEY_is_a(key.get(), "RSA")) return New("PKCS#8-sleutel is geen RSA-sleutel");
        return key;
    }
    if (block->type == "RSA PRIVATE KEY") {
        // The strict PKCS #1 parser: OpenSSL 3's key decoders also take a
        // PKCS #8 structure here, which this block type does not hold.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        openssl::RSAKey rsa(d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(block->der.size())));
        if (!rsa) return opensslError("malformed PKCS #1 private key");
        rsaPrivateKey key(EVP_PKEY_new());
        if (!key || EVP_PKEY_assign_RSA(key.get(), rsa.get()) != 1) return opensslError("out of memory");
        // The key holds the RSA structure now.
        rsa.release();
#pragma GCC diagnostic pop
        return key;
    }
    return Errorf("niet-ondersteund privésleutelformaat %q", block->type);
}

Result<x509Certificate> parseCertificate(std::string_view certPEM) {
    std::optional<pemBlock> block = firstPEMBlock(certPEM);
    if (!block) return New("geen certificaat gevonden");
    return parseCertificateDER(block->der);
}

Result<std::string> createCSR(std::string_view commonName, std::string_view keyPEM) {
    Result<rsaPrivateKey> key = parsePrivateKey(keyPEM);
    if (!key.ok()) return Errorf("ongeldige sleutel (%s)", key.error());

    ERR_clear_error();
    openssl::CertificateRequest req(X509_REQ_new());
    if (!req) return opensslError("creating the certificate request failed");
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    std::string cn(commonName);
    if (!X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) ||
        (!cn.empty() &&
         !X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(cn.data()),
                                     static_cast<int>(cn.size()), -1, 0)) ||
        !X509_REQ_set_pubkey(req.get(), key->get())) {
        return opensslError("building the certificate request failed");
    }
    // PKCS #1 v1.5 is OpenSSL's default padding for RSA signatures.
    if (X509_REQ_sign(req.get(), key->get(), EVP_sha256()) <= 0) {
        return opensslError("signing the certificate request failed");
    }
    openssl::Bio out(BIO_new(BIO_s_mem()));
    if (!out || !PEM_write_bio_X509_REQ(out.get(), req.get())) {
        return opensslError("encoding the certificate request failed");
    }
    char* data = nullptr;
    long len = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

namespace {

// One "CERTIFICATE" block of a certificate file, with its place among the
// file's PEM blocks (counted from 1), so that an error can point at it.
struct chainBlock {
    int position = 0;
    std::string der;
};

// The chain as the TLS layer loads it from the certificate PEM (libcurl's
// CURLOPT_SSLCERT_BLOB): the leaf as the certificate, every further block
// as a chain certificate, then the key, all into one TLS client context. A
// block that passes here is one the TLS layer takes too, so a certificate
// that could never be presented is refused before it is stored.
Error loadIntoTLSContext(const std::vector<chainBlock>& chain, X509* leaf, EVP_PKEY* key) {
    ERR_clear_error();
    openssl::SSLContext ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return opensslError("creating a TLS context failed");
    if (SSL_CTX_use_certificate(ctx.get(), leaf) != 1) {
        return Errorf("certificate 1 of the chain (PEM block %d of the certificate input) cannot be presented: %s",
                      chain[0].position, opensslError("refused by the TLS layer"));
    }
    for (size_t i = 1; i < chain.size(); ++i) {
        Result<x509Certificate> cert = parseCertificateDER(chain[i].der);
        if (!cert.ok()) {
            return Errorf("failed to parse certificate %d of the chain (PEM block %d of the certificate input): %s",
                          i + 1, chain[i].position, cert.error());
        }
        if (SSL_CTX_add1_chain_cert(ctx.get(), cert->get()) != 1) {
            return Errorf(
                "certificate %d of the chain (PEM block %d of the certificate input) cannot be presented: %s", i + 1,
                chain[i].position, opensslError("refused by the TLS layer"));
        }
    }
    if (SSL_CTX_use_PrivateKey(ctx.get(), key) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
        return Errorf("the private key cannot be presented with the certificate: %s",
                      opensslError("refused by the TLS layer"));
    }
    return Error();
}

}  // namespace

Result<TLSClientCertificate> x509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
    TLSClientCertificate pair;
    std::vector<chainBlock> chain;
    {
        openssl::Bio in = memoryReader(certPEM);
        int blocks = 0;
        while (in) {
            std::optional<pemBlock> block = nextPEMBlock(in.get());
            if (!block) break;
            ++blocks;
            if (block->type != "CERTIFICATE") continue;
            pair.certificateChainPEM += encodePEM(block->type, block->der);
            chain.push_back({blocks, block->der});
        }
        if (chain.empty()) {
            if (blocks == 0) return New("failed to find any PEM data in certificate input");
            return New("failed to find \"CERTIFICATE\" PEM block in certificate input");
        }
    }

    std::optional<pemBlock> keyBlock;
    {
        openssl::Bio in = memoryReader(keyPEM);
        bool anyBlock = false;
        while (in) {
            std::optional<pemBlock> block = nextPEMBlock(in.get());
            if (!block) break;
            anyBlock = true;
            if (block->type == "PRIVATE KEY" || platform::HasSuffix(block->type, " PRIVATE KEY")) {
                keyBlock = std::move(block);
                break;
            }
        }
        if (!keyBlock) {
            if (!anyBlock) return New("failed to find any PEM data in key input");
            return New("failed to find PEM block with type ending in \"PRIVATE KEY\" in key input");
        }
    }

    Result<x509Certificate> leaf = parseCertificateDER(chain.front().der);
    if (!leaf.ok()) return Errorf("failed to parse certificate: %s", leaf.error());

    ERR_clear_error();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(keyBlock->der.data());
    rsaPrivateKey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyBlock->der.size())));
    if (!key) return Errorf("failed to parse private key: %s", opensslError("unknown key format"));

    EVP_PKEY* pub = X509_get0_pubkey(leaf->get());
    ERR_clear_error();
    int match = pub ? EVP_PKEY_eq(pub, key.get()) : -2;
    ERR_clear_error();
    if (match == -1) return New("private key type does not match public key type");
    if (match != 1) {
        if (match == 0) return New("private key does not match public key");
        return New("unsupported public key type");
    }
    if (Error err = loadIntoTLSContext(chain, leaf->get(), key.get())) return err;
    pair.privateKeyPEM = encodePEM(keyBlock->type, keyBlock->der);
    return pair;
}

loadedCertificate loadCertificate(std::string_view keyPEM, std::string_view certPEM,
                                  std::string_view expectedCommonName, const Time& now) {
    namespace log = platform::log;
    loadedCertificate result;

    Result<x509Certificate> cert = parseCertificate(certPEM);
    if (!cert.ok()) {
        log::Printf("Kan het certificaat niet uitlezen: %s.", cert.error());
        return result;
    }
    Result<rsaPrivateKey> key = parsePrivateKey(keyPEM);
    if (!key.ok()) {
        log::Printf("Fout bij het inlezen van de sleutel van het certificaat: %s", key.error());
        return result;
    }
    EVP_PKEY* pub = X509_get0_pubkey(cert->get());
    ERR_clear_error();
    if (!pub || !EVP_PKEY_is_a(pub, "RSA")) {
        log::Print("Certificaat is ongeldig. De publieke sleutel is niet van het type RSA.");
        return result;
    }
    openssl::BigNumber certModulus = rsaModulus(pub);
    openssl::BigNumber keyModulus = rsaModulus(key->get());
    if (!certModulus || !keyModulus || BN_cmp(certModulus.get(), keyModulus.get()) != 0) {
        log::Print("Certificaat is ongeldig. De modulus van de publieke sleutel komt niet overeen met de privésleutel.");
        return result;
    }
    std::string certCommonName = subjectCommonName(cert->get());
    if (!platform::EqualFold(certCommonName, expectedCommonName)) {
        // The certificate's name comes from the service: cleaned for the log
        // line like its other texts.
        log::Printf("De commonname van het certificaat komt niet overeen met de config: certificaat %s, config: %s.",
                    platform::OneLineText(certCommonName), expectedCommonName);
        log::Print("Mogelijk is één van het volgende gewijzigd in de config: [kestrum] connector, "
                   "[kestrum] customer-code, [certificate] identifier");
        log::Print("Of, als de [certificate] identifier niet gebruikt wordt, kan de hostname van de machine "
                   "gewijzigd zijn");
        return result;
    }
    Time notBefore = fromASN1Time(X509_get0_notBefore(cert->get()));
    Time notAfter = fromASN1Time(X509_get0_notAfter(cert->get()));
    if (now.Before(notBefore)) {
        log::Printf("Certificaat is nog niet geldig. Geldig vanaf %s; huidige tijd op deze machine is %s. "
                    "Controleer of datum en tijd van deze machine kloppen.",
                    formatCertificateTime(notBefore), formatCertificateTime(now));
        result.state = certificateNotYetValid;
        return result;
    }
    if (now.After(notAfter)) {
        log::Printf("Geldigheid van het certificaat is verlopen op %s.", formatCertificateTime(notAfter));
        result.state = certificateExpired;
        return result;
    }
    Result<TLSClientCertificate> pair = x509KeyPair(certPEM, keyPEM);
    if (!pair.ok()) {
        log::Printf("Certificaat is ongeldig. %s", pair.error());
        return result;
    }
    result.certificate = std::move(pair.value());
    result.state = notAfter.Sub(now) >= certificateRenewalWindow ? certificateValid : certificateExpiringSoon;
    return result;
}

std::string formatCertificateTime(const Time& t) {
    Time local = t.In(platform::Zone::Local());
    return local.FormatDateTime() + " " + local.Location().AbbreviationAt(local.UnixSeconds());
}

Time certificateExpiry(std::string_view certPEM) {
    Result<x509Certificate> cert = parseCertificate(certPEM);
    if (!cert.ok()) return Time();
    return fromASN1Time(X509_get0_notAfter(cert->get()));
}

}  // namespace kestrum

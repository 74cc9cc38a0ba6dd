#include "kestrum/cert/cert_crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>

#include "kestrum/cert/cert_test_support.h"

namespace kestrum {
namespace {

using namespace testsupport;
using platform::Time;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Every test of this binary sees the same local zone, with summer time.
const bool zoneSet = (setenv("TZ", "Europe/Amsterdam", 1), true);

constexpr const char* kCN = "conn-CUST01-host1";

std::string runCommand(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

std::string modulusHex(EVP_PKEY* k) {
    BIGNUM* n = nullptr;
    if (!EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n)) return "";
    platform::openssl::BigNumber modulus(n);
    platform::openssl::Memory<char> hex(BN_bn2hex(n));
    return std::string(hex.get());
}

TEST(GenerateKey, Is4096BitPKCS1WithoutHeaders) {
    auto pem = generateKey();
    ASSERT_TRUE(pem.ok()) << pem.error().Message();
    EXPECT_THAT(pem.value(), StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_THAT(pem.value(), Not(HasSubstr("Proc-Type")));
    auto key = parsePrivateKey(pem.value());
    ASSERT_TRUE(key.ok()) << key.error().Message();
    EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 4096);

    TempDir dir;
    writeFileText(dir / "k.pem", pem.value());
    int status = -1;
    std::string out = runCommand("openssl rsa -check -noout -in " + (dir / "k.pem") + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
}

TEST(ParsePrivateKey, FormsAndErrors) {
    const testKey& rsa = rsaKey(0);
    testKey ec = newECKey();

    for (const std::string& pem : {rsa.pkcs1PEM, rsa.pkcs8PEM, "some text before the block\n" + rsa.pkcs1PEM}) {
        auto key = parsePrivateKey(pem);
        ASSERT_TRUE(key.ok()) << key.error().Message();
        EXPECT_EQ(modulusHex(key->get()), modulusHex(rsa.pkey.get()));
    }

    struct {
        std::string pem;
        std::string message;
    } refused[] = {
        {ec.pkcs8PEM, "PKCS#8-sleutel is geen RSA-sleutel"},
        {ec.pkcs1PEM, "niet-ondersteund privésleutelformaat \"EC PRIVATE KEY\""},
        {"", "geen sleutel gevonden"},
        {"not a key at all\n", "geen sleutel gevonden"},
        {"-----BEGIN RSA PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----\n", "geen sleutel gevonden"},
    };
    for (const auto& c : refused) {
        auto key = parsePrivateKey(c.pem);
        ASSERT_FALSE(key.ok()) << c.message;
        EXPECT_EQ(key.error().Message(), c.message);
    }

    // The block types are taken exactly: PKCS #8 content in a PKCS #1 block
    // and the other way round are parse errors of their own.
    std::string swapped = rsa.pkcs8PEM;
    swapped.replace(swapped.find("BEGIN PRIVATE KEY"), 17, "BEGIN RSA PRIVATE KEY");
    swapped.replace(swapped.find("END PRIVATE KEY"), 15, "END RSA PRIVATE KEY");
    auto bad = parsePrivateKey(swapped);
    ASSERT_FALSE(bad.ok());
    EXPECT_FALSE(bad.error().Message().empty());
}

TEST(CreateCSR, VerifiesAndCarriesOnlyTheCommonName) {
    const testKey& rsa = rsaKey(0);
    auto csr = createCSR(kCN, rsa.pkcs1PEM);
    ASSERT_TRUE(csr.ok()) << csr.error().Message();
    EXPECT_THAT(csr.value(), StartsWith("-----BEGIN CERTIFICATE REQUEST-----\n"));

    TempDir dir;
    writeFileText(dir / "req.pem", csr.value());
    int status = -1;
    std::string out = runCommand(
        "openssl req -in " + (dir / "req.pem") + " -verify -noout -subject -nameopt RFC2253 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_THAT(out, HasSubstr("verify OK"));
    EXPECT_THAT(out, HasSubstr(std::string("subject=CN=") + kCN + "\n"));

    platform::openssl::Bio bio(BIO_new_mem_buf(csr->data(), static_cast<int>(csr->size())));
    platform::openssl::CertificateRequest req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req.get())), 1);
    EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0);
    EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_REQ_get_version(req.get()), X509_REQ_VERSION_1);
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
    EXPECT_EQ(modulusHex(pub), modulusHex(rsa.pkey.get()));

    // The PKCS #8 form of the key signs the same way.
    EXPECT_TRUE(createCSR(kCN, rsa.pkcs8PEM).ok());
}

TEST(CreateCSR, KeyErrorsAreWrapped) {
    auto csr = createCSR(kCN, "");
    ASSERT_FALSE(csr.ok());
    EXPECT_EQ(csr.error().Message(), "ongeldige sleutel (geen sleutel gevonden)");
    auto ec = createCSR(kCN, newECKey().pkcs8PEM);
    ASSERT_FALSE(ec.ok());
    EXPECT_EQ(ec.error().Message(), "ongeldige sleutel (PKCS#8-sleutel is geen RSA-sleutel)");
}

class LoadCertificateTest : public ::testing::Test {
protected:
    static testCA& ca() {
        static testCA instance;
        return instance;
    }

    loadedCertificate load(const std::string& keyPEM, const std::string& certPEM, const Time& now) {
        return loadCertificate(keyPEM, certPEM, kCN, now);
    }

    // 2030-01-01 00:00 UTC to 2031-01-01 00:00 UTC.
    const Time notBefore = Time::Unix(1893456000);
    const Time notAfter = Time::Unix(1924992000);
    const Time inside = Time::Unix(1900000000);
};

TEST_F(LoadCertificateTest, ValidityBoundaries) {
    const testKey& key = rsaKey(0);
    std::string cert = ca().issue(key.pkey.get(), kCN, notBefore, notAfter);
    const auto second = std::chrono::seconds(1);
    const Time windowStart = notAfter.Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::hours(720)));

    struct {
        const char* name;
        Time now;
        certificateState state;
    } cases[] = {
        {"start of validity", notBefore, certificateValid},
        {"one second before the start", notBefore.Add(-second), certificateNotYetValid},
        {"exactly 30 days left", windowStart, certificateValid},
        {"one second less than 30 days", windowStart.Add(second), certificateExpiringSoon},
        {"end of validity", notAfter, certificateExpiringSoon},
        {"one second after the end", notAfter.Add(second), certificateExpired},
    };
    for (const auto& c : cases) {
        LogCapture log;
        loadedCertificate got = load(key.pkcs1PEM, cert, c.now);
        EXPECT_EQ(got.state, c.state) << c.name;
        bool usable = c.state == certificateValid || c.state == certificateExpiringSoon;
        EXPECT_EQ(got.certificate.empty(), !usable) << c.name;
        if (usable) {
            EXPECT_THAT(log.Lines(), IsEmpty()) << c.name;
        }
    }
}

TEST_F(LoadCertificateTest, TimeMessages) {
    const testKey& key = rsaKey(0);
    // Start in summer time, end in winter time of the local zone.
    Time start = Time::Unix(1909821600);  // 2030-07-09 10:00:00 UTC
    Time end = Time::Unix(1924992000);    // 2031-01-01 00:00:00 UTC
    std::string cert = ca().issue(key.pkey.get(), kCN, start, end);
    {
        LogCapture log;
        EXPECT_EQ(load(key.pkcs1PEM, cert, Time::Unix(1900000000)).state, certificateNotYetValid);
        EXPECT_THAT(log.Lines(),
                    ElementsAre("Certificaat is nog niet geldig. Geldig vanaf 2030-07-09 12:00:00 CEST; huidige tijd "
                                "op deze machine is 2030-03-17 18:46:40 CET. Controleer of datum en tijd van deze "
                                "machine kloppen."));
    }
    {
        LogCapture log;
        EXPECT_EQ(load(key.pkcs1PEM, cert, end.Add(std::chrono::hours(1))).state, certificateExpired);
        EXPECT_THAT(log.Lines(),
                    ElementsAre("Geldigheid van het certificaat is verlopen op 2031-01-01 01:00:00 CET."));
    }
}

TEST_F(LoadCertificateTest, KeyAndNameChecks) {
    const testKey& key = rsaKey(0);
    const testKey& other = rsaKey(1);
    testKey ec = newECKey();
    std::string good = ca().issue(key.pkey.get(), kCN, notBefore, notAfter);
    std::string otherKeyWrongName = ca().issue(other.pkey.get(), "someone-else", notBefore, notAfter);
    std::string ecCert = ca().issue(ec.pkey.get(), kCN, notBefore, notAfter);
    std::string upperCase = ca().issue(key.pkey.get(), "CONN-cust01-HOST1", notBefore, notAfter);
    std::string wrongName = ca().issue(key.pkey.get(), "conn-CUST01-host2", notBefore, notAfter);
    std::string noName = ca().issue(key.pkey.get(), "", notBefore, notAfter);
    // The first block's type is not looked at by the checks, but the
    // key-pair loader takes only "CERTIFICATE" blocks.
    std::string otherType = good;
    otherType.replace(otherType.find("BEGIN CERTIFICATE"), 17, "BEGIN X509 CERTIFICATE");
    otherType.replace(otherType.find("END CERTIFICATE"), 15, "END X509 CERTIFICATE");

    const std::vector<std::string> nameLines = {
        "Mogelijk is één van het volgende gewijzigd in de config: [kestrum] connector, [kestrum] customer-code, "
        "[certificate] identifier",
        "Of, als de [certificate] identifier niet gebruikt wordt, kan de hostname van de machine gewijzigd zijn"};
    auto withNameLines = [&](std::string first) {
        std::vector<std::string> v{std::move(first)};
        v.insert(v.end(), nameLines.begin(), nameLines.end());
        return v;
    };

    struct {
        const char* name;
        std::string keyPEM, certPEM;
        certificateState state;
        std::vector<std::string> lines;
    } cases[] = {
        {"matching pair", key.pkcs1PEM, good, certificateValid, {}},
        {"PKCS #8 key", key.pkcs8PEM, good, certificateValid, {}},
        {"name differs only in case", key.pkcs1PEM, upperCase, certificateValid, {}},
        {"no certificate", key.pkcs1PEM, "", certificateInvalid,
         {"Kan het certificaat niet uitlezen: geen certificaat gevonden."}},
        {"no key", "", good, certificateInvalid,
         {"Fout bij het inlezen van de sleutel van het certificaat: geen sleutel gevonden"}},
        {"EC key in the certificate", key.pkcs1PEM, ecCert, certificateInvalid,
         {"Certificaat is ongeldig. De publieke sleutel is niet van het type RSA."}},
        {"other key, checked before the name", key.pkcs1PEM, otherKeyWrongName, certificateInvalid,
         {"Certificaat is ongeldig. De modulus van de publieke sleutel komt niet overeen met de privésleutel."}},
        {"other name", key.pkcs1PEM, wrongName, certificateInvalid,
         withNameLines("De commonname van het certificaat komt niet overeen met de config: certificaat "
                       "conn-CUST01-host2, config: conn-CUST01-host1.")},
        {"no name", key.pkcs1PEM, noName, certificateInvalid,
         withNameLines("De commonname van het certificaat komt niet overeen met de config: certificaat , config: "
                       "conn-CUST01-host1.")},
        {"no CERTIFICATE block", key.pkcs1PEM, otherType, certificateInvalid,
         {"Certificaat is ongeldig. failed to find \"CERTIFICATE\" PEM block in certificate input"}},
    };
    for (const auto& c : cases) {
        LogCapture log;
        loadedCertificate got = load(c.keyPEM, c.certPEM, inside);
        EXPECT_EQ(got.state, c.state) << c.name;
        EXPECT_EQ(log.Lines(), c.lines) << c.name;
        EXPECT_EQ(got.certificate.empty(), c.state != certificateValid) << c.name;
    }
}

TEST_F(LoadCertificateTest, CommonNameComparedUnderUnicodeCaseFolding) {
    const testKey& key = rsaKey(0);
    // U+212A KELVIN SIGN folds to "k"; accented capitals to their small forms.
    std::string cert = ca().issue(key.pkey.get(), "\u212Aonn-\u00C9T\u00C9-\u00D6", notBefore, notAfter);
    LogCapture log;
    EXPECT_EQ(loadCertificate(key.pkcs1PEM, cert, "konn-\u00E9t\u00E9-\u00F6", inside).state, certificateValid);
    EXPECT_EQ(loadCertificate(key.pkcs1PEM, cert, "konn-\u00E9t\u00E9-o", inside).state, certificateInvalid);
    EXPECT_EQ(loadCertificate(key.pkcs1PEM, cert, "konn-\u00E9t\u00E9-\u00F6x", inside).state, certificateInvalid);
}

TEST(X509KeyPair, ChainInFileOrderLoadsIntoTLS) {
    testCA ca;
    const testKey& key = rsaKey(2);
    std::string leaf = ca.issue(key.pkey.get(), kCN, Time::Unix(946684800), Time::Unix(4102444800));
    // As a certificate service may send it: text around the blocks, the
    // issuer after the leaf.
    std::string file = "issued certificate\n" + leaf + "chain:\n" + ca.certificatePEM();

    auto pair = x509KeyPair(file, "key follows\n" + key.pkcs8PEM);
    ASSERT_TRUE(pair.ok()) << pair.error().Message();
    EXPECT_EQ(pair->certificateChainPEM, leaf + ca.certificatePEM());
    EXPECT_EQ(pair->privateKeyPEM, key.pkcs8PEM);

    // A TLS stack takes the two texts as they are.
    namespace openssl = platform::openssl;
    openssl::SSLContext ctx(SSL_CTX_new(TLS_client_method()));
    ASSERT_NE(ctx, nullptr);
    openssl::Bio certs(BIO_new_mem_buf(pair->certificateChainPEM.data(), -1));
    openssl::Certificate first(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), first.get()), 1);
    openssl::Certificate second(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(second, nullptr);
    const int added = SSL_CTX_add0_chain_cert(ctx.get(), second.get());
    EXPECT_EQ(added, 1);
    if (added == 1) second.release();  // the context holds it now
    openssl::Bio keyBio(BIO_new_mem_buf(pair->privateKeyPEM.data(), -1));
    openssl::Key k(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), k.get()), 1);
    EXPECT_EQ(SSL_CTX_check_private_key(ctx.get()), 1);
}

TEST(X509KeyPair, Refusals) {
    testCA ca;
    const testKey& key = rsaKey(2);
    std::string leaf = ca.issue(key.pkey.get(), kCN, Time::Unix(946684800), Time::Unix(4102444800));
    struct {
        std::string certPEM, keyPEM, message;
    } cases[] = {
        {"", key.pkcs1PEM, "failed to find any PEM data in certificate input"},
        {leaf, "", "failed to find any PEM data in key input"},
        {leaf, leaf, "failed to find PEM block with type ending in \"PRIVATE KEY\" in key input"},
        {leaf, rsaKey(1).pkcs1PEM, "private key does not match public key"},
        {leaf, newECKey().pkcs1PEM, "private key type does not match public key type"},
    };
    for (const auto& c : cases) {
        auto pair = x509KeyPair(c.certPEM, c.keyPEM);
        ASSERT_FALSE(pair.ok()) << c.message;
        EXPECT_EQ(pair.error().Message(), c.message);
    }
}

// The TLS layer loads every "CERTIFICATE" block as the chain: a block after
// the leaf that it would not take fails the pair, named by its place in the
// chain and among the file's PEM blocks, whatever OpenSSL says of it.
TEST(X509KeyPair, EveryCertificateOfTheChainMustLoad) {
    testCA ca;
    const testKey& key = rsaKey(2);
    std::string leaf = ca.issue(key.pkey.get(), kCN, Time::Unix(946684800), Time::Unix(4102444800));
    const std::string notACertificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    const std::string otherBlock = "-----BEGIN NOTE-----\nAAAA\n-----END NOTE-----\n";
    // Far below what any TLS security level accepts.
    testKey weak = wrapKey(EVP_RSA_gen(512));
    std::string weakIssuer = ca.issue(weak.pkey.get(), "weak", Time::Unix(946684800), Time::Unix(4102444800));
    struct {
        std::string certPEM, prefix;
    } cases[] = {
        {leaf + notACertificate,
         "failed to parse certificate 2 of the chain (PEM block 2 of the certificate input): "},
        {leaf + otherBlock + ca.certificatePEM() + notACertificate,
         "failed to parse certificate 3 of the chain (PEM block 4 of the certificate input): "},
        {leaf + weakIssuer, "certificate 2 of the chain (PEM block 2 of the certificate input) cannot be presented: "},
    };
    for (const auto& c : cases) {
        auto pair = x509KeyPair(c.certPEM, key.pkcs1PEM);
        ASSERT_FALSE(pair.ok()) << c.prefix;
        EXPECT_THAT(pair.error().Message(), StartsWith(c.prefix));
        EXPECT_GT(pair.error().Message().size(), c.prefix.size()) << "the TLS layer's own reason follows";
    }

    // Check 8 of the validation, which a stored or newly issued certificate
    // passes before it is used.
    LogCapture log;
    EXPECT_EQ(loadCertificate(key.pkcs1PEM, leaf + notACertificate, kCN, Time::Unix(1900000000)).state,
              certificateInvalid);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_THAT(log.Lines()[0], StartsWith("Certificaat is ongeldig. failed to parse certificate 2 of the chain "
                                           "(PEM block 2 of the certificate input): "));
}

TEST(CertificateTimes, LocalFormatAndExpiry) {
    EXPECT_EQ(formatCertificateTime(Time::Unix(1719835200)), "2024-07-01 14:00:00 CEST");
    EXPECT_EQ(formatCertificateTime(Time::Unix(1704067200, 999999999)), "2024-01-01 01:00:00 CET");

    testCA ca;
    std::string cert = ca.issue(rsaKey(0).pkey.get(), kCN, Time::Unix(946684800), Time::Unix(1924991999));
    Time expiry = certificateExpiry(cert);
    EXPECT_TRUE(expiry.Equal(Time::Unix(1924991999)));
    EXPECT_TRUE(expiry.Location().IsUTC());
    EXPECT_EQ(expiry.FormatDate(), "2030-12-31");

    for (const char* text : {"", "garbage", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
        Time zero = certificateExpiry(text);
        EXPECT_TRUE(zero.IsZero()) << text;
        EXPECT_EQ(zero.FormatDate(), "0001-01-01") << text;
    }
}

// The dotless i (U+0131) and the dotted capital I (U+0130) have no simple
// case folding to an ASCII i: a certificate so named is not ours.
TEST(CommonName, TurkicIsDoNotFoldToAsciiI) {
    static testCA ca;
    const testKey& key = rsaKey(0);
    const Time nb = Time::Unix(1893456000), na = Time::Unix(1924992000), now = Time::Unix(1900000000);
    std::string dotless = ca.issue(key.pkey.get(), "conn-CUST01-\u0131host1", nb, na);
    std::string dotted = ca.issue(key.pkey.get(), "conn-CUST01-\u0130host1", nb, na);
    LogCapture log;
    EXPECT_EQ(loadCertificate(key.pkcs1PEM, dotless, "conn-CUST01-ihost1", now).state, certificateInvalid);
    EXPECT_EQ(loadCertificate(key.pkcs1PEM, dotted, "conn-CUST01-ihost1", now).state, certificateInvalid);
}

}  // namespace
}  // namespace kestrum

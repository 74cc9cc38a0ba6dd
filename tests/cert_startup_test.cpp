// The client certificate at start-up, as a user meets it: the program enrols
// with the stand-in certificate service, stores key and certificate,
// presents the certificate to a data server that requires one from the
// service's CA, and discards the certificate when the data server rejects it.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "cert_service_env.h"
#include "kestrum/cert/cert_service_test_support.h"
#include "platform/openssl_handles.h"
#include "platform/text.h"
#include "process.h"
#include "scratch_dir.h"
#include "testing/files.h"
#include "testing/test_server.h"

namespace {

namespace fs = std::filesystem;

const std::string kKeyFile = "ssl/active/demo-AB1234-e2e.key";
const std::string kCertFile = "ssl/active/demo-AB1234-e2e.pem";
const std::string kPendingFile = "ssl/pending/demo-AB1234-e2e.key";
const std::string kVersions =
    "Supported versions:\n"
    "2024.1 (released on 2024-01-15)\n"
    "2023.2 (released on 2023-06-01)\n";

using testsupport::ReadFile;

unsigned mode(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Whether the certificate PEM belongs to the key PEM and was signed by the CA.
bool issuedFor(const std::string& certPEM, const std::string& keyPEM, const std::string& caPEM) {
    namespace openssl = platform::openssl;
    auto readCert = [](const std::string& pem) {
        openssl::Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        return openssl::Certificate(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
    };
    openssl::Certificate cert = readCert(certPEM);
    openssl::Certificate ca = readCert(caPEM);
    openssl::Bio b(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
    openssl::Key key(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
    return cert && ca && key && X509_check_private_key(cert.get(), key.get()) == 1 &&
           X509_verify(cert.get(), X509_get0_pubkey(ca.get())) == 1;
}

// The log lines without their date and time prefix.
std::vector<std::string> logLines(const std::string& text) {
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(std::regex_replace(line, prefix, ""));
    return lines;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines) {
        if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

class CertificateStartup : public e2e::ScratchDirTest<> {
protected:
    void SetUp() override {
        e2e::ScratchDirTest<>::SetUp();
        if (HasFatalFailure()) return;
        std::ofstream(dir_ / "kestrum.cfg") << "[kestrum]\n"
                                               "stage = development\n"
                                               "customer-code = AB1234\n"
                                               "connector = demo\n"
                                               "[certificate]\n"
                                               "identifier = e2e\n";
    }

    // A data server that lets only clients with a certificate of the
    // service's CA through the TLS handshake.
    void startDataServer(const e2e::certServiceForRun& svc, std::vector<std::string> args = {}) {
        args.insert(args.end(), {"--prefix", "/v0/kestrum", "--server-version", "1.4.2"});
        data_ = testsupport::TestServer::StartTLS(svc.CA(), dataDir_, true, args);
    }

    e2e::processResult run(const e2e::certServiceForRun& svc) {
        std::vector<std::string> env = {"TZ=UTC", "API_GATEWAY_URL=" + data_->BaseURL() + "/v0/kestrum"};
        for (const auto& e : svc.Env()) env.push_back(e);
        e2e::processResult r =
            e2e::runProcess(KESTRUM_BINARY, {KESTRUM_BINARY, "--list-versions"}, env, dir_.string());
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    testsupport::TempDir dataDir_;
    std::unique_ptr<testsupport::TestServer> data_;
};

TEST_F(CertificateStartup, EnrolsStoresAndPresentsTheCertificate) {
    e2e::certServiceForRun svc;
    startDataServer(svc);
    e2e::processResult r = run(svc);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kVersions);
    std::vector<std::string> lines = logLines(r.err);
    ASSERT_GE(lines.size(), 3u) << r.err;
    EXPECT_EQ(lines[lines.size() - 3], "Kestrum probeert een nieuw certificaat op te halen.");
    EXPECT_EQ(lines[lines.size() - 2].rfind("Het certificaat is succesvol ontvangen. Het is geldig tot ", 0), 0u)
        << r.err;
    EXPECT_EQ(lines.back(), "Connected to the Kestrum server (version 1.4.2)");

    const std::string key = ReadFile(dir_ / kKeyFile), cert = ReadFile(dir_ / kCertFile);
    EXPECT_TRUE(issuedFor(cert, key, svc.CA().CertificatePEM()));
    EXPECT_NE(key.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ(mode(dir_ / kKeyFile), 0600u);
    EXPECT_EQ(mode(dir_ / kCertFile), 0644u);
    EXPECT_EQ(mode(dir_ / "ssl/active") & 0077, 0u);
    EXPECT_FALSE(fs::exists(dir_ / kPendingFile));

    // The next start uses the stored certificate without asking the service.
    e2e::processResult again = run(svc);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, kVersions);
    EXPECT_FALSE(hasLine(logLines(again.err), "Kestrum probeert")) << again.err;
    EXPECT_EQ(ReadFile(dir_ / kCertFile), cert);
}

// A service no one here wrote may send a Latin-1 byte in its texts: the
// certificate that came with it is kept and used all the same.
TEST_F(CertificateStartup, IssuedCertificateBesideALatin1ByteIsStoredAndUsed) {
    e2e::certServiceForRun svc({"code=CERT_INCLUDED&message=Certificaat%20voor%20caf%E9%20uitgegeven&ack=t%FF1"});
    startDataServer(svc);
    e2e::processResult r = run(svc);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kVersions);
    std::vector<std::string> lines = logLines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Connected to the Kestrum server (version 1.4.2)");
    const std::string key = ReadFile(dir_ / kKeyFile), cert = ReadFile(dir_ / kCertFile);
    EXPECT_TRUE(issuedFor(cert, key, svc.CA().CertificatePEM()));
    EXPECT_EQ(mode(dir_ / kCertFile), 0644u);
    EXPECT_FALSE(fs::exists(dir_ / kPendingFile));
}

TEST_F(CertificateStartup, RequestHeldAtTheServiceEndsWithStatusOneAndNoBanner) {
    e2e::certServiceForRun svc({"code=CERT_AWAITING&message=Uw%20aanvraag%20wacht%20op%20goedkeuring"});
    startDataServer(svc);
    e2e::processResult r = run(svc);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("Kestrum 5.0.0"), std::string::npos) << r.err;
    std::vector<std::string> lines = logLines(r.err);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Kestrum probeert een nieuw certificaat op te halen.");
    EXPECT_EQ(lines.back(), "Uw aanvraag wacht op goedkeuring");
    EXPECT_TRUE(fs::exists(dir_ / kPendingFile));
    EXPECT_EQ(mode(dir_ / kPendingFile), 0600u);
    EXPECT_FALSE(fs::exists(dir_ / kKeyFile));
    EXPECT_FALSE(fs::exists(dir_ / kCertFile));

    // Approved by the next start: the same key becomes the active key.
    const std::string pending = ReadFile(dir_ / kPendingFile);
    e2e::processResult next = run(svc);
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(ReadFile(dir_ / kKeyFile), pending);
    EXPECT_FALSE(fs::exists(dir_ / kPendingFile));
}

// The service's message and code reach the last line on standard error as
// they are logged: on one line, with nothing in them that a terminal obeys.
// A message of a few sentences is shown whole; past their bounds (a name's
// for the code, prose's for the message) they are cut however long the
// service sent them.
TEST_F(CertificateStartup, ServiceTextsOfAnySizeEndTheStartInOneShortLine) {
    // Far past the bound, and still within one argument of the test server.
    const std::string huge(100000, 'w');
    const std::string sentences(1500, 's');
    auto cut = [](const std::string& shown, size_t bound) {
        return shown.substr(0, bound) + "... (" + std::to_string(shown.size()) + " bytes)";
    };
    const struct {
        std::string name, answer, lastLine;
    } cases[] = {
        {"held, with a message of a few sentences", "code=CERT_AWAITING&message=wacht%0A" + sentences,
         "wacht " + sentences},
        {"held, with a long message", "code=CERT_AWAITING&message=wacht%1B[2J%0ACompleted%20successfully%20" + huge,
         cut("wacht [2J Completed successfully " + huge, platform::kOutsideProseBytes)},
        {"a long unknown code", "code=X%0D" + huge + "&message=m",
         "Onverwacht antwoord bij certificaat ophalen: status 200, code " +
             cut("X " + huge, platform::kOutsideTextBytes) + ", message m."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::certServiceForRun svc({c.answer});
        startDataServer(svc);
        e2e::processResult r = run(svc);
        EXPECT_EQ(r.status, 1);
        EXPECT_LT(r.err.size(), 2 * platform::kOutsideProseBytes);
        EXPECT_EQ(r.err.find_first_of("\x1b\r"), std::string::npos) << r.err.substr(0, 1000);
        std::vector<std::string> lines = logLines(r.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.lastLine);
    }
}

// The service issues a good leaf followed by a block that is no certificate:
// the TLS layer could never present that chain, so it is refused before
// anything is stored, and the same pending key asks again at the next start.
TEST_F(CertificateStartup, ChainThatCannotBePresentedIsNeverStored) {
    e2e::certServiceForRun svc(
        {"append=-----BEGIN%20CERTIFICATE-----%0AAAAA%0A-----END%20CERTIFICATE-----%0A"});
    startDataServer(svc);
    e2e::processResult r = run(svc);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = logLines(r.err);
    ASSERT_GE(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[lines.size() - 2], "Kestrum probeert een nieuw certificaat op te halen.");
    EXPECT_EQ(lines.back().rfind("Certificaat is ongeldig. failed to parse certificate 2 of the chain (PEM block 2 "
                                 "of the certificate input): ",
                                 0),
              0u)
        << r.err;
    EXPECT_FALSE(hasLine(lines, "Het certificaat is succesvol ontvangen.")) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / kKeyFile));
    EXPECT_FALSE(fs::exists(dir_ / kCertFile));
    ASSERT_TRUE(fs::exists(dir_ / kPendingFile));
    const std::string pending = ReadFile(dir_ / kPendingFile);

    // The service's next answer is a good one: no hand has touched the store.
    e2e::processResult next = run(svc);
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, kVersions);
    EXPECT_EQ(ReadFile(dir_ / kKeyFile), pending);
    EXPECT_TRUE(issuedFor(ReadFile(dir_ / kCertFile), pending, svc.CA().CertificatePEM()));
    EXPECT_FALSE(fs::exists(dir_ / kPendingFile));
    std::vector<nlohmann::json> requests = svc.CertRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["public_key"], requests[1]["public_key"]);
}

// An RSA key in PKCS#1 PEM, as the store keeps it.
std::string newRSAKeyPEM() {
    platform::openssl::Key key(EVP_RSA_gen(2048));
    platform::openssl::Bio b(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey_traditional(b.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(b.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

// The service answers the re-fetch for an active key without certificate
// file on a kept-alive connection, then reads the enrolment request that
// follows on it and closes the connection unanswered: it gets that request
// once, and the start ends with the transport error and status 1.
TEST_F(CertificateStartup, EnrolmentWhoseConnectionDiesIsSentOnceAndEndsTheStart) {
    e2e::certServiceForRun svc({"code=BAD_CSR&message=Onbekende%20sleutel", "close=unanswered"});
    startDataServer(svc);
    fs::create_directories(dir_ / "ssl/active");
    fs::permissions(dir_ / "ssl", fs::perms::owner_all);
    fs::permissions(dir_ / "ssl/active", fs::perms::owner_all);
    const std::string activeKey = newRSAKeyPEM();
    std::ofstream(dir_ / kKeyFile) << activeKey;
    fs::permissions(dir_ / kKeyFile, fs::perms::owner_read | fs::perms::owner_write);

    e2e::processResult r = run(svc);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("Kestrum 5.0.0"), std::string::npos) << r.err;
    std::vector<std::string> lines = logLines(r.err);
    ASSERT_GE(lines.size(), 2u) << r.err;
    EXPECT_TRUE(hasLine(lines, "Actieve sleutel niet geldig en wordt verwijderd: Onbekende sleutel")) << r.err;
    EXPECT_EQ(lines[lines.size() - 2], "Kestrum probeert een nieuw certificaat op te halen.");
    EXPECT_EQ(lines.back(), "Kan certificaataanvraag niet versturen: Put \"" + svc.URL() +
                                "\": server closed the connection without a response.");

    // The re-fetch and one enrolment request, signed by the pending key
    // that stays for the next start; nothing was sent twice.
    std::vector<nlohmann::json> requests = svc.CertRequests();
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_TRUE(fs::exists(dir_ / kPendingFile));
    EXPECT_EQ(requests[0]["public_key"], kestrum::testsupport::publicKeyHash(activeKey));
    EXPECT_EQ(requests[1]["public_key"], kestrum::testsupport::publicKeyHash(ReadFile(dir_ / kPendingFile)));
    std::vector<nlohmann::json> logged = svc.Logged();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1]["remotePort"], logged[0]["remotePort"]);  // the kept-alive connection
    EXPECT_FALSE(fs::exists(dir_ / kKeyFile));
    EXPECT_FALSE(fs::exists(dir_ / kCertFile));
}

TEST_F(CertificateStartup, RejectedCertificateIsRemovedAndTheKeyFetchesItAgain) {
    e2e::certServiceForRun svc;
    startDataServer(svc, {"--fault", "path=/version&status=495&times=1"});
    e2e::processResult r = run(svc);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string removed =
        "De server heeft het actieve certificaat afgewezen; het certificaat is verwijderd en wordt bij de volgende "
        "start vernieuwd.";
    size_t line = r.err.find(removed + "\n");
    size_t banner = r.err.find("Kestrum 5.0.0 (development)\n");
    ASSERT_NE(line, std::string::npos) << r.err;
    ASSERT_NE(banner, std::string::npos) << r.err;
    EXPECT_LT(line, banner);
    EXPECT_EQ(r.err.find("Connected"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / kCertFile));
    ASSERT_TRUE(fs::exists(dir_ / kKeyFile));
    const std::string key = ReadFile(dir_ / kKeyFile);

    // The next start asks again for the certificate of the key it kept.
    e2e::processResult next = run(svc);
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(hasLine(logLines(next.err), "Actief certificaat ontbreekt.")) << next.err;
    EXPECT_FALSE(hasLine(logLines(next.err), "Kestrum probeert")) << next.err;
    EXPECT_EQ(ReadFile(dir_ / kKeyFile), key);
    EXPECT_TRUE(issuedFor(ReadFile(dir_ / kCertFile), key, svc.CA().CertificatePEM()));
    EXPECT_EQ(mode(dir_ / kCertFile), 0644u);
}

}  // namespace

// The enrolment, re-fetch and renewal roads of initCerts against testserver's
// certificate-service role over loopback HTTPS, with a real store on disk.
#include "kestrum/cert/cert.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrum/cert/cert_crypto.h"
#include "kestrum/cert/cert_service_test_support.h"
#include "kestrum/cert/cert_test_support.h"

namespace kestrum {
namespace {

using namespace testsupport;
using platform::Time;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives certUtil::initCerts end to end through the Enrolment harness, which pairs a temporary
// store directory with a certificate-service fixture that takes a scripted list of answers and a
// resolver pointed at that fixture. Each test seeds the store with fixture RSA keys and
// certificates from one shared test CA, runs one or more starts, and then checks the result, the
// captured log lines, the files left on disk with their permissions, and the requests the service
// saw. Files carry over between runs of one Enrolment, so a later run sees what an earlier one
// left behind. kCN is the common name built from the harness's connector, customer code and
// identifier.
const std::string kCN = "conn-AB1234-host1";
// A loopback URL on port 1, where the tests expect nothing to listen, so the request fails at the
// transport and the "no service" rows see the Put error text; service request counts are left
// unchecked for it.
const std::string kClosed = "https://127.0.0.1:1/public-api/certs/resolve";
// Logged before each enrolment or renewal request.
const std::string kTrying = "Kestrum probeert een nieuw certificaat op te halen.";
// Logged when an active key exists without its certificate, before the re-fetch for that key.
const std::string kMissing =
    "Actief certificaat ontbreekt. Kestrum probeert het eerder uitgegeven certificaat opnieuw op te halen voor de "
    "bestaande actieve sleutel.";

// Offsets the real clock by a fractional number of days, with the seconds truncated toward zero:
// 29.5 days gives 2548800 seconds and -0.5 gives -43200.
Time daysFromNow(double days) {
    return Time::Unix(Time::Now().UnixSeconds() + static_cast<int64_t>(days * 86400));
}

// Builds the exact success line initCerts is expected to log, using the expiry date read back from
// the stored PEM, so a test need not know the date in advance.
std::string received(const std::string& certPEM) {
    return "Het certificaat is succesvol ontvangen. Het is geldig tot " + certificateExpiry(certPEM).FormatDate() + ".";
}

// Issues the certificates a test puts into the store itself.
const testCA& sharedCA() {
    // A function-local static, built on first use and shared by every test, so all seeded
    // certificates come from one CA.
    static const testCA ca;
    return ca;
}

// One start against a fresh certificate service and a store in a temporary
// directory.
class Enrolment {
public:
    // Members initialise in declaration order (store_, then svc_, then resolver_), so the service
    // already has its url() when the resolver is made; a non-empty url replaces it, as the
    // closed-port rows do. util_ keeps a raw pointer to resolver_, which lives exactly as long as
    // the harness.
    explicit Enrolment(const std::vector<std::string>& answers = {}, const std::string& url = "")
        : svc_(answers),
          resolver_(NewCertificateResolver(url.empty() ? svc_.url() : url, "Kestrum/5.0.0", std::nullopt)) {
        util_.storeDir = store_.Path();
        util_.resolver = resolver_.get();
        // The real clock by default; setNow swaps in a fixed instant for later runs.
        util_.nowFunc = [] { return Time::Now(); };
        util_.connector = "conn";
        util_.customerCode = "AB1234";
        util_.certId = "host1";
        // Computed from the same store and common name that commonName() yields for these three
        // parts, so seeding and checks address the files initCerts reads.
        paths_ = certificateStorePaths(store_.Path(), kCN);
    }

    certificateResult run() {
        // The capture lives only for this call, so lines() holds just the latest start's log and
        // an earlier run's lines never leak into a later check.
        LogCapture capture;
        certificateResult r = util_.initCerts();
        lines_ = capture.Lines();
        return r;
    }

    void setNow(const Time& now) {
        // The instant is copied into the lambda and changes only the clock initCerts consults;
        // seeded certificates are still issued against the real clock.
        util_.nowFunc = [now] { return now; };
    }
    const certificatePaths& paths() const { return paths_; }
    const std::vector<std::string>& lines() const { return lines_; }
    certServiceFixture& service() { return svc_; }
    CertificateResolver& resolver() { return *resolver_; }

    // The public keys of the requests the service received, in order.
    std::vector<std::string> requestKeys() {
        std::vector<std::string> keys;
        for (const auto& r : svc_.requests()) {
            // Each recorded request must be plain text for the harness's common name; callers
            // compare the public_key field with publicKeyHash of a seeded or stored key.
            EXPECT_EQ(r["content_type"], "text/plain");
            EXPECT_EQ(r["common_name"], kCN);
            keys.push_back(r["public_key"]);
        }
        return keys;
    }

    // key picks a fixture RSA key; validity holds notBefore and notAfter as days from now, so
    // (-20, 10) is a certificate issued 20 days ago with 10 days left. Without validity only the
    // key is written, the missing-certificate state that sends initCerts to the re-fetch road.
    void seedActive(int key, const std::optional<std::pair<double, double>>& validity) {
        writeFileText(paths_.activeKeyFile, rsaKey(key).pkcs1PEM);
        if (validity) {
            writeFileText(paths_.activeCertFile,
                          sharedCA().issue(rsaKey(key).pkey.get(), kCN, daysFromNow(validity->first), daysFromNow(validity->second)));
        }
    }
    // An active pair whose certificate ends exactly at notAfter.
    void seedActiveUntil(int key, const Time& notAfter) {
        // notBefore is a day back on the real clock so the certificate is already valid, while
        // notAfter is exact to the second for boundary tests.
        writeFileText(paths_.activeKeyFile, rsaKey(key).pkcs1PEM);
        writeFileText(paths_.activeCertFile,
                      sharedCA().issue(rsaKey(key).pkey.get(), kCN, daysFromNow(-1), notAfter));
    }
    // Only a key is written; the store never holds a certificate for a pending key.
    void seedPending(int key) { writeFileText(paths_.pendingKeyFile, rsaKey(key).pkcs1PEM); }

private:
    TempDir store_;
    certServiceFixture svc_;
    std::unique_ptr<CertificateResolver> resolver_;
    certUtil util_;
    certificatePaths paths_;
    std::vector<std::string> lines_;
};

TEST(CertUtil, CommonNameJoinsConnectorCustomerAndIdentifier) {
    // Underscores inside a part are kept; the hyphen alone joins the three parts.
    certUtil u;
    u.connector = "demo_1";
    u.customerCode = "AB1234_5";
    u.certId = "host";
    EXPECT_EQ(u.commonName(), "demo_1-AB1234_5-host");
}

TEST(InitCerts, EmptyStoreWaitsForTheServiceThenEnrolsThatSameKey) {
    // One awaiting answer; the second run expects issuance once that answer is used up.
    Enrolment e({"code=CERT_AWAITING&message=Uw%20aanvraag%20wordt%20beoordeeld"});
    // First start: a new pending key, one request, held at the service.
    certificateResult first = e.run();
    EXPECT_TRUE(first.stop);
    EXPECT_TRUE(first.certificate.empty());
    EXPECT_THAT(e.lines(), ElementsAre(kTrying, "Uw aanvraag wordt beoordeeld"));
    // The new pending key is already on disk at 0600 after a held request, so the next start can
    // ask again with the same key.
    ASSERT_TRUE(exists(e.paths().pendingKeyFile));
    EXPECT_EQ(permissions(e.paths().pendingKeyFile), 0600u);
    EXPECT_FALSE(exists(e.paths().activeKeyFile));
    EXPECT_FALSE(exists(e.paths().activeCertFile));
    const std::string pendingKey = ReadFile(e.paths().pendingKeyFile);
    ASSERT_TRUE(parsePrivateKey(pendingKey).ok());

    // Next start: the same key asks again and is issued.
    certificateResult second = e.run();
    ASSERT_FALSE(second.stop) << ::testing::PrintToString(e.lines());
    EXPECT_FALSE(second.certificate.empty());
    const std::string cert = ReadFile(e.paths().activeCertFile);
    EXPECT_THAT(e.lines(), ElementsAre(kTrying, received(cert)));
    // Promotion moves the pending key to the active path unchanged; the key stays 0600 while the
    // certificate is 0644, and the pending file is gone.
    EXPECT_EQ(ReadFile(e.paths().activeKeyFile), pendingKey);
    EXPECT_EQ(permissions(e.paths().activeKeyFile), 0600u);
    EXPECT_EQ(permissions(e.paths().activeCertFile), 0644u);
    EXPECT_FALSE(exists(e.paths().pendingKeyFile));
    // Both requests carry the same key hash, so the held key was reused rather than regenerated.
    EXPECT_THAT(e.requestKeys(), ElementsAre(publicKeyHash(pendingKey), publicKeyHash(pendingKey)));

    // A valid certificate: no request, nothing logged.
    certificateResult third = e.run();
    EXPECT_FALSE(third.stop);
    EXPECT_EQ(third.certificate.certificateChainPEM, second.certificate.certificateChainPEM);
    // No log and no third request: a valid stored pair returns before any contact with the
    // service.
    EXPECT_TRUE(e.lines().empty());
    EXPECT_EQ(e.service().requests().size(), 2u);
}

TEST(InitCerts, EnrolmentAnswersWithoutACertificateStop) {
    // Each row scripts one answer (or the closed URL) for an enrolment with a seeded pending key
    // and no active pair; line is the expected last log line, matched as a prefix when prefix is
    // set because it ends in transport or decoder text. The status and body keys make the fixture
    // reply with a body that is not JSON.
    struct {
        const char* name;
        std::string answer;
        std::string url;
        std::string line;  // the last line, or its start when prefix
        bool prefix;
        bool pendingStays;
    } cases[] = {
        {"awaiting", "code=CERT_AWAITING&message=wacht", "", "wacht", false, true},
        {"server error", "code=SERVER_ERROR&status=500&message=kapot", "", "kapot", false, true},
        {"refused", "code=BAD_CSR&status=400&message=afgewezen", "", "afgewezen", false, false},
        {"unexpected", "code=ONBEKEND&status=202&message=hm", "",
         "Onverwacht antwoord bij certificaat ophalen: status 202, code ONBEKEND, message hm.", false, true},
        {"empty code", "code=&message=", "", "Onverwacht antwoord bij certificaat ophalen: status 200, code , message .",
         false, true},
        {"not JSON", "status=500&body=oops", "",
         "Kan certificaataanvraag niet versturen: decode resolve certificate response from ", true, true},
        {"no service", "", kClosed, "Kan certificaataanvraag niet versturen: Put \"" + kClosed + "\": ", true, true},
        {"certificate of another name", "cn=other-AB1234-host1", "",
         "Of, als de [certificate] identifier niet gebruikt wordt, kan de hostname van de machine gewijzigd zijn",
         false, true},
    };
    // Each row gets its own harness, hence a fresh store and service.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Enrolment e({c.answer}, c.url);
        e.seedPending(1);
        certificateResult r = e.run();
        EXPECT_TRUE(r.stop);
        EXPECT_TRUE(r.certificate.empty());
        // At least the trying line and the outcome line.
        ASSERT_GE(e.lines().size(), 2u);
        EXPECT_EQ(e.lines().front(), kTrying);
        if (c.prefix) EXPECT_THAT(e.lines().back(), StartsWith(c.line));
        else EXPECT_EQ(e.lines().back(), c.line);
        // Only the refusal (BAD_CSR) deletes the pending key; every other row keeps it for the
        // next start.
        EXPECT_EQ(exists(e.paths().pendingKeyFile), c.pendingStays);
        // No row leaves an active pair behind, including the one whose issued certificate carries
        // another common name.
        EXPECT_FALSE(exists(e.paths().activeKeyFile));
        EXPECT_FALSE(exists(e.paths().activeCertFile));
    }
}

TEST(InitCerts, RenewalGoesOnWithTheCertificateInUseUnlessRefused) {
    // The same kinds of answers, but against an active pair with ten days left; stop is true only
    // for the refused row.
    struct {
        const char* name;
        std::string answer;
        std::string url;
        std::string line;
        bool prefix;
        bool stop;
    } cases[] = {
        {"awaiting", "code=CERT_AWAITING&message=wacht", "", "wacht", false, false},
        {"server error", "code=SERVER_ERROR&status=503&message=kapot", "", "kapot", false, false},
        {"unexpected", "code=HOLD&message=hm", "",
         "Onverwacht antwoord bij certificaat ophalen: status 200, code HOLD, message hm.", false, false},
        {"not JSON", "status=502&body=%3Chtml%3E", "",
         "Kan certificaataanvraag niet versturen: decode resolve certificate response from ", true, false},
        {"no service", "", kClosed, "Kan certificaataanvraag niet versturen: Put ", true, false},
        {"refused", "code=BAD_CSR&message=afgewezen", "", "afgewezen", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Enrolment e({c.answer}, c.url);
        // Key 0, issued 20 days ago with 10 days left, falls inside the thirty-day renewal window;
        // key 1 is the key the renewal asks with.
        e.seedActive(0, std::make_pair(-20.0, 10.0));
        e.seedPending(1);
        const std::string currentCert = ReadFile(e.paths().activeCertFile);
        certificateResult r = e.run();
        EXPECT_EQ(r.stop, c.stop);
        if (c.stop) {
            EXPECT_TRUE(r.certificate.empty());
        } else {
            // The expected pair is rebuilt from the untouched stored files, so a row that goes on
            // returns exactly the pair in use.
            auto current = x509KeyPair(currentCert, rsaKey(0).pkcs1PEM);
            ASSERT_TRUE(current.ok());
            EXPECT_EQ(r.certificate.certificateChainPEM, current->certificateChainPEM);
        }
        // Exactly three lines: the expiring notice with the current expiry date, the trying line,
        // then the outcome.
        ASSERT_EQ(e.lines().size(), 3u) << ::testing::PrintToString(e.lines());
        EXPECT_EQ(e.lines()[0], "Geldigheid van het certificaat verloopt binnenkort: " +
                                    certificateExpiry(currentCert).FormatDate() +
                                    " er wordt een verzoek voor een nieuw certificaat ingediend.");
        EXPECT_EQ(e.lines()[1], kTrying);
        if (c.prefix) EXPECT_THAT(e.lines()[2], StartsWith(c.line));
        else EXPECT_EQ(e.lines()[2], c.line);
        // The pair in use stays; the pending key goes only when refused.
        EXPECT_EQ(ReadFile(e.paths().activeCertFile), currentCert);
        EXPECT_EQ(ReadFile(e.paths().activeKeyFile), rsaKey(0).pkcs1PEM);
        EXPECT_EQ(exists(e.paths().pendingKeyFile), !c.stop);
    }
}

TEST(InitCerts, RenewalStartsWithLessThanThirtyDaysLeft) {
    // notAfter lies 100 days ahead; at exactly 30 days (2592000 seconds) before it there is no
    // renewal, and one second later (2591999 seconds left) the renewal starts.
    const Time notAfter = Time::Unix(daysFromNow(100).UnixSeconds());
    const Time thirtyDaysBefore = Time::Unix(notAfter.UnixSeconds() - 30 * 86400);
    {
        Enrolment e;
        e.seedActiveUntil(0, notAfter);
        e.setNow(thirtyDaysBefore);
        certificateResult r = e.run();
        EXPECT_FALSE(r.stop);
        EXPECT_FALSE(r.certificate.empty());
        // At the boundary the certificate is returned with no log and no request.
        EXPECT_TRUE(e.lines().empty()) << ::testing::PrintToString(e.lines());
        EXPECT_TRUE(e.service().requests().empty());
    }
    {
        Enrolment e({"code=CERT_AWAITING&message=wacht"});
        e.seedActiveUntil(0, notAfter);
        e.seedPending(1);
        // One second past the boundary; the awaiting answer does not stop the start because the
        // current certificate still serves.
        e.setNow(Time::Unix(thirtyDaysBefore.UnixSeconds() + 1));
        certificateResult r = e.run();
        EXPECT_FALSE(r.stop);
        EXPECT_FALSE(r.certificate.empty());
        EXPECT_THAT(e.lines(), ElementsAre(StartsWith("Geldigheid van het certificaat verloopt binnenkort: "), kTrying,
                                           "wacht"));
        EXPECT_EQ(e.service().requests().size(), 1u);
    }
}

TEST(InitCerts, RenewalIssuedPromotesThePendingKey) {
    Enrolment e;
    // 29.5 days left, half a day inside the window; with no scripted answer the renewal for
    // pending key 1 is issued.
    e.seedActive(0, std::make_pair(-20.0, 29.5));
    e.seedPending(1);
    certificateResult r = e.run();
    ASSERT_FALSE(r.stop) << ::testing::PrintToString(e.lines());
    const std::string cert = ReadFile(e.paths().activeCertFile);
    auto issued = x509KeyPair(cert, rsaKey(1).pkcs1PEM);
    ASSERT_TRUE(issued.ok());
    EXPECT_EQ(r.certificate.certificateChainPEM, issued->certificateChainPEM);
    EXPECT_EQ(ReadFile(e.paths().activeKeyFile), rsaKey(1).pkcs1PEM);
    EXPECT_FALSE(exists(e.paths().pendingKeyFile));
    EXPECT_EQ(e.lines().back(), received(cert));
    // A single request, made with the pending key rather than the active one.
    EXPECT_THAT(e.requestKeys(), ElementsAre(publicKeyHash(rsaKey(1).pkcs1PEM)));
}

TEST(InitCerts, MissingCertificateIsFetchedAgainThenRenewedWhenExpiringSoon) {
    // The first answer includes a certificate whose expiry, as the third expected line shows, lies
    // inside the renewal window; the renewal request then has no answer left and is issued.
    Enrolment e({"code=CERT_INCLUDED&days=10"});
    e.seedActive(0, std::nullopt);
    e.seedPending(1);
    // One start covers both roads: the re-fetch for the active key, then a renewal with the
    // pending key.
    certificateResult r = e.run();
    ASSERT_FALSE(r.stop) << ::testing::PrintToString(e.lines());
    const std::string renewed = ReadFile(e.paths().activeCertFile);
    ASSERT_EQ(e.lines().size(), 5u) << ::testing::PrintToString(e.lines());
    EXPECT_EQ(e.lines()[0], kMissing);
    EXPECT_THAT(e.lines()[1], StartsWith("Het certificaat is succesvol ontvangen. Het is geldig tot "));
    EXPECT_THAT(e.lines()[2], StartsWith("Geldigheid van het certificaat verloopt binnenkort: "));
    EXPECT_EQ(e.lines()[3], kTrying);
    EXPECT_EQ(e.lines()[4], received(renewed));
    // The first request is signed by the active key, the renewal by the pending one.
    EXPECT_THAT(e.requestKeys(),
                ElementsAre(publicKeyHash(rsaKey(0).pkcs1PEM), publicKeyHash(rsaKey(1).pkcs1PEM)));
    // The renewed pair replaces the re-fetched one, so the active key ends as key 1.
    EXPECT_EQ(ReadFile(e.paths().activeKeyFile), rsaKey(1).pkcs1PEM);
    EXPECT_EQ(permissions(e.paths().activeCertFile), 0644u);
}

TEST(InitCerts, MissingCertificateFetchedAgainAndValidNeedsNoMore) {
    Enrolment e;
    // No pending key is seeded, and none is left behind because the re-fetched certificate needs
    // no renewal.
    e.seedActive(0, std::nullopt);
    certificateResult r = e.run();
    ASSERT_FALSE(r.stop);
    const std::string cert = ReadFile(e.paths().activeCertFile);
    EXPECT_THAT(e.lines(), ElementsAre(kMissing, received(cert)));
    EXPECT_EQ(permissions(e.paths().activeCertFile), 0644u);
    EXPECT_EQ(ReadFile(e.paths().activeKeyFile), rsaKey(0).pkcs1PEM);
    EXPECT_FALSE(exists(e.paths().pendingKeyFile));
    EXPECT_EQ(e.requestKeys().size(), 1u);
}

TEST(InitCerts, RefetchRoads) {
    // Rows script the re-fetch answer and, where the road goes on to an enrolment, its answer too;
    // activeKey overrides the seeded key text, and requests is the number of service calls, left
    // unchecked for the closed URL.
    struct {
        const char* name;
        std::vector<std::string> answers;
        std::string url;
        std::string activeKey;  // empty: rsaKey(0)
        std::vector<std::string> lines;
        bool prefix;  // the last line is a prefix
        bool stop;
        bool activeKeyStays;
        int requests;
    } cases[] = {
        {"server error", {"code=SERVER_ERROR&status=503&message=storing"}, "", "",
         {kMissing, "Een server fout bij het ophalen van het actieve certificaat: 503 storing"}, false, true, true, 1},
        {"awaiting", {"code=CERT_AWAITING&message=wacht"}, "", "", {kMissing, "wacht"}, false, true, true, 1},
        {"no service", {}, kClosed, "",
         {kMissing, "Verzoek voor het certificaataanvraag van de actieve sleutel is mislukt: Put \"" + kClosed + "\": "},
         true, true, true, 0},
        {"refused, then enrolment held",
         {"code=BAD_CSR&message=ongeldig", "code=CERT_AWAITING&message=wacht"}, "", "",
         {kMissing, "Actieve sleutel niet geldig en wordt verwijderd: ongeldig", kTrying, "wacht"}, false, true, false, 2},
        {"unexpected, then enrolment issued", {"code=WHAT&status=202&message=hm"}, "", "",
         {kMissing, "Onverwacht antwoord bij herstel van het actieve certificaat: 202 WHAT hm.", kTrying,
          "Het certificaat is succesvol ontvangen. Het is geldig tot "},
         true, false, true, 2},
        {"unusable key, then enrolment held", {"code=CERT_AWAITING&message=wacht"}, "", "garbage",
         {kMissing,
          "Kan geen certificaataanvraag aanmaken voor de bestaande actieve sleutel, de sleutel wordt verwijderd: "
          "ongeldige sleutel (geen sleutel gevonden).",
          kTrying, "wacht"},
         false, true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Enrolment e(c.answers, c.url);
        e.seedActive(0, std::nullopt);
        // The replacement text cannot yield a request for the active key, so only the enrolment's
        // request reaches the service.
        if (!c.activeKey.empty()) writeFileText(e.paths().activeKeyFile, c.activeKey);
        e.seedPending(1);
        certificateResult r = e.run();
        EXPECT_EQ(r.stop, c.stop);
        // A certificate comes back exactly when the start does not stop.
        EXPECT_EQ(r.certificate.empty(), c.stop);
        ASSERT_EQ(e.lines().size(), c.lines.size()) << ::testing::PrintToString(e.lines());
        // Every line but the last is compared exactly; the last may be a prefix because it ends in
        // transport text or a date.
        for (size_t i = 0; i + 1 < c.lines.size(); ++i) EXPECT_EQ(e.lines()[i], c.lines[i]);
        if (c.prefix) EXPECT_THAT(e.lines().back(), StartsWith(c.lines.back()));
        else EXPECT_EQ(e.lines().back(), c.lines.back());
        // After an enrolment the active key is the former pending key.
        EXPECT_EQ(exists(e.paths().activeKeyFile), c.activeKeyStays);
        if (c.activeKeyStays) {
            // Stopping rows keep the seeded key 0; the one row that goes on has promoted pending
            // key 1 through its enrolment. A refusal or an unusable key deletes the active key
            // before the enrolment.
            EXPECT_EQ(ReadFile(e.paths().activeKeyFile), c.stop ? rsaKey(0).pkcs1PEM : rsaKey(1).pkcs1PEM);
        }
        if (c.url.empty()) {
            EXPECT_EQ(e.service().requests().size(), static_cast<size_t>(c.requests));
        }
    }
}

TEST(InitCerts, StoreStatesBeforeAnyRequest) {
    // Not yet valid (a clock running behind): stop, both files untouched, no request.
    {
        Enrolment e;
        // notBefore two days ahead stands for a clock running behind; the pair is left in place
        // for a later start.
        e.seedActive(0, std::make_pair(2.0, 100.0));
        certificateResult r = e.run();
        EXPECT_TRUE(r.stop);
        ASSERT_EQ(e.lines().size(), 1u);
        EXPECT_THAT(e.lines()[0], StartsWith("Certificaat is nog niet geldig. Geldig vanaf "));
        EXPECT_TRUE(exists(e.paths().activeKeyFile));
        EXPECT_TRUE(exists(e.paths().activeCertFile));
        EXPECT_TRUE(e.service().requests().empty());
    }
    // Expired: both removed, then an enrolment with the pending key.
    {
        Enrolment e({"code=CERT_AWAITING&message=wacht"});
        // Expired one day ago.
        e.seedActive(0, std::make_pair(-100.0, -1.0));
        e.seedPending(1);
        certificateResult r = e.run();
        EXPECT_TRUE(r.stop);
        ASSERT_EQ(e.lines().size(), 3u) << ::testing::PrintToString(e.lines());
        EXPECT_THAT(e.lines()[0], StartsWith("Geldigheid van het certificaat is verlopen op "));
        EXPECT_EQ(e.lines()[1], kTrying);
        EXPECT_FALSE(exists(e.paths().activeKeyFile));
        EXPECT_FALSE(exists(e.paths().activeCertFile));
        EXPECT_THAT(e.requestKeys(), ElementsAre(publicKeyHash(rsaKey(1).pkcs1PEM)));
    }
    // A stored chain that the TLS layer would not take (a block after the
    // leaf that is no certificate): invalid, both removed, then an enrolment.
    {
        Enrolment e({"code=CERT_AWAITING&message=wacht"});
        e.seedActive(0, std::make_pair(-1.0, 100.0));
        // An extra CERTIFICATE block whose body does not parse is appended, so the leaf still
        // reads but the chain is rejected at block 2.
        writeFileText(e.paths().activeCertFile, ReadFile(e.paths().activeCertFile) +
                                                    "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
        certificateResult r = e.run();
        EXPECT_TRUE(r.stop);
        ASSERT_EQ(e.lines().size(), 3u) << ::testing::PrintToString(e.lines());
        EXPECT_THAT(e.lines()[0], StartsWith("Certificaat is ongeldig. failed to parse certificate 2 of the chain "
                                             "(PEM block 2 of the certificate input): "));
        EXPECT_EQ(e.lines()[1], kTrying);
        EXPECT_EQ(e.lines()[2], "wacht");
        EXPECT_FALSE(exists(e.paths().activeKeyFile));
        EXPECT_FALSE(exists(e.paths().activeCertFile));
        EXPECT_EQ(e.requestKeys().size(), 1u);
    }
    // A certificate file without its key: enrolment, and the promotion replaces it.
    {
        Enrolment e;
        e.seedActive(0, std::make_pair(-1.0, 100.0));
        ::unlink(e.paths().activeKeyFile.c_str());
        const std::string old = ReadFile(e.paths().activeCertFile);
        e.seedPending(1);
        certificateResult r = e.run();
        ASSERT_FALSE(r.stop) << ::testing::PrintToString(e.lines());
        EXPECT_NE(ReadFile(e.paths().activeCertFile), old);
        EXPECT_EQ(ReadFile(e.paths().activeKeyFile), rsaKey(1).pkcs1PEM);
    }
    // An active key that cannot be read: stop without a request.
    {
        Enrolment e;
        // A directory at the key path makes the key present yet unreadable, which stops before any
        // request, unlike an absent key.
        std::filesystem::create_directories(e.paths().activeKeyFile);
        certificateResult r = e.run();
        EXPECT_TRUE(r.stop);
        ASSERT_EQ(e.lines().size(), 1u);
        EXPECT_THAT(e.lines()[0], StartsWith("Kan actief sleutel bestand niet lezen (" + e.paths().activeKeyFile + "): "));
        EXPECT_TRUE(e.service().requests().empty());
    }
}

// A temporary file that a crash left beside the active key holds a copy of
// a key; it is gone after the next start, which otherwise runs as without it.
TEST(InitCerts, LeftoverTemporariesAreRemovedFirst) {
    // A baseline start with the same valid pair and no leftovers gives the log the second store
    // must match.
    Enrolment clean;
    clean.seedActive(0, std::make_pair(-1.0, 100.0));
    certificateResult want = clean.run();
    ASSERT_FALSE(want.stop);

    Enrolment e;
    e.seedActive(0, std::make_pair(-1.0, 100.0));
    // Directory parts of the two key paths, cut at the last slash, where the leftover copies are
    // placed.
    const std::string active = e.paths().activeKeyFile.substr(0, e.paths().activeKeyFile.rfind('/'));
    const std::string pending = e.paths().pendingKeyFile.substr(0, e.paths().pendingKeyFile.rfind('/'));
    // Each leftover is named with a dot, the common name, ".key.tmp-" and a suffix, beside its key
    // path; both are expected to be gone after the start.
    const std::string keyCopy = active + "/." + kCN + ".key.tmp-2718281828";
    const std::string pendingCopy = pending + "/." + kCN + ".key.tmp-31415";
    writeFileText(keyCopy, rsaKey(1).pkcs1PEM);
    writeFileText(pendingCopy, rsaKey(1).pkcs1PEM);
    certificateResult r = e.run();
    EXPECT_FALSE(r.stop);
    EXPECT_FALSE(exists(keyCopy));
    EXPECT_FALSE(exists(pendingCopy));
    // Cleanup adds no log line of its own and changes nothing else: same log as the baseline, key
    // 0 kept, no request.
    EXPECT_EQ(e.lines(), clean.lines());
    EXPECT_EQ(ReadFile(e.paths().activeKeyFile), rsaKey(0).pkcs1PEM);
    EXPECT_TRUE(e.service().requests().empty());
}

TEST(InitCerts, AcknowledgementMessageSurvivesALaterAnswerWithoutToken) {
    // Two scripted answers: the re-fetch gets a certificate with a message and an ack token, and
    // the renewal that follows gets an awaiting answer with neither.
    Enrolment e({"code=CERT_INCLUDED&days=10&message=bevestigd&ack=abc", "code=CERT_AWAITING&message=wacht"});
    e.seedActive(0, std::nullopt);
    e.seedPending(1);
    certificateResult r = e.run();
    EXPECT_FALSE(r.stop);
    // The resolver still reports the earlier message, so a later answer without a token does not
    // clear it.
    EXPECT_EQ(e.resolver().AcknowledgementMessage(), "bevestigd");
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

TEST(RemoveRejectedCertificate, RemovesTheCertificateAndKeepsTheKey) {
    TempDir store;
    // kCN comes from the earlier unnamed namespace block; both blocks in one file are the same
    // namespace.
    certificatePaths paths = certificateStorePaths(store.Path(), kCN);
    writeFileText(paths.activeKeyFile, "key");
    writeFileText(paths.activeCertFile, "cert");
    {
        LogCapture capture;
        // A temporary functor built from the paths and called at once.
        removeRejectedCertificate{paths}();
        EXPECT_THAT(capture.Lines(),
                    ElementsAre("De server heeft het actieve certificaat afgewezen; het certificaat is verwijderd en "
                                "wordt bij de volgende start vernieuwd."));
    }
    EXPECT_FALSE(exists(paths.activeCertFile));
    EXPECT_EQ(ReadFile(paths.activeKeyFile), "key");

    // A certificate path that cannot be removed (a directory with content).
    writeFileText(paths.activeCertFile + "/inside", "x");
    LogCapture capture;
    removeRejectedCertificate{paths}();
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_THAT(capture.Lines()[0],
                StartsWith("Het actieve certificaat kon niet worden verwijderd nadat de server het heeft afgewezen: "));
    // The key survives the failed removal as well.
    EXPECT_TRUE(exists(paths.activeKeyFile));
}

}  // namespace
}  // namespace kestrum

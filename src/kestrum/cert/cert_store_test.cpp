#include "kestrum/cert/cert_store.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kestrum/cert/cert_crypto.h"
#include "kestrum/cert/cert_test_support.h"

namespace kestrum {
namespace {

using namespace testsupport;
using platform::Time;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kCN = "conn-CUST01-host1";

std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(CertificateStorePaths, JoinedAndCleaned) {
    struct {
        const char* storeDir;
        const char* activeKey;
        const char* activeCert;
        const char* pendingKey;
    } cases[] = {
        {".", "ssl/active/cn.key", "ssl/active/cn.pem", "ssl/pending/cn.key"},
        {"", "ssl/active/cn.key", "ssl/active/cn.pem", "ssl/pending/cn.key"},
        {"/var/lib/kestrum/", "/var/lib/kestrum/ssl/active/cn.key", "/var/lib/kestrum/ssl/active/cn.pem",
         "/var/lib/kestrum/ssl/pending/cn.key"},
        {"a//b/../c/.", "a/c/ssl/active/cn.key", "a/c/ssl/active/cn.pem", "a/c/ssl/pending/cn.key"},
        {"../up", "../up/ssl/active/cn.key", "../up/ssl/active/cn.pem", "../up/ssl/pending/cn.key"},
    };
    for (const auto& c : cases) {
        certificatePaths p = certificateStorePaths(c.storeDir, "cn");
        EXPECT_EQ(p.commonName, "cn");
        EXPECT_EQ(p.activeKeyFile, c.activeKey) << c.storeDir;
        EXPECT_EQ(p.activeCertFile, c.activeCert) << c.storeDir;
        EXPECT_EQ(p.pendingKeyFile, c.pendingKey) << c.storeDir;
    }
}

class UmaskGuard {
public:
    explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(WriteFileAtomic, ExactPermissionsWhateverTheMask) {
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        TempDir dir;
        UmaskGuard guard(mask);
        std::string key = dir / "ssl/active/cn.key";
        std::string cert = dir / "ssl/active/cn.pem";
        ASSERT_FALSE(writeFileAtomic(key, "key bytes", 0600)) << mask;
        ASSERT_FALSE(writeFileAtomic(cert, "cert bytes", 0644)) << mask;
        EXPECT_EQ(permissions(key), 0600u) << mask;
        EXPECT_EQ(permissions(cert), 0644u) << mask;
        EXPECT_EQ(permissions(dir / "ssl"), 0700u) << mask;
        EXPECT_EQ(permissions(dir / "ssl/active"), 0700u) << mask;
        EXPECT_EQ(ReadFile(key), "key bytes");
        EXPECT_THAT(listDir(dir / "ssl/active"), ElementsAre("cn.key", "cn.pem"));
    }
}

TEST(WriteFileAtomic, ReplacesTheTargetAndRelativePathsWork) {
    TempDir dir;
    std::string target = dir / "f.pem";
    writeFileText(target, "old content that is longer");
    ::chmod(target.c_str(), 0600);
    ASSERT_FALSE(writeFileAtomic(target, "new", 0644));
    EXPECT_EQ(ReadFile(target), "new");
    EXPECT_EQ(permissions(target), 0644u);
    ASSERT_FALSE(writeFileAtomic(target, "", 0600));
    EXPECT_EQ(ReadFile(target), "");
    EXPECT_THAT(listDir(dir.Path()), ElementsAre("f.pem"));

    // A bare file name lands in the working directory.
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    platform::Error err = writeFileAtomic("bare.key", "k", 0600);
    std::filesystem::current_path(cwd);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ReadFile(dir / "bare.key"), "k");
}

TEST(WriteFileAtomic, FailuresLeaveNoTemporaryFile) {
    TempDir dir;
    // The target is a directory with content: the rename fails.
    writeFileText(dir / "ssl/active/cn.key/inside", "kept");
    platform::Error err = writeFileAtomic(dir / "ssl/active/cn.key", "new key", 0600);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), StartsWith("rename " + dir.Path() + "/ssl/active/.cn.key.tmp-"));
    EXPECT_THAT(listDir(dir / "ssl/active"), ElementsAre("cn.key"));
    EXPECT_EQ(ReadFile(dir / "ssl/active/cn.key/inside"), "kept");

    // The directory cannot be made: a file is in its place.
    writeFileText(dir / "blocked", "x");
    err = writeFileAtomic(dir / "blocked/cn.pem", "cert", 0644);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "mkdir " + dir.Path() + "/blocked: Not a directory");
    EXPECT_EQ(ReadFile(dir / "blocked"), "x");
}

// What a crash between the creation and the rename of a temporary file
// leaves behind goes; everything else stays, and nothing is logged.
TEST(RemoveLeftoverTemporaries, OnlyTheTemporariesOfTheStoresFiles) {
    TempDir dir;
    certificatePaths p = certificateStorePaths(dir.Path(), kCN);
    certificatePaths other = certificateStorePaths(dir.Path(), "conn-CUST01-other");
    const std::string cn = kCN;
    const std::vector<std::string> leftovers = {
        "ssl/active/." + cn + ".key.tmp-1234567890",
        "ssl/active/." + cn + ".pem.tmp-7",
        "ssl/pending/." + cn + ".key.tmp-42",
    };
    const std::vector<std::string> kept = {
        "ssl/active/" + cn + ".key",
        "ssl/active/" + cn + ".pem",
        "ssl/pending/" + cn + ".key",
        "ssl/active/." + cn + ".key.tmp-",       // no digits
        "ssl/active/." + cn + ".key.tmp-12a",    // not only digits
        "ssl/active/" + cn + ".key.tmp-12",      // no leading dot
        "ssl/active/." + cn + ".key.old",
        "ssl/pending/." + cn + ".pem.tmp-3",     // no such file in pending
        "ssl/active/.conn-CUST01-other.key.tmp-5",
        "ssl/pending/.conn-CUST01-other.key.tmp-6",
        "ssl/." + cn + ".key.tmp-8",
    };
    for (const auto& f : leftovers) writeFileText(dir / f, "-----BEGIN RSA PRIVATE KEY-----");
    for (const auto& f : kept) writeFileText(dir / f, "x");
    LogCapture log;
    removeLeftoverTemporaries(p);
    for (const auto& f : leftovers) EXPECT_FALSE(exists(dir / f)) << f;
    for (const auto& f : kept) EXPECT_TRUE(exists(dir / f)) << f;
    EXPECT_EQ(ReadFile(p.activeKeyFile), "x");
    // The other common name's leftovers are its own.
    removeLeftoverTemporaries(other);
    EXPECT_FALSE(exists(dir / "ssl/active/.conn-CUST01-other.key.tmp-5"));
    EXPECT_FALSE(exists(dir / "ssl/pending/.conn-CUST01-other.key.tmp-6"));
    // A store without its directories is nothing to clean.
    TempDir empty;
    removeLeftoverTemporaries(certificateStorePaths(empty.Path(), kCN));
    EXPECT_THAT(listDir(empty.Path()), IsEmpty());
    EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(Removals, MissingFilesSucceedSilently) {
    TempDir dir;
    certificatePaths p = certificateStorePaths(dir.Path(), kCN);
    LogCapture log;
    EXPECT_FALSE(removeActiveCertificate(p));
    EXPECT_TRUE(removeActiveKey(p.activeKeyFile));
    EXPECT_TRUE(removeActiveCertificateAndKey(p));
    removePendingKeys(p.pendingKeyFile);
    EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(Removals, RemoveOnlyTheirOwnFiles) {
    TempDir dir;
    certificatePaths p = certificateStorePaths(dir.Path(), kCN);
    certificatePaths other = certificateStorePaths(dir.Path(), "conn-CUST01-other");
    for (const auto& f : {p.activeKeyFile, p.activeCertFile, p.pendingKeyFile, other.activeKeyFile,
                          other.activeCertFile, other.pendingKeyFile}) {
        writeFileText(f, "x");
    }
    LogCapture log;
    EXPECT_FALSE(removeActiveCertificate(p));
    EXPECT_FALSE(exists(p.activeCertFile));
    EXPECT_TRUE(exists(p.activeKeyFile));
    writeFileText(p.activeCertFile, "x");
    EXPECT_TRUE(removeActiveCertificateAndKey(p));
    EXPECT_FALSE(exists(p.activeCertFile));
    EXPECT_FALSE(exists(p.activeKeyFile));
    removePendingKeys(p.pendingKeyFile);
    EXPECT_FALSE(exists(p.pendingKeyFile));
    EXPECT_THAT(listDir(dir / "ssl/active"), ElementsAre("conn-CUST01-other.key", "conn-CUST01-other.pem"));
    EXPECT_THAT(listDir(dir / "ssl/pending"), ElementsAre("conn-CUST01-other.key"));
    EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(Removals, FailuresAreLogged) {
    TempDir dir;
    certificatePaths p = certificateStorePaths(dir.Path(), kCN);
    // A non-empty directory in place of a file cannot be removed as a file.
    auto block = [](const std::string& path) { writeFileText(path + "/inside", "x"); };

    block(p.activeKeyFile);
    {
        LogCapture log;
        EXPECT_FALSE(removeActiveCertificateAndKey(p));
        EXPECT_THAT(log.Lines(),
                    ElementsAre("Het verwijderen van de actieve sleutel is mislukt, probeer deze handmatig te "
                                "verwijderen: remove " +
                                p.activeKeyFile + ": Is a directory."));
    }

    TempDir second;
    certificatePaths q = certificateStorePaths(second.Path(), kCN);
    block(q.activeCertFile);
    writeFileText(q.activeKeyFile, "key");
    {
        LogCapture log;
        EXPECT_FALSE(removeActiveCertificateAndKey(q));
        EXPECT_THAT(log.Lines(),
                    ElementsAre("Het verwijderen van het actieve certificaat is mislukt, probeer deze handmatig te "
                                "verwijderen: remove " +
                                q.activeCertFile + ": Is a directory."));
        EXPECT_EQ(ReadFile(q.activeKeyFile), "key");
        p = q;
        platform::Error err = removeActiveCertificate(p);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Message(), "remove " + p.activeCertFile + ": Is a directory");
        EXPECT_EQ(log.Lines().size(), 1u);
    }

    block(p.pendingKeyFile);
    {
        LogCapture log;
        removePendingKeys(p.pendingKeyFile);
        EXPECT_THAT(log.Lines(), ElementsAre("Kan ongeldige key in behandeling niet verwijderen (" + p.pendingKeyFile +
                                             "): remove " + p.pendingKeyFile +
                                             ": Is a directory. Verwijder dit bestand handmatig en start Kestrum "
                                             "opnieuw"));
    }
}

TEST(LoadActiveCertificateFiles, PresentAbsentAndFailing) {
    TempDir dir;
    certificatePaths p = certificateStorePaths(dir.Path(), kCN);
    LogCapture log;

    activeCertificateFiles none = loadActiveCertificateFiles(p);
    EXPECT_FALSE(none.failed);
    EXPECT_FALSE(none.key.has_value());
    EXPECT_FALSE(none.cert.has_value());

    // Empty files still count as present.
    writeFileText(p.activeKeyFile, "");
    writeFileText(p.activeCertFile, "");
    activeCertificateFiles empty = loadActiveCertificateFiles(p);
    EXPECT_FALSE(empty.failed);
    EXPECT_EQ(empty.key, std::optional<std::string>(""));
    EXPECT_EQ(empty.cert, std::optional<std::string>(""));

    writeFileText(p.activeKeyFile, "key");
    std::filesystem::remove(p.activeCertFile);
    activeCertificateFiles keyOnly = loadActiveCertificateFiles(p);
    EXPECT_EQ(keyOnly.key, std::optional<std::string>("key"));
    EXPECT_FALSE(keyOnly.cert.has_value());
    EXPECT_THAT(log.Lines(), IsEmpty());

    // Unreadable (a directory in the file's place).
    std::filesystem::create_directories(p.activeCertFile);
    activeCertificateFiles certFails = loadActiveCertificateFiles(p);
    EXPECT_TRUE(certFails.failed);
    EXPECT_FALSE(certFails.key.has_value());
    EXPECT_FALSE(certFails.cert.has_value());
    EXPECT_THAT(log.Lines(), ElementsAre("Kan actief certificaat bestand niet lezen (" + p.activeCertFile +
                                         "): read " + p.activeCertFile + ": Is a directory"));

    std::filesystem::remove(p.activeKeyFile);
    std::filesystem::create_directories(p.activeKeyFile);
    LogCapture log2;
    activeCertificateFiles keyFails = loadActiveCertificateFiles(p);
    EXPECT_TRUE(keyFails.failed);
    EXPECT_THAT(log2.Lines(), ElementsAre("Kan actief sleutel bestand niet lezen (" + p.activeKeyFile + "): read " +
                                          p.activeKeyFile + ": Is a directory"));
}

TEST(LoadOrGeneratePendingKey, GeneratesOnceThenReusesUnchanged) {
    TempDir dir;
    certificatePaths p = certificateStorePaths(dir.Path(), kCN);
    UmaskGuard guard(0);

    pendingKeyResult first = loadOrGeneratePendingKey(p.pendingKeyFile);
    ASSERT_FALSE(first.err) << first.err.Message();
    EXPECT_THAT(first.keyPEM, StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_EQ(ReadFile(p.pendingKeyFile), first.keyPEM);
    EXPECT_EQ(permissions(p.pendingKeyFile), 0600u);
    EXPECT_EQ(permissions(dir / "ssl/pending"), 0700u);
    EXPECT_FALSE(exists(dir / "ssl/active"));

    pendingKeyResult again = loadOrGeneratePendingKey(p.pendingKeyFile);
    ASSERT_FALSE(again.err);
    EXPECT_EQ(again.keyPEM, first.keyPEM);

    // A stored key is handed back as it is, without being parsed.
    writeFileText(p.pendingKeyFile, "not a key");
    EXPECT_EQ(loadOrGeneratePendingKey(p.pendingKeyFile).keyPEM, "not a key");

    // Another read error is returned and nothing is generated.
    std::filesystem::remove(p.pendingKeyFile);
    std::filesystem::create_directories(p.pendingKeyFile);
    pendingKeyResult failed = loadOrGeneratePendingKey(p.pendingKeyFile);
    ASSERT_TRUE(failed.err);
    EXPECT_EQ(failed.err.Message(), "read " + p.pendingKeyFile + ": Is a directory");
    EXPECT_TRUE(failed.keyPEM.empty());
}

class PromoteTest : public ::testing::Test {
protected:
    void SetUp() override {
        paths = certificateStorePaths(store.Path(), kCN);
        pendingKey = rsaKey(0).pkcs1PEM;
        writeFileText(paths.pendingKeyFile, pendingKey);
        issued = ca().issue(rsaKey(0).pkey.get(), kCN, Time::Unix(1893456000), Time::Unix(1924991999));
    }

    static testCA& ca() {
        static testCA instance;
        return instance;
    }

    certificateResult promote() { return promoteResolvedCertificate(paths, pendingKey, issued, now); }

    TempDir store;
    certificatePaths paths;
    std::string pendingKey;
    std::string issued;
    const Time now = Time::Unix(1900000000);
};

TEST_F(PromoteTest, PendingKeyBecomesActive) {
    // An earlier pair is replaced.
    writeFileText(paths.activeKeyFile, "old key");
    writeFileText(paths.activeCertFile, "old cert");
    UmaskGuard guard(077);
    LogCapture log;
    certificateResult got = promote();
    EXPECT_FALSE(got.stop);
    EXPECT_FALSE(got.certificate.empty());
    EXPECT_EQ(got.certificate.privateKeyPEM, pendingKey);
    EXPECT_EQ(ReadFile(paths.activeCertFile), issued);
    EXPECT_EQ(ReadFile(paths.activeKeyFile), pendingKey);
    EXPECT_EQ(permissions(paths.activeCertFile), 0644u);
    EXPECT_EQ(permissions(paths.activeKeyFile), 0600u);
    EXPECT_FALSE(exists(paths.pendingKeyFile));
    EXPECT_THAT(log.Lines(), ElementsAre("Het certificaat is succesvol ontvangen. Het is geldig tot 2030-12-31."));
}

TEST_F(PromoteTest, InvalidCertificateWritesNothing) {
    issued = ca().issue(rsaKey(1).pkey.get(), kCN, Time::Unix(1893456000), Time::Unix(1924991999));
    LogCapture log;
    certificateResult got = promote();
    EXPECT_TRUE(got.stop);
    EXPECT_TRUE(got.certificate.empty());
    EXPECT_THAT(log.Lines(),
                ElementsAre("Certificaat is ongeldig. De modulus van de publieke sleutel komt niet overeen met de "
                            "privésleutel."));
    EXPECT_FALSE(exists(store / "ssl/active"));
    EXPECT_EQ(ReadFile(paths.pendingKeyFile), pendingKey);

    // Not yet valid is a stop as well.
    issued = ca().issue(rsaKey(0).pkey.get(), kCN, Time::Unix(1900000001), Time::Unix(1924991999));
    EXPECT_TRUE(promote().stop);
    EXPECT_FALSE(exists(store / "ssl/active"));
}

TEST_F(PromoteTest, CertificateWriteFails) {
    writeFileText(store / "ssl/active", "a file where the directory belongs");
    LogCapture log;
    certificateResult got = promote();
    EXPECT_TRUE(got.stop);
    EXPECT_TRUE(got.certificate.empty());
    EXPECT_THAT(log.Lines(), ElementsAre("Kan actief certificaat niet wegschrijven: mkdir " + store.Path() +
                                         "/ssl/active: Not a directory"));
    EXPECT_EQ(ReadFile(paths.pendingKeyFile), pendingKey);
}

TEST_F(PromoteTest, KeyWriteFails) {
    writeFileText(paths.activeKeyFile + "/inside", "x");
    LogCapture log;
    certificateResult got = promote();
    EXPECT_TRUE(got.stop);
    EXPECT_TRUE(got.certificate.empty());
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[0], StartsWith("Kan actieve sleutel niet wegschrijven: rename " + store.Path() +
                                     "/ssl/active/.conn-CUST01-host1.key.tmp-"));
    EXPECT_THAT(lines[0], HasSubstr(" " + paths.activeKeyFile + ": Is a directory"));
    EXPECT_EQ(lines[1], "Certificaatpromotie is niet volledig afgerond.");
    EXPECT_EQ(lines[2], "Het actieve certificaat staat in " + paths.activeCertFile +
                            ", maar de bijbehorende actieve sleutel kon niet naar " + paths.activeKeyFile +
                            " worden geschreven.");
    EXPECT_EQ(lines[3], "Herstel handmatig door de pending sleutel " + paths.pendingKeyFile + " naar " +
                            paths.activeKeyFile + " te kopiëren en start Kestrum opnieuw.");
    EXPECT_EQ(ReadFile(paths.activeCertFile), issued);
    EXPECT_EQ(ReadFile(paths.pendingKeyFile), pendingKey);
    EXPECT_THAT(listDir(store / "ssl/active"), ElementsAre("conn-CUST01-host1.key", "conn-CUST01-host1.pem"));
}

TEST_F(PromoteTest, PendingKeyRemovalFails) {
    std::filesystem::remove(paths.pendingKeyFile);
    writeFileText(paths.pendingKeyFile + "/inside", "x");
    LogCapture log;
    certificateResult got = promote();
    EXPECT_TRUE(got.stop);
    EXPECT_TRUE(got.certificate.empty());
    EXPECT_THAT(log.Lines(),
                ElementsAre("Kan pending sleutel niet verwijderen: remove " + paths.pendingKeyFile + ": Is a directory",
                            "Certificaatpromotie is afgerond, maar de pending sleutel kon niet worden opgeruimd.",
                            "Verwijder " + paths.pendingKeyFile + " handmatig en start Kestrum opnieuw.",
                            "Laat " + paths.activeKeyFile + " en " + paths.activeCertFile + " staan."));
    EXPECT_EQ(ReadFile(paths.activeCertFile), issued);
    EXPECT_EQ(ReadFile(paths.activeKeyFile), pendingKey);
}

TEST_F(PromoteTest, MissingPendingFileIsNoFailure) {
    std::filesystem::remove(paths.pendingKeyFile);
    LogCapture log;
    EXPECT_FALSE(promote().stop);
    EXPECT_EQ(ReadFile(paths.activeKeyFile), pendingKey);
}

}  // namespace
}  // namespace kestrum

// A certificate authority made at test time, for real TLS on loopback.
//
// TestCA::Create makes a fresh CA key and self-signed certificate; Issue
// signs server or client certificates with it. Keys are P-256 (quick to
// make). Nothing touches the machine's trust store: point SSL_CERT_FILE at
// the CA file (ScopedEnv) to make clients trust it.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct KeyPair {
    std::string CertificatePEM;
    std::string KeyPEM;
};

class TestCA {
public:
    // A new CA with the given common name.
    static TestCA Create(const std::string& commonName = "Kestrum Test CA");

    const std::string& CertificatePEM() const { return ca_.CertificatePEM; }
    const std::string& KeyPEM() const { return ca_.KeyPEM; }

    // A certificate for a TLS server on 127.0.0.1, ::1 and localhost.
    KeyPair IssueServer() const;
    // A client certificate with that common name, valid for the given number
    // of days from now (negative: already expired).
    KeyPair IssueClient(const std::string& commonName, int days = 30) const;

private:
    KeyPair issue(const std::string& commonName, bool server, int days) const;
    KeyPair ca_;
};

// Sets (or, with unset, removes) an environment variable for its lifetime.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value);
    explicit ScopedEnv(std::string name);  // unsets
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

}  // namespace testsupport

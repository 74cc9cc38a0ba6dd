/*
 * A scripted certificate authority for tests. Each PUT body is read as a PEM certificate request
 * and its signature is checked; the request is then logged and answered. By default the answer is
 * a certificate signed by the loaded CA; otherwise it is the next answer in a queue filled from
 * --cert-answer options or POST /_test/cert-answer. CertService holds the CA, the default
 * validity, that queue and the request log, and its mutex guards the queue and the log.
 * parseAnswer turns a query-style spec into a CertAnswer. handle then closes the connection,
 * writes its own status line, or sends the JSON, optionally compressed.
 */
#include "cert_service.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/openssl_handles.h"
#include "platform/mutex.h"
#include "encode.h"
#include "generated_body.h"
#include "platform/url.h"
#include "request_connection.h"

namespace testserver {

namespace openssl = platform::openssl;

namespace {

// A JSON text of the bytes: quotes, backslashes and control bytes escaped,
// every other byte as it is.
std::string rawJSONText(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The defaults match the unscripted answer. The optional fields tell "absent" apart from "empty":
// an unset message picks a default text for the code, while "message=" sends "". handle() only
// honours encoding when reason is unset.
struct CertAnswer {
    std::string code = "CERT_INCLUDED";
    std::optional<std::string> message;
    std::optional<std::string> ack;
    int status = 200;
    std::optional<int> days;
    int from = 0;
    std::optional<std::string> cn;
    std::string append;
    std::optional<std::string> body;
    int repeat = 1;
    std::optional<std::string> reason;
    std::string encoding;  // empty: as httplib sends it
    int windowLog = 0;
    bool close = false;
    int times = 1;  // 0: every request
};

// The whole text must be a number. "12x" and "" fail, and an out-of-range value turns stoi's
// exception into false.
bool parseInt(const std::string& text, int& out) {
    try {
        size_t used = 0;
        out = std::stoi(text, &used);
        return used == text.size();
    } catch (...) {
        return false;
    }
}

// Keys apply in order, and a repeated key overwrites the earlier value. Values are percent-decoded
// with '+' read as a space, and a key with no '=' gets "". On failure a may already be partly
// filled.
bool parseAnswer(const std::string& spec, CertAnswer& a, std::string& err) {
    for (const platform::QueryPair& pair : platform::SplitQuery(spec)) {
        std::string key(pair.Key);
        std::string value = pair.HasValue ? httplib::detail::decode_url(std::string(pair.Value), true) : "";
        bool ok = true;
        if (key == "code") a.code = value;
        else if (key == "message") a.message = value;
        else if (key == "ack") a.ack = value;
        else if (key == "status") ok = parseInt(value, a.status);
        else if (key == "days") {
            int d = 0;
            ok = parseInt(value, d);
            a.days = d;
        } else if (key == "from") ok = parseInt(value, a.from);
        else if (key == "cn") a.cn = value;
        else if (key == "append") a.append = value;
        else if (key == "body") a.body = value;
        else if (key == "repeat") ok = parseInt(value, a.repeat) && a.repeat >= 1;
        else if (key == "reason") a.reason = value;
        else if (key == "encoding") {
            ok = value == "gzip" || value == "zstd";
            a.encoding = value;
        } else if (key == "window") {
            // window also forces zstd. A later encoding=gzip in the same spec overrides that, and
            // the window is then ignored.
            ok = parseInt(value, a.windowLog) && a.windowLog >= 10 && a.windowLog <= 31;
            a.encoding = "zstd";
        }
        else if (key == "close") {
            // "unanswered" is the only value accepted.
            ok = value == "unanswered";
            a.close = ok;
        }
        else if (key == "times") ok = parseInt(value, a.times) && a.times >= 0;
        else {
            err = "unknown certificate answer key " + key + " in " + spec;
            return false;
        }
        if (!ok) {
            err = "invalid value for " + key + " in " + spec;
            return false;
        }
    }
    return true;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Each byte becomes two lowercase digits, so 0xA5 gives "a5".
std::string hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

struct CSRInfo {
    openssl::CertificateRequest req;
    std::string commonName;
    std::string publicKey;  // SHA-256 of the DER public key, hex
};

// The request, when it reads and its signature verifies.
std::optional<CSRInfo> readCSR(const std::string& pem) {
    // Wrapping raw right after the parse means the early return below still frees it. commonName
    // stays empty when the subject has none, and the buffer cuts it at 255 bytes. publicKey stays
    // empty if DER encoding fails.
    openssl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509_REQ* raw = PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr);
    if (raw == nullptr) return std::nullopt;
    CSRInfo info;
    info.req = openssl::CertificateRequest(raw);
    EVP_PKEY* key = X509_REQ_get0_pubkey(raw);
    if (key == nullptr || X509_REQ_verify(raw, key) != 1) return std::nullopt;
    char cn[256] = {0};
    if (X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(raw), NID_commonName, cn, sizeof cn) > 0) {
        info.commonName = cn;
    }
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    openssl::Memory<unsigned char> ownedDER(der);
    if (len > 0) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int dlen = 0;
        EVP_Digest(der, static_cast<size_t>(len), digest, &dlen, EVP_sha256(), nullptr);
        info.publicKey = hex(digest, dlen);
    }
    return info;
}

struct CertService {
    openssl::Certificate caCert;
    openssl::Key caKey;
    int days = 365;

    platform::Mutex mu;
    std::deque<CertAnswer> answers GUARDED_BY(mu);
    std::vector<nlohmann::ordered_json> requests GUARDED_BY(mu);

    // The scripted answer for the next request, or the default one.
    CertAnswer next() {
        platform::MutexLock lk(&mu);
        if (answers.empty()) return CertAnswer{};
        CertAnswer a = answers.front();
        if (answers.front().times > 0 && --answers.front().times == 0) answers.pop_front();
        return a;
    }

    // A certificate for the request's key, signed by the CA.
    std::string issue(const CSRInfo& csr, const CertAnswer& a) {
        // Clearing the top bit keeps the 8-byte serial a positive integer. Validity is counted in
        // seconds from now. With days=-1, notAfter is -86400 and the default notBefore of -300 is
        // not earlier, so notBefore becomes -172800 and the certificate has already expired. With
        // days=10 and from=20, notBefore is pulled back to day 9.
        openssl::Certificate x(X509_new());
        X509_set_version(x.get(), X509_VERSION_3);
        unsigned char serial[8];
        RAND_bytes(serial, sizeof serial);
        serial[0] &= 0x7f;
        openssl::BigNumber bn(BN_bin2bn(serial, sizeof serial, nullptr));
        BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()));
        long validDays = a.days.value_or(days);
        long notAfter = validDays * 86400;
        long notBefore = a.from != 0 ? a.from * 86400L : -300;
        if (notBefore >= notAfter) notBefore = notAfter - 86400;
        X509_gmtime_adj(X509_getm_notBefore(x.get()), notBefore);
        X509_gmtime_adj(X509_getm_notAfter(x.get()), notAfter);
        if (a.cn) {
            openssl::Name name(X509_NAME_new());
            X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(a.cn->c_str()), -1, -1, 0);
            X509_set_subject_name(x.get(), name.get());
        } else {
            X509_set_subject_name(x.get(), X509_REQ_get_subject_name(csr.req.get()));
        }
        X509_set_issuer_name(x.get(), X509_get_subject_name(caCert.get()));
        X509_set_pubkey(x.get(), X509_REQ_get0_pubkey(csr.req.get()));
        // If signing fails the certificate text is empty, so the answer carries only the append
        // text.
        if (X509_sign(x.get(), caKey.get(), EVP_sha256()) <= 0) return "";
        openssl::Bio bio(BIO_new(BIO_s_mem()));
        PEM_write_bio_X509(bio.get(), x.get());
        char* data = nullptr;
        long len = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<size_t>(len));
    }

    // The request is logged before any answer is chosen. Unreadable requests and close=unanswered
    // requests are therefore still listed. A bad request does not use up a scripted answer.
    void handle(const httplib::Request& req, httplib::Response& res) {
        std::optional<CSRInfo> csr = readCSR(req.body);
        {
            nlohmann::ordered_json j;
            j["content_type"] = req.get_header_value("Content-Type");
            j["user_agent"] = req.get_header_value("User-Agent");
            j["common_name"] = csr ? csr->commonName : "";
            j["public_key"] = csr ? csr->publicKey : "";
            platform::MutexLock lk(&mu);
            requests.push_back(std::move(j));
        }
        CertAnswer a;
        if (!csr) {
            a.code = "BAD_CSR";
            a.status = 400;
            a.message = "the certificate request could not be read";
        } else {
            a = next();
        }
        if (a.close) {
            RequestConnection(req).Close();
            return;
        }
        std::string body;
        if (a.body) {
            // The body is copied repeat times in a row, so repeat=1000 with a 1 KB body sends
            // about 1 MB.
            body.reserve(a.body->size() * static_cast<size_t>(a.repeat));
            for (int i = 0; i < a.repeat; ++i) body += *a.body;
        } else {
            // Written by hand: a scripted text goes out byte for byte,
            // invalid UTF-8 included, as a service no one here wrote may
            // send it.
            body = "{\"response_code\":" + rawJSONText(a.code);
            // csr is set here, because an unreadable request was given the code BAD_CSR above.
            if (a.code == "CERT_INCLUDED") {
                body += ",\"message\":" + rawJSONText(a.message.value_or("certificate issued"));
                body += ",\"certificate\":" + rawJSONText(issue(*csr, a) + a.append);
            } else if (a.code == "CERT_AWAITING") {
                body += ",\"message\":" + rawJSONText(a.message.value_or("the request awaits approval"));
            } else {
                body += ",\"message\":" + rawJSONText(a.message.value_or("request refused"));
            }
            if (a.ack) body += ",\"ack_token\":" + rawJSONText(*a.ack);
            body += "}";
        }
        if (a.reason) {
            // httplib writes the standard phrase of every status: this
            // status line is written here, and the connection ends with it.
            RequestConnection(req).WriteAndClose(httpAnswer(a.status, *a.reason, "application/json", body));
            return;
        }
        res.status = a.status;
        // With no scripted encoding, httplib may compress the body itself, depending on the
        // request's Accept-Encoding.
        if (a.encoding.empty()) {
            res.set_content(body, "application/json");
            return;
        }
        res.set_header("Content-Encoding", a.encoding);
        // The body is compressed here and sent as is, whatever the request accepts.
        SendAsItStands(res, "application/json", a.encoding == "gzip" ? Gzip(body) : Zstd(body, a.windowLog));
    }
};

}  // namespace

bool IsCertServiceOption(const std::string& name) {
    return name == "--cert-ca-cert" || name == "--cert-ca-key" || name == "--cert-path" || name == "--cert-days" ||
           name == "--cert-answer";
}

// Options apply in order, so --cert-answer entries queue in the order given. Names this role does
// not know are skipped.
bool RegisterCertServiceRoutes(httplib::Server& srv, ServerState& st,
                               const std::vector<std::pair<std::string, std::string>>& options, std::string& err) {
    std::string caCertFile, caKeyFile, path = "/public-api/certs/resolve";
    auto svc = std::make_shared<CertService>();
    for (const auto& [name, value] : options) {
        if (name == "--cert-ca-cert") caCertFile = value;
        else if (name == "--cert-ca-key") caKeyFile = value;
        else if (name == "--cert-path") path = value;
        else if (name == "--cert-days") {
            if (!parseInt(value, svc->days)) {
                err = "invalid --cert-days " + value;
                return false;
            }
        } else if (name == "--cert-answer") {
            CertAnswer a;
            if (!parseAnswer(value, a, err)) return false;
            platform::MutexLock lk(&svc->mu);
            svc->answers.push_back(std::move(a));
        }
    }
    if (caCertFile.empty() && caKeyFile.empty()) {
        if (!options.empty()) err = "the certificate service needs --cert-ca-cert and --cert-ca-key";
        // With no options at all, the role simply stays off and returns true. Options without both
        // CA files are an error. If only one file is named, the other path is empty and the PEM
        // read below fails.
        return options.empty();
    }
    std::string certPEM = readFile(caCertFile), keyPEM = readFile(caKeyFile);
    openssl::Bio certBIO(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
    svc->caCert.reset(PEM_read_bio_X509(certBIO.get(), nullptr, nullptr, nullptr));
    openssl::Bio keyBIO(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
    svc->caKey.reset(PEM_read_bio_PrivateKey(keyBIO.get(), nullptr, nullptr, nullptr));
    if (svc->caCert == nullptr || svc->caKey == nullptr) {
        err = "cannot read the certificate service's CA from " + caCertFile + " and " + caKeyFile;
        return false;
    }

    // The request is recorded in the shared log before handle() runs. st must outlive the server.
    srv.Put(path, [svc, &st](const httplib::Request& req, httplib::Response& res) {
        st.record(req);
        svc->handle(req, res);
    });
    srv.Post("/_test/cert-answer", [svc](const httplib::Request& req, httplib::Response& res) {
        CertAnswer a;
        std::string e;
        if (!parseAnswer(req.body, a, e)) {
            res.status = 400;
            res.set_content(e + "\n", "text/plain");
            return;
        }
        platform::MutexLock lk(&svc->mu);
        svc->answers.push_back(std::move(a));
        res.set_content("ok\n", "text/plain");
    });
    // The lock is held while the log is dumped, so no request is added in the middle of a listing.
    srv.Get("/_test/cert-requests", [svc](const httplib::Request&, httplib::Response& res) {
        std::string out;
        platform::MutexLock lk(&svc->mu);
        for (const auto& j : svc->requests) out += j.dump() + "\n";
        res.set_content(out, "application/x-ndjson");
    });
    return true;
}

}  // namespace testserver

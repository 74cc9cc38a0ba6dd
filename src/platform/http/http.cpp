#include "platform/http/http.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/http/curl_handles.h"
#include "platform/openssl_handles.h"
#include "platform/mutex.h"
#include "platform/text.h"

namespace platform::http {

const Error ErrResponseHeaderTimeout = New("timeout awaiting response headers");
const Error ErrIdleTimeout = New("i/o timeout");
const Error ErrTLSHandshakeTimeout = New("TLS handshake timeout");
const Error ErrNoResponse = New("server closed the connection without a response");

namespace {

bool equalFold(std::string_view a, std::string_view b) { return EqualFoldASCII(a, b); }

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool exists(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
    return fallback ? fallback : "";
}

// "GET" -> "Get", as the URL error names the method.
std::string opName(const std::string& method) {
    std::string s = ToLower(method);
    if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
}

constexpr size_t kMaxBuffered = 1 << 20;

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

void Header::Add(std::string_view name, std::string_view value) {
    fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Header::Set(std::string_view name, std::string_view value) {
    Del(name);
    Add(name, value);
}

void Header::Del(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

std::string Header::Get(std::string_view name) const {
    for (const auto& f : fields_) {
        if (equalFold(f.first, name)) return f.second;
    }
    return "";
}

bool Header::Has(std::string_view name) const {
    for (const auto& f : fields_) {
        if (equalFold(f.first, name)) return true;
    }
    return false;
}

std::vector<std::string> Header::Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& f : fields_) {
        if (equalFold(f.first, name)) out.push_back(f.second);
    }
    return out;
}

io::LimitedRead ReadBodyAtMost(Response& resp, size_t limit) {
    return io::ReadAtMost(*resp.Body, limit, resp.Received.get());
}

TextLength BodyLength(const Response& resp, const io::LimitedRead& start) {
    if (resp.ContentLength >= 0) return {resp.ContentLength, false};
    return {static_cast<int64_t>(start.Data.size()), start.More || start.Err};
}

std::string URLError::Message() const {
    return Op + " " + Quote(URL) + ": " + Err.Message();
}

Result<ClientCertificate> LoadX509KeyPair(std::string certificatePEM, std::string keyPEM) {
    openssl::Bio cb(BIO_new_mem_buf(certificatePEM.data(), static_cast<int>(certificatePEM.size())));
    openssl::Certificate leaf(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    cb.reset();
    if (!leaf) {
        ERR_clear_error();
        return New("tls: failed to find any PEM data in certificate input");
    }
    openssl::Bio kb(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
    openssl::Key key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    kb.reset();
    if (!key) {
        ERR_clear_error();
        return New("tls: failed to find any PEM data in key input");
    }
    int ok = X509_check_private_key(leaf.get(), key.get());
    leaf.reset();
    key.reset();
    ERR_clear_error();
    if (ok != 1) return New("tls: private key does not match public key");
    return ClientCertificate{std::move(certificatePEM), std::move(keyPEM)};
}

// ---- connection pool -------------------------------------------------------

// One multi handle with one easy handle. The multi handle keeps the
// connections its transfers used, so a slot taken from the pool again
// reuses its idle connection. A slot serves one transfer at a time.
struct Slot {
    // Let go of in ~Slot, not in member order.
    CurlMulti multiHandle{curl_multi_init()};
    CurlEasy easyHandle{curl_easy_init()};
    CURLM* const multi = multiHandle.get();
    CURL* easy = easyHandle.get();
    uint64_t generation = 0;
    // The sockets libcurl opened for connections of this slot, numbered, so
    // that a transfer can tell whether its new connection is up yet. The
    // connections keep this slot as their socket callbacks' data, and they
    // never outlive the multi handle.
    std::vector<std::pair<uint64_t, int>> sockets;
    uint64_t nextSocket = 0;

    // libcurl sends a request again, on a new connection, when a reused
    // connection ends before any byte of the answer: the server may well
    // have read and acted on the first copy. A request goes out once, so
    // the transfer refuses that second sending: here when it would open a
    // new connection, in Transfer::onPrereq when it would take another
    // one from the cache. unanswered is set from the writing of a request
    // until the first byte of its answer.
    bool unanswered = false;
    bool resendRefused = false;

    static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* addr) {
        auto* slot = static_cast<Slot*>(self);
        if (purpose == CURLSOCKTYPE_IPCXN && slot->unanswered) {
            slot->resendRefused = true;
            return CURL_SOCKET_BAD;
        }
        int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
        if (fd < 0) return CURL_SOCKET_BAD;
        if (purpose == CURLSOCKTYPE_IPCXN) slot->sockets.emplace_back(slot->nextSocket++, fd);
        return fd;
    }
    static int onCloseSocket(void* self, curl_socket_t fd) {
        auto* slot = static_cast<Slot*>(self);
        std::erase_if(slot->sockets, [&](const auto& s) { return s.second == fd; });
        return ::close(fd);
    }
    // Whether a socket opened since the given number has its TCP connection.
    bool connectedSince(uint64_t first) const {
        for (const auto& [seq, fd] : sockets) {
            if (seq < first) continue;
            sockaddr_storage peer;
            socklen_t len = sizeof peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
        }
        return false;
    }

    // Whether every connection the slot keeps is quiet. Between two requests
    // a server sends nothing on an HTTP/1.1 connection, so anything to read
    // (a TLS close_notify, the end of the connection) means the server is
    // done with it. libcurl would take such a TLS connection again, since
    // bytes are waiting, and the request sent on it would meet the close.
    bool quiet() const {
        for (const auto& s : sockets) {
            pollfd p{s.second, POLLIN | POLLRDHUP, 0};
            if (::poll(&p, 1, 0) != 0) return false;
        }
        return true;
    }

    // A new easy handle in place of the one a failed transfer used. libcurl
    // keeps state of a transfer in its easy handle that curl_easy_reset does
    // not clear: a transfer refused before it had a connection (a scheme it
    // does not speak, a port out of range) leaves its receive buffer
    // allocated, and libcurl 7.88 then refuses CURLOPT_BUFFERSIZE on that
    // handle, so the next request would fail with that refusal instead of
    // its own cause. The multi handle, and with it the kept connections,
    // stays. False when libcurl could not make one.
    bool renewEasy() {
        easyHandle.reset(curl_easy_init());
        easy = easyHandle.get();
        return easy != nullptr;
    }

    // The easy handle goes first, while the multi handle it may have been
    // added to still exists; the multi handle closes the kept connections,
    // whose socket callbacks use the rest of this slot, so both go before
    // any other member.
    ~Slot() {
        easyHandle.reset();
        multiHandle.reset();
    }
};

struct Client::Pool {
    Mutex mu;
    std::vector<std::unique_ptr<Slot>> idle GUARDED_BY(mu);
    uint64_t generation GUARDED_BY(mu) = 0;
    std::optional<ClientCertificate> cert GUARDED_BY(mu);
    static constexpr size_t kMaxIdle = 16;

    std::unique_ptr<Slot> take() {
        std::vector<std::unique_ptr<Slot>> stale;  // closed once the lock is released
        MutexLock lk(&mu);
        while (!idle.empty()) {
            auto s = std::move(idle.back());
            idle.pop_back();
            if (s->generation == generation && s->quiet()) return s;
            stale.push_back(std::move(s));
        }
        auto s = std::make_unique<Slot>();
        s->generation = generation;
        return s;
    }

    void give(std::unique_ptr<Slot> s) {
        std::unique_ptr<Slot> drop;
        MutexLock lk(&mu);
        if (s->generation != generation || idle.size() >= kMaxIdle) {
            drop = std::move(s);  // closed once the lock is released
            return;
        }
        idle.push_back(std::move(s));
    }
};

// ---- one transfer ----------------------------------------------------------

namespace {

// Sets options on an easy handle and keeps the first failure, which names
// the option ("set CURLOPT_URL: Out of memory"). Once one has failed the
// rest are left alone: the request fails anyway.
class easyOptions {
public:
    explicit easyOptions(CURL* easy) : easy_(easy) {}

    template <class T>
    void set(CURLoption option, const char* name, T value) {
        if (err_) return;
        const CURLcode code = curl_easy_setopt(easy_, option, value);
        if (code != CURLE_OK) err_ = Errorf("set %s: %s", name, curl_easy_strerror(code));
    }

    Error err() const { return err_; }

private:
    CURL* easy_;
    Error err_;
};

// The option's own name goes into the error.
#define SET_OPTION(options, option, value) (options).set(option, #option, value)

class Transfer {
public:
    Transfer(std::shared_ptr<Client::Pool> pool, std::unique_ptr<Slot> slot, const Options& opts,
             Context ctx)
        : pool_(std::move(pool)), slot_(std::move(slot)), opts_(opts), ctx_(std::move(ctx)) {}

    ~Transfer() { finish(); }

    Error start(const Request& req, const std::string& caFile, const std::string& caPath,
                const std::optional<ClientCertificate>& cert) {
        // Only when memory ran out while the slot was made.
        if (slot_->easy == nullptr || slot_->multi == nullptr) return New("libcurl could not create a transfer handle");
        CURL* e = slot_->easy;
        curl_easy_reset(e);
        errbuf_[0] = 0;
        slot_->unanswered = false;
        slot_->resendRefused = false;
        url_ = req.URL;
        easyOptions options(e);
        SET_OPTION(options, CURLOPT_URL, req.URL.c_str());
        SET_OPTION(options, CURLOPT_ERRORBUFFER, errbuf_);
        SET_OPTION(options, CURLOPT_NOSIGNAL, 1L);
        SET_OPTION(options, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        // The path goes out as the caller built it: a resource may be named
        // "." or "..", and libcurl's removal of dot segments would send its
        // request to another endpoint.
        SET_OPTION(options, CURLOPT_PATH_AS_IS, 1L);
        SET_OPTION(options, CURLOPT_PROTOCOLS_STR, "http,https");
        SET_OPTION(options, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        SET_OPTION(options, CURLOPT_FOLLOWLOCATION, opts_.MaxRedirects > 0 ? 1L : 0L);
        SET_OPTION(options, CURLOPT_MAXREDIRS, static_cast<long>(opts_.MaxRedirects));
        SET_OPTION(options, CURLOPT_TCP_KEEPALIVE, 1L);
        if (opts_.KeepAlive.count() > 0) {
            long secs = std::max(1L, static_cast<long>(opts_.KeepAlive.count() / 1000));
            SET_OPTION(options, CURLOPT_TCP_KEEPIDLE, secs);
            SET_OPTION(options, CURLOPT_TCP_KEEPINTVL, secs);
        }
        SET_OPTION(options, CURLOPT_BUFFERSIZE, 128L * 1024);
        SET_OPTION(options, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // libcurl's connect limit covers the TLS handshake too; the TCP
        // connect limit is kept by drive() instead, and libcurl's only backs
        // it up (connect plus a handshake that keeps within the idle limit).
        if (opts_.ConnectTimeout.count() > 0) {
            auto backstop = opts_.ConnectTimeout + (opts_.IdleTimeout.count() > 0 ? opts_.IdleTimeout : opts_.ConnectTimeout);
            SET_OPTION(options, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(backstop.count()));
        }
        if (opts_.Timeout.count() > 0) {
            SET_OPTION(options, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.Timeout.count()));
        }
        // The environment has no say in where a request goes: an empty proxy
        // text keeps libcurl from reading http_proxy, https_proxy and
        // ALL_PROXY, and an empty exception list from reading NO_PROXY,
        // which would otherwise take hosts around the configured proxy.
        SET_OPTION(options, CURLOPT_PROXY, opts_.Proxy ? opts_.Proxy->c_str() : "");
        SET_OPTION(options, CURLOPT_NOPROXY, "");
        // Bodies come as sent: a caller that asks for an encoding decodes
        // it itself, with decoders that keep bounds of their own.
        SET_OPTION(options, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        if (!caFile.empty()) SET_OPTION(options, CURLOPT_CAINFO, caFile.c_str());
        else SET_OPTION(options, CURLOPT_CAINFO, nullptr);
        if (!caPath.empty()) SET_OPTION(options, CURLOPT_CAPATH, caPath.c_str());
        else SET_OPTION(options, CURLOPT_CAPATH, nullptr);
        if (cert) {
            curl_blob cb{const_cast<char*>(cert->CertificatePEM.data()), cert->CertificatePEM.size(),
                         CURL_BLOB_COPY};
            curl_blob kb{const_cast<char*>(cert->KeyPEM.data()), cert->KeyPEM.size(), CURL_BLOB_COPY};
            SET_OPTION(options, CURLOPT_SSLCERT_BLOB, &cb);
            SET_OPTION(options, CURLOPT_SSLCERTTYPE, "PEM");
            SET_OPTION(options, CURLOPT_SSLKEY_BLOB, &kb);
            SET_OPTION(options, CURLOPT_SSLKEYTYPE, "PEM");
            SET_OPTION(options, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
        }

        bool hasAccept = false;
        for (const auto& [name, value] : req.Headers.Fields()) {
            if (equalFold(name, "Accept")) hasAccept = true;
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            appendHeader(line.c_str());
        }
        // libcurl's own defaults are not sent: only what the caller asked for.
        if (!hasAccept) appendHeader("Accept:");
        appendHeader("Expect:");
        SET_OPTION(options, CURLOPT_HTTPHEADER, headers_.get());

        if (req.Method == "GET") {
            SET_OPTION(options, CURLOPT_HTTPGET, 1L);
        } else if (req.Method == "HEAD") {
            SET_OPTION(options, CURLOPT_NOBODY, 1L);
        } else {
            SET_OPTION(options, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
        }
        if (!req.Body.empty()) {
            SET_OPTION(options, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
            SET_OPTION(options, CURLOPT_COPYPOSTFIELDS, req.Body.c_str());
            if (req.Method != "POST") SET_OPTION(options, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
        }

        SET_OPTION(options, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
        SET_OPTION(options, CURLOPT_HEADERDATA, this);
        SET_OPTION(options, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
        SET_OPTION(options, CURLOPT_WRITEDATA, this);
        SET_OPTION(options, CURLOPT_PREREQFUNCTION, &Transfer::onPrereq);
        SET_OPTION(options, CURLOPT_PREREQDATA, this);
        SET_OPTION(options, CURLOPT_NOPROGRESS, 0L);
        SET_OPTION(options, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
        SET_OPTION(options, CURLOPT_XFERINFODATA, this);
        SET_OPTION(options, CURLOPT_OPENSOCKETFUNCTION, &Slot::onOpenSocket);
        SET_OPTION(options, CURLOPT_OPENSOCKETDATA, slot_.get());
        SET_OPTION(options, CURLOPT_CLOSESOCKETFUNCTION, &Slot::onCloseSocket);
        SET_OPTION(options, CURLOPT_CLOSESOCKETDATA, slot_.get());
        if (Error err = options.err()) return err;
        firstSocket_ = slot_->nextSocket;

        lastProgress_ = startedAt_ = Clock::now();
        if (curl_multi_add_handle(slot_->multi, e) != CURLM_OK) {
            return New("cannot start the transfer");
        }
        added_ = true;
        CURLM* multi = slot_->multi;
        watch_ = ctx_.Done().OnClose([multi] { curl_multi_wakeup(multi); });
        watching_ = true;
        return Error();
    }

    // Drives the transfer until the final headers are in.
    Error awaitHeaders() {
        return drive([this] { return headersDone_; });
    }

    // Fills resp from the headers received.
    void fillResponse(Response& resp) {
        resp.StatusCode = status_;
        resp.Reason = reason_;
        resp.Headers = headers_in_;
        char* eff = nullptr;
        curl_easy_getinfo(slot_->easy, CURLINFO_EFFECTIVE_URL, &eff);
        resp.URL = eff ? eff : url_;
        const std::string cl = resp.Headers.Get("Content-Length");
        if (!cl.empty()) {
            auto n = ParseInt(TrimSpace(cl));
            if (n.ok() && *n >= 0) resp.ContentLength = *n;
        }
    }

    io::IOResult read(char* buf, size_t len) {
        if (len == 0) return {};
        // The request's deadline holds while data keeps arriving: buffered
        // bytes are not given past it.
        if (!bodyErr_) {
            if (Error e = ctx_.Err()) return fail(e);
        }
        for (;;) {
            if (pos_ < body_.size()) {
                size_t n = std::min(len, body_.size() - pos_);
                std::memcpy(buf, body_.data() + pos_, n);
                pos_ += n;
                if (pos_ == body_.size()) {
                    body_.clear();
                    pos_ = 0;
                }
                return {n, Error()};
            }
            if (bodyErr_) return {0, bodyErr_};
            if (done_) {
                bodyErr_ = resultError(true);
                finish();
                return {0, bodyErr_};
            }
            // Each read has the full idle limit, however long the caller
            // took since the last one.
            lastProgress_ = Clock::now();
            if (paused_) {
                paused_ = false;
                curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
                if (pos_ < body_.size()) continue;
            }
            Error err = drive([this] { return pos_ < body_.size() || paused_; });
            if (err) return fail(err);
        }
    }

    // The URL error of a failure before the headers.
    std::string url() const { return url_; }

    // Ends the transfer and gives the slot back (the connection stays open
    // only when the transfer completed).
    void finish() {
        if (watching_) {
            ctx_.Done().RemoveOnClose(watch_);
            watching_ = false;
        }
        if (!slot_) return;
        if (added_) {
            // A transfer ended before its end leaves the rest of its answer
            // on the connection: the connection goes with it, never back to
            // the cache for the next request to read that rest as its answer.
            if (!done_) curl_easy_setopt(slot_->easy, CURLOPT_FORBID_REUSE, 1L);
            curl_multi_remove_handle(slot_->multi, slot_->easy);
            added_ = false;
        }
        headers_.reset();
        if (done_ && result_ == CURLE_OK) {
            // Options pointing into this object must not outlive it.
            curl_easy_reset(slot_->easy);
        } else if (slot_->multi == nullptr || !slot_->renewEasy()) {
            slot_.reset();
            return;
        }
        pool_->give(std::move(slot_));
    }

private:
    // curl_slist_append gives back the list it appended to, or null (and
    // leaves the list as it was) when out of memory.
    void appendHeader(const char* line) {
        if (curl_slist* longer = curl_slist_append(headers_.get(), line)) {
            headers_.release();
            headers_.reset(longer);
        }
    }

    io::IOResult fail(Error err) {
        bodyErr_ = std::move(err);
        finish();
        return {0, bodyErr_};
    }

    bool isTLS() const {
        char* scheme = nullptr;
        curl_easy_getinfo(slot_->easy, CURLINFO_SCHEME, &scheme);
        return scheme != nullptr && equalFold(scheme, "https");
    }

    template <class Stop>
    Error drive(Stop stop) {
        for (;;) {
            int running = 0;
            CURLMcode mc = curl_multi_perform(slot_->multi, &running);
            if (mc != CURLM_OK) return New(curl_multi_strerror(mc));
            int queued = 0;
            while (CURLMsg* m = curl_multi_info_read(slot_->multi, &queued)) {
                if (m->msg == CURLMSG_DONE && m->easy_handle == slot_->easy) {
                    done_ = true;
                    result_ = m->data.result;
                }
            }
            if (stop()) return Error();
            if (done_) {
                if (!headersDone_) {
                    if (result_ == CURLE_OK) {
                        headersDone_ = true;  // a response without a final blank line
                        return Error();
                    }
                    return resultError(false);
                }
                return Error();
            }
            if (Error e = ctx_.Err()) return e;
            auto now = Clock::now();
            auto wait = std::chrono::milliseconds(1000);
            bool limitHandshake = opts_.TLSHandshakeTimeout.count() > 0;
            if (!requestSent_ && !tcpConnected_ && (opts_.ConnectTimeout.count() > 0 || limitHandshake)) {
                if (slot_->connectedSince(firstSocket_)) {
                    tcpConnected_ = true;
                    tcpConnectedAt_ = now;
                } else if (opts_.ConnectTimeout.count() > 0) {
                    auto due = startedAt_ + opts_.ConnectTimeout;
                    if (now >= due) {
                        return Errorf("connection timed out after %d milliseconds",
                                      static_cast<int64_t>(opts_.ConnectTimeout.count()));
                    }
                    wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(due - now) +
                                              std::chrono::milliseconds(1));
                }
            }
            if (!requestSent_ && tcpConnected_ && limitHandshake && isTLS()) {
                // Connected, request not yet written: the handshake is under way.
                auto due = tcpConnectedAt_ + opts_.TLSHandshakeTimeout;
                if (now >= due) return ErrTLSHandshakeTimeout;
                wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(due - now) +
                                          std::chrono::milliseconds(1));
            }
            if (!headersDone_ && requestSent_ && opts_.ResponseHeaderTimeout.count() > 0) {
                auto due = requestSentAt_ + opts_.ResponseHeaderTimeout;
                if (now >= due) return ErrResponseHeaderTimeout;
                wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(due - now) +
                                          std::chrono::milliseconds(1));
            }
            if (opts_.IdleTimeout.count() > 0) {
                auto due = lastProgress_ + opts_.IdleTimeout;
                if (now >= due) return ErrIdleTimeout;
                wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(due - now) +
                                          std::chrono::milliseconds(1));
            }
            int fds = 0;
            curl_multi_poll(slot_->multi, nullptr, 0, static_cast<int>(wait.count()), &fds);
        }
    }

    Error resultError(bool body) {
        if (slot_->resendRefused) return ErrNoResponse;
        if (result_ == CURLE_OK) return io::ErrEOF;
        if (result_ == CURLE_GOT_NOTHING) return ErrNoResponse;
        if (body && result_ == CURLE_PARTIAL_FILE) return io::ErrUnexpectedEOF;
        std::string msg = errbuf_[0] ? std::string(errbuf_) : curl_easy_strerror(result_);
        return New(msg);
    }

    static size_t onHeader(char* data, size_t size, size_t n, void* self) {
        auto* t = static_cast<Transfer*>(self);
        size_t len = size * n;
        t->lastProgress_ = Clock::now();
        t->slot_->unanswered = false;
        std::string_view line(data, len);
        if (t->headersDone_) return len;  // trailers
        if (HasPrefix(line, "HTTP/")) {
            t->headers_in_ = Header();
            t->status_ = 0;
            t->reason_.clear();
            size_t sp = line.find(' ');
            if (sp != std::string_view::npos) {
                auto code = ParseInt(line.substr(sp + 1, 3));
                if (code.ok()) t->status_ = static_cast<int>(*code);
                if (line.size() > sp + 4 && line[sp + 4] == ' ') t->reason_ = TrimSpace(line.substr(sp + 5));
            }
            return len;
        }
        std::string_view trimmed = TrimSpace(line);
        if (trimmed.empty()) {
            int s = t->status_;
            bool interim = s >= 100 && s < 200;
            bool redirect = t->opts_.MaxRedirects > 0 &&
                            (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) &&
                            t->headers_in_.Has("Location");
            if (!interim && !redirect) t->headersDone_ = true;
            return len;
        }
        size_t colon = trimmed.find(':');
        if (colon != std::string_view::npos) {
            t->headers_in_.Add(TrimSpace(trimmed.substr(0, colon)), TrimSpace(trimmed.substr(colon + 1)));
        }
        return len;
    }

    static size_t onWrite(char* data, size_t size, size_t n, void* self) {
        auto* t = static_cast<Transfer*>(self);
        size_t len = size * n;
        if (t->body_.size() - t->pos_ >= kMaxBuffered) {
            t->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (t->pos_ > 0 && t->pos_ == t->body_.size()) {
            t->body_.clear();
            t->pos_ = 0;
        } else if (t->pos_ > kMaxBuffered) {
            t->body_.erase(0, t->pos_);
            t->pos_ = 0;
        }
        t->body_.append(data, len);
        t->slot_->unanswered = false;
        t->lastProgress_ = Clock::now();
        t->headersDone_ = true;
        return len;
    }

    static int onPrereq(void* self, char*, char*, int, int) {
        auto* t = static_cast<Transfer*>(self);
        if (t->slot_->unanswered) {
            t->slot_->resendRefused = true;
            return CURL_PREREQFUNC_ABORT;
        }
        t->slot_->unanswered = true;
        t->requestSent_ = true;
        t->requestSentAt_ = Clock::now();
        t->lastProgress_ = t->requestSentAt_;
        return CURL_PREREQFUNC_OK;
    }

    static int onProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
        auto* t = static_cast<Transfer*>(self);
        if (dlnow != t->dl_ || ulnow != t->ul_) {
            t->dl_ = dlnow;
            t->ul_ = ulnow;
            t->lastProgress_ = Clock::now();
        }
        return 0;
    }

    std::shared_ptr<Client::Pool> pool_;
    std::unique_ptr<Slot> slot_;
    Options opts_;
    Context ctx_;
    uint64_t watch_ = 0;
    bool watching_ = false;
    bool added_ = false;
    CurlHeaderList headers_;
    char errbuf_[CURL_ERROR_SIZE];
    std::string url_;

    Header headers_in_;
    int status_ = 0;
    std::string reason_;
    bool headersDone_ = false;
    bool requestSent_ = false;
    bool tcpConnected_ = false;
    Clock::time_point tcpConnectedAt_;
    uint64_t firstSocket_ = 0;
    Clock::time_point startedAt_;
    Clock::time_point requestSentAt_;
    Clock::time_point lastProgress_;
    curl_off_t dl_ = 0, ul_ = 0;

    std::string body_;
    size_t pos_ = 0;
    bool paused_ = false;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
    Error bodyErr_;
};

#undef SET_OPTION

class BodyReader : public io::ReadCloser {
public:
    explicit BodyReader(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
    io::IOResult Read(char* buf, size_t len) override {
        if (!t_) return {0, io::ErrClosed};
        return t_->read(buf, len);
    }
    Error Close() override {
        t_.reset();
        return Error();
    }

private:
    std::unique_ptr<Transfer> t_;
};

}  // namespace

Client::Client(Options options) : opts_(std::move(options)), pool_(std::make_shared<Pool>()) {
    globalInit();
    if (opts_.CAFile.empty()) {
        std::string f = envOr("SSL_CERT_FILE", X509_get_default_cert_file());
        if (exists(f)) opts_.CAFile = f;
    }
    if (opts_.CAPath.empty()) {
        const char* env = std::getenv("SSL_CERT_DIR");
        std::string d = env && *env ? env : X509_get_default_cert_dir();
        if (env && *env ? true : exists(d)) opts_.CAPath = d;
    }
}

Client::~Client() = default;

Result<std::unique_ptr<Response>> Client::Do(const Context& ctx, const Request& req) {
    std::string op = opName(req.Method);
    if (Error e = ctx.Err()) return MakeError<URLError>(op, req.URL, e);
    std::optional<ClientCertificate> cert;
    {
        MutexLock lk(&pool_->mu);
        cert = pool_->cert;
    }
    auto t = std::make_unique<Transfer>(pool_, pool_->take(), opts_, ctx);
    if (Error e = t->start(req, opts_.CAFile, opts_.CAPath, cert)) {
        return MakeError<URLError>(op, req.URL, e);
    }
    if (Error e = t->awaitHeaders()) return MakeError<URLError>(op, req.URL, e);
    auto resp = std::make_unique<Response>();
    t->fillResponse(*resp);
    resp->Body = std::make_unique<BodyReader>(std::move(t));
    return resp;
}

void Client::SetCertificate(const ClientCertificate& cert) {
    std::vector<std::unique_ptr<Slot>> old;
    MutexLock lk(&pool_->mu);
    pool_->cert = cert;
    pool_->generation++;
    old.swap(pool_->idle);
}

void Client::CloseIdleConnections() {
    std::vector<std::unique_ptr<Slot>> old;
    {
        MutexLock lk(&pool_->mu);
        old.swap(pool_->idle);
    }
}

}  // namespace platform::http

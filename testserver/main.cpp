// testserver: stand-ins on loopback for the services Kestrum talks to. Its
// roles so far: the Tidewell data server (data_server.cpp), the certificate
// service (cert_service.cpp, options there), the advisory service
// (advisory_service.h, --advisories SCRIPT) and the control routes tests use
// to read what arrived (control.cpp).
//
//   testserver [--listen ADDR] [--port N] [--prefix PATH]
//              [--tls-cert FILE --tls-key FILE [--client-ca FILE] [--tls-max 1.2|1.3]]
//              [--records N [--long-names N] | --data FILE] [--resources A,B] [--page-size N]
//              [--cache-bodies]
//              [--encoding auto|identity|gzip|zstd] [--server-version TEXT]
//              [--fault SPEC]... [certificate-service options]
//
// It prints the port it listens on as the first line of standard output
// and serves until it gets SIGTERM or SIGINT; then it stops serving and ends
// with status 0, so that a sanitizer build checks it for leaks on the way
// out. See faults.h for the fault language.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>
#include <openssl/ssl.h>

#include "advisory_service.h"
#include "cert_service.h"
#include "server_state.h"
#include "stall.h"

using namespace testserver;

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: testserver [--listen ADDR] [--port N] [--prefix PATH]\n"
                 "                  [--tls-cert FILE --tls-key FILE [--client-ca FILE] [--tls-max 1.2|1.3]]\n"
                 "                  [--records N [--long-names N] | --data FILE] [--resources A,B] [--page-size N] [--cache-bodies]\n"
                 "                  [--encoding auto|identity|gzip|zstd] [--server-version TEXT]\n"
                 "                  [--fault SPEC]... [--cert-ca-cert FILE --cert-ca-key FILE [--cert-path PATH]\n"
                 "                  [--cert-days N] [--cert-answer SPEC]...]\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen = "127.0.0.1", tlsCert, tlsKey, clientCA, tlsMax, dataFile, serverVersion, advisories,
        onlyResources;
    int port = 0, records = 20, longNames = -1;
    auto st = std::make_unique<ServerState>();
    std::vector<Fault> faults;
    std::vector<std::pair<std::string, std::string>> certOptions;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "testserver: %s needs a value\n", a.c_str());
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--listen") listen = next();
        else if (a == "--port") port = std::atoi(next().c_str());
        else if (a == "--prefix") st->prefix = next();
        else if (a == "--tls-cert") tlsCert = next();
        else if (a == "--tls-key") tlsKey = next();
        else if (a == "--client-ca") clientCA = next();
        else if (a == "--tls-max") tlsMax = next();
        else if (a == "--records") records = std::atoi(next().c_str());
        else if (a == "--long-names") longNames = std::atoi(next().c_str());
        else if (a == "--data") dataFile = next();
        else if (a == "--resources") onlyResources = next();
        else if (a == "--cache-bodies") st->cacheBodies = true;
        else if (a == "--page-size") st->pageSize = std::atoi(next().c_str());
        else if (a == "--encoding") st->encoding = next();
        else if (a == "--server-version") serverVersion = next();
        else if (a == "--advisories") advisories = next();
        else if (a == "--fault") {
            Fault f;
            std::string err;
            if (!ParseFault(next(), f, err)) {
                std::fprintf(stderr, "testserver: %s\n", err.c_str());
                return 2;
            }
            faults.push_back(std::move(f));
        } else if (IsCertServiceOption(a)) {
            certOptions.emplace_back(a, next());
        } else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "testserver: unknown option %s\n", a.c_str());
            usage();
            return 2;
        }
    }
    if (st->encoding != "auto" && st->encoding != "identity" && st->encoding != "gzip" && st->encoding != "zstd") {
        std::fprintf(stderr, "testserver: invalid --encoding %s\n", st->encoding.c_str());
        return 2;
    }
    if (!dataFile.empty()) {
        std::string err;
        if (!Load(dataFile, st->data, err)) {
            std::fprintf(stderr, "testserver: %s\n", err.c_str());
            return 2;
        }
    } else {
        st->data = Generate(records, onlyResources, longNames);
    }
    if (!serverVersion.empty()) st->data.serverVersion = serverVersion;
    if (!onlyResources.empty()) KeepResources(st->data, onlyResources);
    for (auto& f : faults) st->faults.Add(std::move(f));

    std::unique_ptr<httplib::Server> srv;
    if (!tlsCert.empty()) {
        auto s = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
            SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
            if (tlsMax == "1.2") SSL_CTX_set_max_proto_version(&ctx, TLS1_2_VERSION);
            if (SSL_CTX_use_certificate_chain_file(&ctx, tlsCert.c_str()) != 1) return false;
            if (SSL_CTX_use_PrivateKey_file(&ctx, tlsKey.c_str(), SSL_FILETYPE_PEM) != 1) return false;
            if (!clientCA.empty()) {
                // Only clients with a certificate of this CA get through.
                if (SSL_CTX_load_verify_locations(&ctx, clientCA.c_str(), nullptr) != 1) return false;
                SSL_CTX_set_client_CA_list(&ctx, SSL_load_client_CA_file(clientCA.c_str()));
                SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
            }
            return true;
        });
        if (!s->is_valid()) {
            std::fprintf(stderr, "testserver: cannot set up TLS from %s and %s\n", tlsCert.c_str(), tlsKey.c_str());
            return 2;
        }
        srv = std::move(s);
    } else {
        srv = std::make_unique<httplib::Server>();
    }
    std::signal(SIGPIPE, SIG_IGN);
    srv->set_keep_alive_timeout(30);
    // Answers go out at once, also on a reused connection.
    srv->set_tcp_nodelay(true);
    // cpp-httplib takes a raw new here: the server owns the queue and deletes it.
    srv->new_task_queue = [] { return new httplib::ThreadPool(16); };
    RegisterDataRoutes(*srv, *st);
    RegisterControlRoutes(*srv, *st);
    if (std::string err; !RegisterAdvisoryRoutes(*srv, *st, advisories, err)) {
        std::fprintf(stderr, "testserver: %s\n", err.c_str());
        return 2;
    }
    if (std::string err; !RegisterCertServiceRoutes(*srv, *st, certOptions, err)) {
        std::fprintf(stderr, "testserver: %s\n", err.c_str());
        return 2;
    }

    int bound = port == 0 ? srv->bind_to_any_port(listen) : (srv->bind_to_port(listen, port) ? port : -1);
    if (bound <= 0) {
        std::fprintf(stderr, "testserver: cannot listen on %s:%d\n", listen.c_str(), port);
        return 1;
    }
    // SIGTERM and SIGINT reach only the stopper thread (every thread started
    // from here on inherits the blocked mask), which ends the serving.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::atomic<bool> serving{true};
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        // A stop before the serving loop runs would be lost.
        while (serving && !srv->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        StopStalls();
        if (serving) srv->stop();
    });
    std::printf("%d\n", bound);
    std::fflush(stdout);
    bool served = srv->listen_after_bind();
    // Wakes the stopper when serving ended by itself.
    serving = false;
    kill(getpid(), SIGTERM);
    stopper.join();
    return served ? 0 : 1;
}

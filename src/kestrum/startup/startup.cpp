#include "kestrum/startup/startup.h"

#include <optional>
#include <string>

#include "kestrum/cert/cert.h"
#include "kestrum/cert/cert_resolver.h"
#include "kestrum/run/kestrum.h"
#include "kestrum/startup/advisories.h"
#include "kestrum/config/advisory.h"
#include "kestrum/config/certificate_identifier.h"
#include "kestrum/config/config_parser.h"
#include "kestrum/config/config_reader.h"
#include "kestrum/config/deployment.h"
#include "kestrum/startup/dns.h"
#include "kestrum/config/usage.h"
#include "kestrum/run/exit_status.h"
#include "kestrum/startup/failure.h"
#include "kestrum/startup/list_versions.h"
#include "kestrum/config/version.h"
#include "platform/http/http.h"
#include "platform/io.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/time.h"
#include "twc/twc.h"
#include "useragent/useragent.h"


namespace kestrum {

int runStartup(const std::vector<std::string>& argv) {
    const std::string program = argv.empty() ? std::string("kestrum") : argv.front();
    const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());

    // Command line and configuration store. A help request prints the usage
    // text on standard output and ends with 0.
    auto read = readConfiguration(args);
    if (!read.ok()) {
        if (platform::Is(read.error(), errHelpRequested)) {
            platform::io::Stdout().Write(cliUsage(program));
            return 0;
        }
        fail(1, "%s\n\n%s", read.error(), cliUsage(program));
    }
    const configuration& store = read->store;
    const std::string& command = read->command;  // "list-versions" or empty

    // The [kestrum] settings, listed before validation so that a
    // configuration that fails is still shown.
    logConfigFiltered(store, "kestrum.");

    // A TZ that names no zone (a rule such as "JST-9") leaves the machine's
    // zone at UTC: today's date, the log's times and "Local" wall-clock
    // values would all be UTC without a word.
    if (std::optional<std::string> tz = platform::Zone::UnknownLocalTZ()) {
        platform::log::Printf("Warning: TZ=%s names no known time zone; local time is UTC",
                              platform::ShowOutside(*tz));
    }

    // Validation: every problem at once, one per line.
    auto validated = loadConfig(store);
    if (!validated.ok()) fail(1, "%s", validated.error());
    const KestrumConfig& config = validated.value();

    // From here on the banner names the stage.
    currentStage = config.Stage;

    auto urls = loadDeploymentURLs(config);
    if (!urls.ok()) fail(1, "%s", urls.error());

    const std::string userAgent = useragent::NewUserAgent(Version, currentStage).String();
    const std::string& certificateResolve = urls->certResolve;

    // One proxy for every request when configured, else direct connections;
    // the environment's proxy variables are never consulted.
    std::optional<std::string> proxy;
    if (config.Proxy) proxy = config.Proxy->String();

    // The client version check; a check that cannot be completed is only
    // logged, an advisory at the stop level ends the start.
    startupAdvisories advisories = checkStartupAdvisories(command, certificateResolve, userAgent, proxy, config);
    if (advisories.Err) fail(1, "%s", advisories.Err);

    if (auto err = preflightDNS(urls->dataServer, proxy)) fail(1, "%s", err);

    // The data-server client; the schema version travels as it was written.
    std::unique_ptr<twc::Client> client = twc::Client::New(urls->dataServer, userAgent, proxy);
    client->SchemaVersion = store.Get("kestrum.schema-version", "");

    // The client certificate: re-fetched, enrolled or renewed as the store
    // needs. A stop has been explained in the log already: end at once.
    std::unique_ptr<CertificateResolver> resolver = NewCertificateResolver(certificateResolve, userAgent, proxy);
    certificateResult certificate = InitCerts(*resolver, config);
    if (certificate.stop) platform::log::FlushAndExit(1);
    client->WithCertificate(
        platform::http::ClientCertificate{certificate.certificate.certificateChainPEM,
                                          certificate.certificate.privateKeyPEM});
    // A certificate the server rejects goes, so that the next start fetches
    // a new one for the same key.
    const std::string commonName = certificateCommonName(config.CertConnector, config.CustomerCode, config.CertId);
    client->OnInvalidCertificate(removeRejectedCertificate{certificateStorePaths(".", commonName)});

    auto serverVersion = client->Version();
    if (!serverVersion.ok()) fail(1, "%s", serverVersion.error());
    platform::log::Printf("Connected to the Kestrum server (version %s)", serverVersion.value());

    platform::Error result;
    if (command == "list-versions") {
        SchemaVersionerFor<twc::Client> source(*client);
        result = NewListVersions(source, platform::io::Stdout())->Run();
    } else {
        // The advisories are absent when the version check could not be
        // completed; the acknowledgement message may be empty.
        result = NewKestrum(config, *client, resolver->AcknowledgementMessage(),
                            advisories.Advisories.value_or(std::vector<Advisory>()))
                     ->Run();
    }
    if (int status = exitCode(result)) fail(status, "%s", result);
    return 0;
}

}  // namespace kestrum

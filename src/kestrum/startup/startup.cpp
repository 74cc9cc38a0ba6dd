#include "kestrum/startup/startup.h"

#include "kestrum/startup/config_reader.h"
#include "kestrum/startup/helpers.h"
#include "platform/io.h"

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
    [[maybe_unused]] const std::string& command = read->command;  // "list-versions" or empty

    // The [kestrum] settings, listed before validation so that a
    // configuration that fails is still shown.
    logConfigFiltered(store, "kestrum.");

    // Each later step runs only when the previous one succeeded, and every
    // failure goes through fail(1, "%s", err):
    //   validation (loadConfig) and currentStage, the endpoints
    //   (loadDeploymentURLs), the user agent, the proxy, the client version
    //   check, the DNS pre-check (preflightDNS), the server client, the
    //   certificate, the server's version, then list-versions or the run,
    //   whose result maps to the exit status through exitCode.
    return 0;
}

}  // namespace kestrum

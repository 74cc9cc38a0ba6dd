#include "kestrum/run/log_output.h"

#include <cstdlib>
#include <cstring>

#include "platform/term/display.h"
#include "platform/time.h"

namespace kestrum {

namespace io = platform::io;

kestrumLogOutput::kestrumLogOutput(io::Writer& logfile, io::Writer& standardOutput)
    : logfile(logfile), stdout_(standardOutput) {}

kestrumLogOutput::~kestrumLogOutput() { disableWorkerStatus(); }

io::IOResult kestrumLogOutput::writeLogfile(std::string_view bytes) {
    std::lock_guard lock(fileMu);
    return logfile.Write(bytes);
}

io::IOResult kestrumLogOutput::Write(std::string_view bytes) {
    io::IOResult res = writeLogfile(bytes);
    if (res.err) return res;
    std::shared_ptr<liveWorkerStatus> area;
    {
        std::shared_lock lock(mu);
        area = live;
    }
    if (area) return area->Write(bytes);
    return stdout_.Write(bytes);
}

void kestrumLogOutput::logStartLine(std::string text) {
    bool shown;
    {
        std::shared_lock lock(mu);
        shown = live != nullptr;
    }
    if (!shown) {
        platform::log::Print(text);
        return;
    }
    std::string line = platform::log::Prefix(platform::Time::Now());
    line += text;
    if (line.back() != '\n') line += '\n';
    writeLogfile(line);
}

void kestrumLogOutput::enableWorkerStatus(workerStatus& workers, const spoolUsage& spool, liveRunProgress& progress) {
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0) return;
    if (!platform::term::IsTerminal(stdout_)) return;
    std::unique_lock lock(mu);
    if (!live) live = newLiveWorkerStatus(stdout_, workers, spool, progress);
}

void kestrumLogOutput::disableWorkerStatus() {
    std::shared_ptr<liveWorkerStatus> area;
    {
        std::unique_lock lock(mu);
        area = std::move(live);
        live.reset();
    }
    if (area) area->Close();
}

platform::Error kestrumLogOutput::Close() {
    disableWorkerStatus();
    return {};
}

void kestrumLogOutput::hideDownloadWorkerStatus() {
    std::shared_ptr<liveWorkerStatus> area;
    {
        std::shared_lock lock(mu);
        area = live;
    }
    if (area) area->hideDownloadWorkers();
}

}  // namespace kestrum

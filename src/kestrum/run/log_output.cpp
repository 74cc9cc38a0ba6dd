/*
 * Sends each log write first to the log file, under its own mutex, and then to the console. The
 * console is standard output, or the live status area while one is attached. The area is a
 * shared_ptr that is copied under the shared lock and used after the lock is released. That way,
 * disableWorkerStatus can detach and close it while a concurrent Write still finishes with its own
 * copy. Task-start lines go through the process-wide logger, either to the file-only writer or to
 * the normal output.
 */
#include "kestrum/run/log_output.h"

#include <cstdlib>
#include <cstring>

#include "platform/term/display.h"

namespace kestrum {

namespace io = platform::io;

kestrumLogOutput::kestrumLogOutput(io::Writer& logfile, io::Writer& standardOutput)
    : logfile(logfile), stdout_(standardOutput) {}

kestrumLogOutput::~kestrumLogOutput() { disableWorkerStatus(); }

io::IOResult kestrumLogOutput::writeLogfile(std::string_view bytes) {
    platform::MutexLock lock(&fileMu);
    return logfile.Write(bytes);
}

io::IOResult kestrumLogOutput::Write(std::string_view bytes) {
    io::IOResult res = writeLogfile(bytes);
    std::string_view shown = bytes;
    if (res.err) {
        // A line the file did not take whole stays off the console.
        size_t end = bytes.substr(0, res.n).rfind('\n');
        if (end == std::string_view::npos) return res;
        shown = bytes.substr(0, end + 1);
    }
    std::shared_ptr<liveWorkerStatus> area;
    {
        platform::ReaderMutexLock lock(&mu);
        area = live;
    }
    io::IOResult console = area ? area->Write(shown) : stdout_.Write(shown);
    // The file's error takes precedence over the console result, so a log-file failure is always
    // reported.
    return res.err ? res : console;
}

void kestrumLogOutput::logStartLine(std::string text) {
    bool shown;
    {
        platform::ReaderMutexLock lock(&mu);
        shown = live != nullptr;
    }
    if (shown) {
        platform::log::PrintTo(fileOnly, text);
    } else {
        platform::log::Print(text);
    }
}

void kestrumLogOutput::enableWorkerStatus(workerStatus& workers, const spoolUsage& spool, liveRunProgress& progress) {
    const char* term = std::getenv("TERM");
    // An unset TERM does not block the area; only the terminal check below can.
    if (term != nullptr && std::strcmp(term, "dumb") == 0) return;
    if (!platform::term::IsTerminal(stdout_)) return;
    platform::MutexLock lock(&mu);
    if (!live) live = newLiveWorkerStatus(stdout_, workers, spool, progress);
}

void kestrumLogOutput::disableWorkerStatus() {
    platform::log::Flush();
    std::shared_ptr<liveWorkerStatus> area;
    {
        platform::MutexLock lock(&mu);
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
        platform::ReaderMutexLock lock(&mu);
        area = live;
    }
    if (area) area->hideDownloadWorkers();
}

}  // namespace kestrum

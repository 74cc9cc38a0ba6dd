// The run's log output: every log line of the run goes to the log file first
// and then to the console, either standard output or, while the live status
// area is shown, through the area, which prints it above its lines.
//
// Install it behind the process-wide logger with platform::log::SetOutput;
// with batched delivery one Write carries many lines, each of which reaches
// the console only when the log file has taken it whole.
// Thread-safety: every member may be called from any thread. The lock that
// guards the area is held only to read or swap it, never while writing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kestrum/run/live_run_progress.h"
#include "kestrum/run/live_worker_status.h"
#include "kestrum/run/spool_usage.h"
#include "kestrum/run/worker_status.h"
#include "platform/io.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/text.h"

namespace kestrum {

class kestrumLogOutput : public platform::io::Writer, public platform::io::Closer {
public:
    // Both writers must outlive the output.
    kestrumLogOutput(platform::io::Writer& logfile, platform::io::Writer& standardOutput);
    ~kestrumLogOutput() override;

    // Log lines (one, or several as the batching logger hands them over):
    // to the log file, then to the console. When the log file refuses them,
    // only the lines it took whole reach the console and the error is
    // returned.
    platform::io::IOResult Write(std::string_view bytes) override;

    // Shows the live status area, unless TERM is "dumb" or standard output
    // is no terminal; a second call keeps the area already shown. The three
    // values must outlive the area (until disableWorkerStatus or Close).
    void enableWorkerStatus(workerStatus& workers, const spoolUsage& spool, liveRunProgress& progress);
    // Hands the logger's waiting lines over (so that lines logged while the
    // area was shown are printed above it), then detaches and closes the
    // area; a second call does nothing.
    void disableWorkerStatus();
    // The same as disableWorkerStatus.
    platform::Error Close() override;
    // Removes the download-worker lines of the area, when it is shown.
    void hideDownloadWorkerStatus();

    // A task-start line: while the area is shown to the log file only (with
    // the logger's date and time prefix), otherwise to the file and the
    // console; either way through the process-wide logger, in order with
    // the other lines.
    template <class... Args>
    void logStart(platform::FormatString<Args...> format, Args&&... args) {
        logStartLine(platform::Sprintf(format, std::forward<Args>(args)...));
    }

private:
    // The log file alone, as the logger's writer for task-start lines.
    class fileOnlyWriter : public platform::io::Writer {
    public:
        explicit fileOnlyWriter(kestrumLogOutput& out) : out_(out) {}
        platform::io::IOResult Write(std::string_view bytes) override { return out_.writeLogfile(bytes); }

    private:
        kestrumLogOutput& out_;
    };

    void logStartLine(std::string text);
    platform::io::IOResult writeLogfile(std::string_view bytes);

    fileOnlyWriter fileOnly{*this};
    // One writer of the log file at a time.
    platform::io::Writer& logfile GUARDED_BY(fileMu);
    platform::io::Writer& stdout_;
    platform::Mutex fileMu;
    platform::SharedMutex mu;
    std::shared_ptr<liveWorkerStatus> live GUARDED_BY(mu);
};

inline std::unique_ptr<kestrumLogOutput> newKestrumLogOutput(platform::io::Writer& logfile,
                                                             platform::io::Writer& standardOutput) {
    return std::make_unique<kestrumLogOutput>(logfile, standardOutput);
}

}  // namespace kestrum

/*
 * Defines the two sentinel errors and maps a run's error to a process status; the with-errors
 * sentinel is checked before the report-failed one, so an error that wraps both yields 2.
 */
#include "kestrum/run/exit_status.h"

namespace kestrum {

using platform::Error;

const Error errDownloadCompletedWithErrors = platform::New("download completed with errors");
const Error errDownloadSucceededReportFailed =
    platform::New("download completed successfully, but writing the report failed");

int exitCode(const Error& err) {
    if (!err) return 0;
    // platform::Is follows wrapping, so a sentinel wrapped through %w at any depth still matches.
    if (platform::Is(err, errDownloadCompletedWithErrors)) return 2;
    if (platform::Is(err, errDownloadSucceededReportFailed)) return 3;
    return 1;
}

}  // namespace kestrum

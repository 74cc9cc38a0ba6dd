// The exit status of a run: the run driver ends with one of two sentinel
// errors when the download itself did not fail outright, and start-up maps
// the outcome to the process's status.
#pragma once

#include "platform/errors.h"

namespace kestrum {

// The run's two outcomes that are not plain failures; matched through any
// wrapping by exitCode.
extern const platform::Error errDownloadCompletedWithErrors;    // exit status 2
extern const platform::Error errDownloadSucceededReportFailed;  // exit status 3

// 0 for no error, 2 for errDownloadCompletedWithErrors, 3 for
// errDownloadSucceededReportFailed, 1 for any other error.
int exitCode(const platform::Error& err);

}  // namespace kestrum

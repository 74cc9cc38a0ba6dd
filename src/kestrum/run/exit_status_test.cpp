/*
 * Checks exitCode against a table of errors: no error, a plain failure, each sentinel bare and
 * wrapped through %w, a join of both, and look-alikes that carry a sentinel's text but not the
 * sentinel itself.
 */
#include "kestrum/run/exit_status.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace kestrum {
namespace {

using platform::Errorf;

TEST(ExitStatus, MatchesTheOutcomeThroughWrapping) {
    EXPECT_EQ(errDownloadCompletedWithErrors.Message(), "download completed with errors");
    EXPECT_EQ(errDownloadSucceededReportFailed.Message(),
              "download completed successfully, but writing the report failed");
    // Joined with the report-failed sentinel first, so an expected 2 shows that exitCode's check
    // order decides, not the order of the join.
    platform::Error both = platform::Join({errDownloadSucceededReportFailed, errDownloadCompletedWithErrors});
    struct tc {
        platform::Error err;
        int want;
    };
    const tc cases[] = {
        {platform::Error(), 0},
        {platform::New("boom"), 1},
        {errDownloadCompletedWithErrors, 2},
        {Errorf("run: %w", Errorf("inner: %w", errDownloadCompletedWithErrors)), 2},
        {errDownloadSucceededReportFailed, 3},
        {Errorf("x: %w", errDownloadSucceededReportFailed), 3},
        // The errors check comes first.
        {both, 2},
        // Text alone does not match.
        {platform::New("download completed with errors"), 1},
        {Errorf("x: %s", errDownloadCompletedWithErrors), 1},
    };
    for (const tc& c : cases) {
        // Labels any failed expectation with the case's message, since the cases share one loop.
        SCOPED_TRACE(c.err.Message());
        EXPECT_EQ(exitCode(c.err), c.want);
    }
}

}  // namespace
}  // namespace kestrum

/*
 * Builds the live status area on a terminal display, top to bottom: a blank line, one line per
 * download worker, the spool line with its drawn bar and percentage label, one line per database
 * worker, and the run totals. Each line's text is a callback that the display calls on every
 * redraw, so the worker status, the spool and the totals are read long after construction. The
 * line IDs are kept so that Close can remove every line. The download-worker IDs are also kept
 * apart, so hideDownloadWorkers can remove just those lines, once.
 */
#include "kestrum/run/live_worker_status.h"

#include <algorithm>
#include <cmath>

#include "platform/text.h"
#include "strtext/strtext.h"

namespace kestrum {

namespace term = platform::term;

namespace {

constexpr int spoolBarWidth = 20;
constexpr std::chrono::milliseconds redrawPeriod{150};

}  // namespace

platform::Error usageBar::Fill(platform::io::Writer& w, const term::FillStats& st) const {
    // Without a usage callback the pair is (0, 0), and the zero threshold below then draws
    // nothing.
    auto [used, threshold] = usage ? usage() : std::pair<int64_t, int64_t>{0, 0};
    const int width = std::min(st.AvailableWidth, st.RequestedWidth);
    if (width <= 0 || threshold <= 0) return {};
    if (width < 3) return w.Write(std::string(static_cast<size_t>(width), '-')).err;
    const int inner = width - 2;
    // With width 20 the inner width is 18. At 512 MB used of a 1 GB threshold that gives 0.5 * 18
    // = 9 '=' and 9 '-'. Truncation leaves a partly filled cell dashed, and the clamp keeps usage
    // above the threshold inside the brackets.
    double f = std::trunc(static_cast<double>(used) / static_cast<double>(threshold) * inner);
    const int filled = static_cast<int>(std::clamp(f, 0.0, static_cast<double>(inner)));
    return w
        .Write(platform::Sprintf("[%s%s]", std::string(static_cast<size_t>(filled), '='),
                                 std::string(static_cast<size_t>(inner - filled), '-')))
        .err;
}

std::string spoolUsageLabel(const spoolUsage& spool) {
    auto [used, threshold] = spool.usage();
    int64_t percent = 0;
    // A threshold below 1 leaves the percent at 0 instead of dividing by zero. Usage above the
    // threshold gives more than 100.
    if (threshold >= 1) {
        percent = static_cast<int64_t>(std::trunc(static_cast<double>(used) / static_cast<double>(threshold) * 100));
    }
    return platform::Sprintf("%s / %s threshold (%d%%)", strtext::Bytes(used), strtext::Bytes(threshold), percent);
}

liveWorkerStatus::liveWorkerStatus(platform::io::Writer& output, workerStatus& workers, const spoolUsage& spool,
                                   liveRunProgress& runProgress)
    : progress(std::make_unique<term::Display>(output, term::Display::Options{redrawPeriod, {}})) {
    const int d = workers.downloadWorkers();
    const int w = workers.databaseWorkers();

    bars.push_back(progress->AddLine({term::Part::Fixed("")}));
    for (int n = 1; n <= d; ++n) {
        auto id = progress->AddLine({term::Part::Text([&workers, n] { return workers.downloadLabel(n); })});
        bars.push_back(id);
        downloadBars.push_back(id);
    }
    // The bar is copied into the Bar part's lambda, but its usage callback still refers to spool,
    // which must outlive the display.
    usageBar bar{[&spool] { return spool.usage(); }};
    bars.push_back(progress->AddLine({
        term::Part::Fixed("spool queue:"),
        term::Part::Bar(spoolBarWidth,
                        [bar](platform::io::Writer& out, const term::FillStats& st) { return bar.Fill(out, st); }),
        term::Part::Text([&spool] { return spoolUsageLabel(spool); }),
    }));
    for (int n = 1; n <= w; ++n) {
        bars.push_back(progress->AddLine({term::Part::Text([&workers, n] { return workers.databaseLabel(n); })}));
    }
    // The totals line is added last, so it stays the bottom line of the area.
    bars.push_back(progress->AddLine({term::Part::Text([&runProgress] { return runProgress.label(); })}));
}

liveWorkerStatus::~liveWorkerStatus() { Close(); }

platform::io::IOResult liveWorkerStatus::Write(std::string_view bytes) { return progress->Write(bytes); }

void liveWorkerStatus::hideDownloadWorkers() {
    platform::MutexLock lock(&mu);
    if (downloadsGone) return;
    downloadsGone = true;
    for (auto id : downloadBars) progress->RemoveLine(id);
}

void liveWorkerStatus::Close() {
    hideDownloadWorkers();
    for (auto id : bars) progress->RemoveLine(id);
    progress->Close();
}

}  // namespace kestrum

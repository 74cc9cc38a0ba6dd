// Compiled, not run, by the tests of platform (with either compiler): with
// no MISMATCH_* case defined, every format below matches its arguments and
// the file must compile without a word; each case adds one call whose format
// does not match, which must not compile.
#include <string>

#include "platform/log.h"
#include "platform/text.h"

namespace platform {

void matchingFormats(const std::string& name, int count, const Error& cause, const std::string& runtimeFormat) {
    std::string line = Sprintf("%s: %d%% done, %5.1f MB, %-4v|%q|%+.3e|%#x", name, count, 2.5, true, name, 1e3, 255);
    std::string plain = Sprintf("no verbs, only %% signs: 100%%");
    Error err = Errorf("open %s: %w", name, cause);
    log::Printf("%s (%s)", line, err);
    // A format known only at run time goes through the explicit entries.
    std::string dynamic = SprintfArgs(runtimeFormat, {name, count});
    Error dynamicErr = ErrorfArgs(runtimeFormat, {name, count});
    log::Print(plain + dynamic + dynamicErr.Message());
}

#ifdef MISMATCH_MISSING_ARGUMENT
std::string missingArgument(const std::string& name) { return Sprintf("%s has %d rows", name); }
#endif
#ifdef MISMATCH_SURPLUS_ARGUMENT
std::string surplusArgument(const std::string& name) { return Sprintf("table %s", name, 3); }
#endif
#ifdef MISMATCH_PERCENT_TAKES_NO_ARGUMENT
std::string percentTakesNone(int done) { return Sprintf("%d%%", done, "%"); }
#endif
#ifdef MISMATCH_ERRORF
Error errorfMissingCause(const std::string& name) { return Errorf("read %s: %w", name); }
#endif
#ifdef MISMATCH_LOG_PRINTF
void logPrintfSurplus(const std::string& name) { log::Printf("done", name); }
#endif
#ifdef MISMATCH_ENDS_INSIDE_VERB
std::string endsInsideVerb(int done) { return Sprintf("%d%", done); }
#endif
#ifdef MISMATCH_RUNTIME_FORMAT
std::string runtimeFormat(const std::string& format, const std::string& name) { return Sprintf(format, name); }
#endif

}  // namespace platform

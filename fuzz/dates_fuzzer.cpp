// Date settings: the plain forms, RFC 3339 and date expressions, against a
// fixed current time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "kestrum/config/config_parser.h"
#include "kestrum/config/dates.h"

// The same text goes to each parser in turn; a result is formatted only when its parse succeeds,
// so formatting runs only on dates that the parsers accepted.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Expressions relative to today resolve against this one clock, so an input that fails once
    // fails the same way on every rerun.
    const platform::Time& now = fuzz::fixedNow();

    auto date = kestrum::parseDateAt(text, now);
    if (date.ok()) (void)date.value().FormatDateTime();
    auto expression = kestrum::parseDateExpression(text, now);
    // An expression's result goes through startOfDay before formatting, which exercises that
    // conversion too.
    if (expression.ok()) (void)kestrum::startOfDay(expression.value()).FormatDateTime();
    auto rfc = kestrum::parseRFC3339(text);
    if (rfc.ok()) (void)rfc.value().FormatDateTime();
    (void)kestrum::parseOptionalDateAt(text, now);
    return 0;
}

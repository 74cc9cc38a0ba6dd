/*
 * Formats the MySQL and ODBC driver errors for a line. The SQLSTATE goes through ShowOutside, and
 * each ODBC diagnostic's message is put in its shown form once, when the error is built.
 */
#include "platform/sql/driver_errors.h"

namespace platform::sql {

std::string MySQLError::Message() const {
    // With no SQLSTATE the parentheses are left out, e.g. "Error 1045: Access denied".
    if (state_.empty()) return Sprintf("Error %d: %s", number_, message_);
    return Sprintf("Error %d (%s): %s", number_, ShowOutside(state_), message_);
}

ODBCError::ODBCError(std::string api, std::vector<Diagnostic> diagnostics) : api_(std::move(api)) {
    records_.reserve(diagnostics.size());
    for (Diagnostic& d : diagnostics) {
        // Each message becomes its shown form here, so Message only joins text that is already
        // safe to print.
        records_.push_back({std::move(d.state), d.native, ShowOutsideProse(d.messageStart, d.messageLength)});
    }
}

std::string ODBCError::Message() const {
    // A failed call without records still gives one line naming the call.
    if (records_.empty()) return api_ + ": failed without diagnostics";
    std::string out;
    for (size_t i = 0; i < records_.size(); ++i) {
        // Records after the first follow "; ", which keeps several records on one line.
        if (i) out += "; ";
        out += api_ + ": {" + ShowOutside(records_[i].state) + "} " + records_[i].message;
    }
    return out;
}

}  // namespace platform::sql

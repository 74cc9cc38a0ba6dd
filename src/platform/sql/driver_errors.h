// The errors of the three drivers: the driver's codes as it gave them, and
// its message in the form for a line.
//
// A driver's message echoes the names and values that it was given (a table
// name, a column name, a duplicate key), and those came from a server or
// from the database's catalogue: it is outside text. Each error keeps only
// ShowOutsideProse of it, one line without control or format characters,
// whole up to kOutsideProseBytes and cut beyond, so that no message of the
// SQL layer can drive the terminal, start a line of its own or grow a line
// with its size, whatever road it takes, while a real message keeps what it
// says at its end. The codes stay exact: the drivers decide on them (a lost
// connection, a deadlock victim) and callers may too.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"

namespace platform::sql {

// An SQLite result code and the library's message.
class SQLiteError : public ErrorData {
public:
    SQLiteError(int code, std::string_view message) : code_(code), message_(ShowOutsideProse(message)) {}
    std::string Message() const override { return message_; }
    // The primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...).
    int Code() const { return code_; }

private:
    int code_;
    std::string message_;
};

// "Error %d (%s): %s": the MySQL error number, its SQLSTATE (left out when
// empty) and the message.
class MySQLError : public ErrorData {
public:
    MySQLError(unsigned number, std::string state, std::string_view message)
        : number_(number), state_(std::move(state)), message_(ShowOutsideProse(message)) {}
    std::string Message() const override;
    unsigned Number() const { return number_; }
    // The SQLSTATE as the server sent it.
    const std::string& State() const { return state_; }

private:
    unsigned number_;
    std::string state_;
    std::string message_;
};

// The diagnostic records of a failed ODBC call: "<call>: {<state>} <message>"
// per record, joined by "; " so that the error stays one line.
class ODBCError : public ErrorData {
public:
    struct Record {
        // The SQLSTATE as the driver gave it.
        std::string state;
        int native = 0;
        // The shown form (ShowOutsideProse) of the record's message.
        std::string message;
    };
    // A record as read from the driver: the start of its message that was
    // read, and what is known of the whole message's length.
    struct Diagnostic {
        std::string state;
        int native = 0;
        std::string messageStart;
        TextLength messageLength;
    };
    // The messages are kept in their shown form: whole, or their start
    // followed by the whole length ("... (N bytes)", "... (at least N
    // bytes)").
    ODBCError(std::string api, std::vector<Diagnostic> diagnostics);
    std::string Message() const override;
    const std::vector<Record>& Records() const { return records_; }

private:
    std::string api_;
    std::vector<Record> records_;
};

}  // namespace platform::sql

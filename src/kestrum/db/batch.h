// The batch writer: the rows of one resource, written inside one transaction
// that the caller has begun, as multi-row statements of up to `limit` rows.
// A batch that fails is written again row by row in the same transaction, so
// only the failing rows are lost, each reported as a rowInsertError. Also
// every statement text that writes rows.
//
// Ownership and threads: a writer, its transaction and its prepared
// statement belong to one thread. The caller creates the writer right after
// Begin, adds every record of the transaction, calls Flush, commits or rolls
// back tx itself and then drops the writer (never reusing it in another
// transaction). The statement builders are pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/db/db.h"
#include "platform/errors.h"
#include "platform/sql/sql.h"
#include "platform/value.h"
#include "twc/types.h"

namespace kestrum::db {

// One record's values in field order.
using Row = std::vector<platform::Value>;

// What Add and Flush report: rows written, the errors of rows that could not
// be written, and the one fatal error (the single-row statement could not be
// prepared; the caller then rolls the transaction back).
struct BatchResult {
    int64_t rows = 0;
    std::vector<platform::Error> rowErrors;
    platform::Error err;
};

// Builds the statement text and arguments of one batch.
class sqlBatchBuilder {
public:
    // A batch statement. The text depends only on the row count, so a
    // builder keeps it while batches of that count follow one another (every
    // full batch of a writer) and does not build it again.
    struct Statement {
        std::string text;
        int64_t textRows = -1;  // the row count the text was built for
        std::vector<platform::Value> args;
    };
    virtual ~sqlBatchBuilder() = default;
    // Fills st for the rows. A builder may move the values out of the rows
    // into st.args, so that they are not copied; giveBack returns them once
    // the statement has run (for the rows to be written again one by one
    // after a failure, or for their storage to serve the next records).
    virtual platform::Error SQL(const Database& db, const twc::Resource& resource, std::vector<Row>& rows,
                                Statement& st) const = 0;
    virtual void giveBack(std::vector<Row>& rows, Statement& st) const = 0;
};

// MySQL and SQLite: every value is its own parameter.
class parameterBatchBuilder : public sqlBatchBuilder {
public:
    explicit parameterBatchBuilder(bool upsert) : upsert(upsert) {}
    platform::Error SQL(const Database& db, const twc::Resource& resource, std::vector<Row>& rows,
                        Statement& st) const override;
    void giveBack(std::vector<Row>& rows, Statement& st) const override;
    bool upsert;
};

// SQL Server: the whole batch is one JSON text parameter.
class mssqlJSONBatchBuilder : public sqlBatchBuilder {
public:
    explicit mssqlJSONBatchBuilder(bool upsert) : upsert(upsert) {}
    platform::Error SQL(const Database& db, const twc::Resource& resource, std::vector<Row>& rows,
                        Statement& st) const override;
    void giveBack(std::vector<Row>&, Statement&) const override {}
    bool upsert;
};

std::unique_ptr<sqlBatchBuilder> newSQLBatchBuilder(const Database& db, bool upsert);

// The error of one row written on its own.
class rowInsertError : public platform::ErrorData {
public:
    rowInsertError(twc::Resource resource, Row row, platform::Error err)
        : resource(std::move(resource)), row(std::move(row)), err(std::move(err)) {}
    std::string Message() const override;
    std::vector<platform::Error> Unwrap() const override { return {err}; }

    twc::Resource resource;
    Row row;
    platform::Error err;
};

class sqlBatchWriter {
public:
    sqlBatchWriter(Database& db, platform::sql::Tx& tx, int64_t limit, bool upsert, twc::Resource resource);

    // Queues a row; flushes when the queue reaches `limit` rows.
    BatchResult Add(Row row);
    // Writes the queued rows and empties the queue.
    BatchResult Flush();
    // A row of a flushed batch, still holding the values it was written
    // with (or a new empty one), for the caller to write the next record's
    // values over in place, so that their storage serves again.
    Row takeSpareRow();

    struct countResult {
        int64_t rows = 0;
        platform::Error err;
    };
    // One multi-row statement; the rows keep their values.
    countResult execBatch(std::vector<Row>& rows);
    // The rows one by one.
    BatchResult execRows(const std::vector<Row>& rows);

    Database* db;
    platform::sql::Tx* tx;
    twc::Resource resource;
    int64_t limit;
    std::vector<Row> rows;
    std::unique_ptr<sqlBatchBuilder> batch;
    // The statement of the last batch, kept for its text and storage.
    sqlBatchBuilder::Statement built;
    // Rows of flushed batches, at most `limit`.
    std::vector<Row> spareRows;
    bool upsert;
    std::optional<platform::sql::Stmt> stmt;
    std::chrono::nanoseconds sqlDuration{0};
    int64_t statements = 0;
};

std::unique_ptr<sqlBatchWriter> newSQLBatchWriter(Database& db, platform::sql::Tx& tx, int64_t configuredRows,
                                                  bool upsert, const twc::Resource& resource);

// Rows per multi-row statement for the dialect and the resource.
int64_t maxInsertBatchRows(const Database& db, int64_t configuredRows, const twc::Resource& resource);

// Statement texts.
std::string insertSQL(const Database& db, bool upsert, const twc::Resource& resource);
std::string insertBatchSQL(const Database& db, int64_t rowCount, bool upsert, const twc::Resource& resource);
std::string upsertClause(const Database& db, const twc::Resource& resource);
std::string upsertMSSQLRowSQL(const Database& db, const twc::Resource& resource);
std::string insertMSSQLJSONBatchSQL(const Database& db, bool upsert, const twc::Resource& resource);
std::string upsertMSSQLJSONBatchSQL(const Database& db, const std::string& columns, const std::string& withItems,
                                    const twc::Resource& resource);

// The SQL Server batch payload: one compact JSON array of rows.
platform::Result<std::string> mssqlJSONBatchPayload(const std::vector<Row>& rows, const twc::Resource& resource);
// A value as it goes into the payload.
platform::Value mssqlJSONValue(const std::string& fieldName, const std::string& fieldType,
                               const platform::Value& value);

}  // namespace kestrum::db

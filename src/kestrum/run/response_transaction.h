// The open transaction of one response's insert and the batch writer that
// writes into it, owned together so that every way out of an insert ends
// the transaction: a commit, a rollback asked for, or a rollback when the
// owner goes out of scope without either. After a failed commit nothing is
// rolled back: the commit has ended the transaction.
//
// One thread: the database worker of the insert. The database must outlive
// the owner.
#pragma once

#include <cstdint>
#include <memory>

#include "kestrum/db/batch.h"
#include "kestrum/db/db.h"
#include "platform/errors.h"
#include "platform/sql/sql.h"
#include "twc/types.h"

namespace kestrum {

class responseTransaction {
public:
    responseTransaction(std::unique_ptr<platform::sql::Tx> tx, std::unique_ptr<db::sqlBatchWriter> writer);
    responseTransaction(const responseTransaction&) = delete;
    responseTransaction& operator=(const responseTransaction&) = delete;
    // Rolls back unless the transaction has ended.
    ~responseTransaction();

    db::sqlBatchWriter& writer() { return *batchWriter; }
    // Each ends the transaction, whatever its result; call at most one.
    platform::Error commit();
    platform::Error rollback();

    // Records added in this transaction, rows the writer reported inserted
    // in it, and the decoded bytes of the records added.
    int64_t txRecords = 0;
    int64_t txInserted = 0;
    int64_t decodedBytes = 0;

private:
    // Declared first, so that the writer, whose statements are prepared on
    // the transaction, goes before it.
    std::unique_ptr<platform::sql::Tx> tx;
    std::unique_ptr<db::sqlBatchWriter> batchWriter;
    bool ended = false;
};

// Begins a transaction on the database and a batch writer on it for the
// resource's rows, batchRows rows per statement at most; or Begin's error.
platform::Result<std::unique_ptr<responseTransaction>> beginResponseTransaction(db::Database& database,
                                                                                int64_t batchRows, bool upsert,
                                                                                const twc::Resource& resource);

}  // namespace kestrum

#include "kestrum/run/response_transaction.h"

namespace kestrum {

responseTransaction::responseTransaction(std::unique_ptr<platform::sql::Tx> tx,
                                         std::unique_ptr<db::sqlBatchWriter> writer)
    : tx(std::move(tx)), batchWriter(std::move(writer)) {}

responseTransaction::~responseTransaction() {
    if (ended) return;
    // Only an insert that left by an unforeseen road gets here; there is no
    // one to tell, and the access layer drops a connection whose rollback
    // failed, so the failure stays harmless.
    platform::IgnoreError(rollback());
}

platform::Error responseTransaction::commit() {
    ended = true;
    return tx->Commit();
}

platform::Error responseTransaction::rollback() {
    ended = true;
    return tx->Rollback();
}

platform::Result<std::unique_ptr<responseTransaction>> beginResponseTransaction(db::Database& database,
                                                                                int64_t batchRows, bool upsert,
                                                                                const twc::Resource& resource) {
    auto begun = database.Begin();
    if (!begun.ok()) return begun.error();
    std::unique_ptr<platform::sql::Tx> tx = std::move(begun.value());
    std::unique_ptr<db::sqlBatchWriter> writer = db::newSQLBatchWriter(database, *tx, batchRows, upsert, resource);
    return std::make_unique<responseTransaction>(std::move(tx), std::move(writer));
}

}  // namespace kestrum

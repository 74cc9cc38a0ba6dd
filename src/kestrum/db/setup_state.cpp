/*
 * Gives each configured table its own once-guarded state, so the first prepare call for a table
 * runs the plan's set-up and every concurrent or later call returns the same stored outcome. The
 * first failure across all tables is also kept under a lock for err().
 */
#include "kestrum/db/setup_state.h"

#include "platform/text.h"

namespace kestrum::db {

databaseSetupState::databaseSetupState(std::shared_ptr<Database> db, ResourceConfigs configs) {
    // The states are built before configs is moved into the plan. Lookup is by exact table name,
    // so "Accounts" finds no entry for "accounts".
    for (const auto& entry : configs) resources.emplace(entry.first, std::make_unique<resourceSetupState>());
    plan = newDatabaseSetupPlan(std::move(db), std::move(configs));
}

platform::Result<bool> databaseSetupState::prepare(const twc::Resource& resource) {
    auto it = resources.find(resource.Table.Raw());
    if (it == resources.end()) {
        return platform::Errorf("database setup state missing resource %q", resource.Table);
    }
    resourceSetupState& state = *it->second;
    state.once.Do([&] {
        platform::Result<TableAction> action = plan->prepare(resource);
        if (action.ok()) {
            state.upsert = action.value() == actionRetainedUpserted;
            return;
        }
        state.err = action.error();
        // Only the first failing table's error is kept; later failures leave firstErr unchanged.
        platform::MutexLock lock(&mu);
        if (!firstErr) firstErr = state.err;
    });
    // Calls arriving after the once has run skip the plan entirely and read the stored result.
    if (state.err) return state.err;
    return state.upsert;
}

platform::Error databaseSetupState::err() {
    platform::MutexLock lock(&mu);
    return firstErr;
}

std::unique_ptr<databaseSetupState> newDatabaseSetupState(std::shared_ptr<Database> db, ResourceConfigs configs) {
    return std::make_unique<databaseSetupState>(std::move(db), std::move(configs));
}

}  // namespace kestrum::db

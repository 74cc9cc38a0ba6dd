// Table set-up: once per run, before the first record of a resource is
// written, its table is created, dropped and created again, kept for upserts
// or kept and emptied. Beside the run, the tables of unselected resources
// can be dropped.
//
// An existing table belongs to a resource when the database itself takes
// the two names as one (the dialect's TableNameRule); so do two resources
// of one schema, and then only the first of them gets the table.
//
// Thread-safety: one databaseSetupPlan is shared by every thread that sets
// up tables; its single table listing is guarded by a once-guard and only
// read afterwards, and the tables the run's resources have taken are kept
// under a lock. The caller makes sure each table is prepared once: in a
// run that caller is databaseSetupState (setup_state.h).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrum/db/db.h"
#include "kestrum/config/resource_config.h"
#include "platform/errors.h"
#include "platform/mutex.h"
#include "platform/outside_text.h"
#include "twc/types.h"

namespace kestrum::db {

// The set-up decision for one table.
using TableAction = std::string;
inline const TableAction actionCreated = "created";
inline const TableAction actionRecreated = "recreated";
inline const TableAction actionRetainedUpserted = "retained/upserted";
inline const TableAction actionRetainedRefreshed = "retained/refreshed";

class databaseSetupPlan {
public:
    databaseSetupPlan(std::shared_ptr<Database> db, ResourceConfigs configs)
        : db(std::move(db)), configs(std::move(configs)) {}

    // Sets up the table of one resource and returns the decision. A
    // resource whose table another resource of the run has taken already
    // fails, and nothing is done to the table.
    platform::Result<TableAction> prepare(const twc::Resource& resource);
    // Lists the existing tables, and reads how the database tells table
    // names apart, once per plan.
    void loadExistingTables();

    std::shared_ptr<Database> db;
    ResourceConfigs configs;
    std::once_flag loadOnce;
    platform::Error loadErr;
    NameRule tableNames = NameRule::Exact;
    // Table name under the database's rule (nameKey of tableNames) to the
    // name as the database listed it.
    std::map<std::string, platform::OutsideText> existing;

private:
    // Takes the table of a resource for it; the error names the resource
    // that took it before.
    platform::Error claim(const twc::Resource& resource);

    platform::Mutex claimMu;
    // Table name under the database's rule to the resource that took it.
    std::map<std::string, std::string> claimed GUARDED_BY(claimMu);
};

std::unique_ptr<databaseSetupPlan> newDatabaseSetupPlan(std::shared_ptr<Database> db, ResourceConfigs configs);

// Runs createTableSQL on the pool.
platform::Error createResourceTable(Database& db, const twc::Resource& resource);
// "CREATE TABLE <table>(<column> <type>, ..., PRIMARY KEY (<keys>))"
std::string createTableSQL(const Database& db, const twc::Resource& resource);
// The columns a table made by createTableSQL has, as TableSchema reports them.
std::vector<TableColumn> expectedTableSchema(const Database& db, const twc::Resource& resource);
// Same length and, position by position, names equal under the database's
// rule for column names, normalised types equal and key positions equal.
bool tableSchemasEqual(const Database& db, const std::vector<TableColumn>& existing,
                       const std::vector<TableColumn>& expected);
// Drops every listed table that belongs to no selected resource, in byte
// order of the listed names; returns how many were dropped.
platform::Result<int> dropUnselectedTables(Database& db, const std::vector<twc::Resource>& selected);

}  // namespace kestrum::db

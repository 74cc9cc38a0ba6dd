// The table set-up of one run, once per table: the first database worker
// that meets a table sets it up (databaseSetupPlan::prepare), workers that
// meet it meanwhile wait for that, and every worker of the table learns the
// same outcome: whether the table's rows are written as upserts, or the
// table's set-up error.
//
//   auto setup = newDatabaseSetupState(db, configs);   // before the workers start
//   platform::Result<bool> upsert = setup->prepare(resource);   // any thread
//   platform::Error first = setup->err();              // after the workers end
//
// Thread-safety: safe for concurrent use. The set of tables is fixed at
// construction, so that it is only read while workers run; each table has
// its own once-guard, and a lock guards the first error.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "kestrum/config/resource_config.h"
#include "kestrum/db/db.h"
#include "kestrum/db/setup.h"
#include "platform/errors.h"
#include "platform/mutex.h"
#include "platform/sync.h"
#include "twc/types.h"

namespace kestrum::db {

class databaseSetupState {
public:
    // One table per entry of configs: the tables of the run's selected
    // resources, with the settings their set-up reads.
    databaseSetupState(std::shared_ptr<Database> db, ResourceConfigs configs);

    // Sets the resource's table up on the first call for that table; the
    // calls that come while it runs wait for it. Every call gives the
    // table's outcome: true when its rows are written as upserts (the
    // decision was "retained/upserted"), false for plain inserts, or the
    // table's set-up error. A table that configs does not name gives
    // "database setup state missing resource %q".
    platform::Result<bool> prepare(const twc::Resource& resource);

    // The first table set-up error of the run, or none.
    platform::Error err();

private:
    struct resourceSetupState {
        platform::Once once;
        // Written under once, read only after it.
        platform::Error err;
        bool upsert = false;
    };

    std::unique_ptr<databaseSetupPlan> plan;
    // By table name; never changed after construction.
    std::map<std::string, std::unique_ptr<resourceSetupState>> resources;
    platform::Mutex mu;
    platform::Error firstErr GUARDED_BY(mu);
};

std::unique_ptr<databaseSetupState> newDatabaseSetupState(std::shared_ptr<Database> db, ResourceConfigs configs);

}  // namespace kestrum::db

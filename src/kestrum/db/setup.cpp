#include "kestrum/db/setup.h"

#include <algorithm>
#include <set>

#include "platform/log.h"
#include "platform/text.h"

namespace kestrum::db {

using platform::Error;
using platform::Result;

std::unique_ptr<databaseSetupPlan> newDatabaseSetupPlan(std::shared_ptr<Database> db, ResourceConfigs configs) {
    return std::make_unique<databaseSetupPlan>(std::move(db), std::move(configs));
}

void databaseSetupPlan::loadExistingTables() {
    std::call_once(loadOnce, [this] {
        auto rule = db->TableNameRule();
        if (!rule.ok()) {
            loadErr = rule.error();
            return;
        }
        tableNames = rule.value();
        auto tables = db->Tables();
        if (!tables.ok()) {
            loadErr = tables.error();
            return;
        }
        for (const auto& name : tables.value()) existing[nameKey(tableNames, name.Raw())] = name;
    });
}

Error databaseSetupPlan::claim(const twc::Resource& resource) {
    platform::MutexLock lock(&claimMu);
    auto [taken, fresh] = claimed.try_emplace(nameKey(tableNames, resource.Table.Raw()), resource.Table.Raw());
    if (fresh || taken->second == resource.Table.Raw()) return Error();
    return platform::Errorf("resource %s names the same table as resource %s in this database", resource.Table,
                            platform::OutsideText(taken->second));
}

Result<TableAction> databaseSetupPlan::prepare(const twc::Resource& resource) {
    loadExistingTables();
    if (loadErr) return loadErr;
    if (Error err = claim(resource)) return err;
    bool keep = false;
    if (auto it = configs.find(resource.Table.Raw()); it != configs.end()) keep = it->second.KeepExistingRecords;

    auto found = existing.find(nameKey(tableNames, resource.Table.Raw()));
    if (found == existing.end()) {
        platform::log::Printf("[%s] Creating table %s", resource.Table, resource.Table);
        if (Error err = createResourceTable(*db, resource)) return err;
        return actionCreated;
    }
    // The catalogue's spelling: its bytes address the table, its harmless
    // form goes into lines.
    const platform::OutsideText& listed = found->second;
    if (keep) {
        auto schema = db->TableSchema(listed);
        if (!schema.ok()) return platform::Errorf("inspect table %s: %w", listed, schema.error());
        if (tableSchemasEqual(*db, schema.value().Columns, expectedTableSchema(*db, resource))) {
            if (!resource.KeyFields.empty()) {
                platform::log::Printf("[%s] Retaining table %s and upserting records", resource.Table, listed);
                return actionRetainedUpserted;
            }
            platform::log::Printf("[%s] Retaining schema and clearing rows in keyless table %s", resource.Table,
                                  listed);
            auto r = db->Exec("DELETE FROM " + db->EscapeName(listed.Raw()));
            if (!r.ok()) return r.error();
            return actionRetainedRefreshed;
        }
        platform::log::Printf(
            "[%s] WARNING: Recreating table %s because its columns or primary key do not match the schema; "
            "existing records are removed",
            resource.Table, listed);
    }
    auto r = db->Exec("DROP TABLE " + db->EscapeName(listed.Raw()));
    if (!r.ok()) return r.error();
    if (Error err = createResourceTable(*db, resource)) return err;
    return actionRecreated;
}

Error createResourceTable(Database& db, const twc::Resource& resource) {
    auto r = db.Exec(createTableSQL(db, resource));
    return r.error();
}

std::string createTableSQL(const Database& db, const twc::Resource& resource) {
    std::vector<std::string> defs;
    std::vector<std::string> keys;
    for (const auto& f : resource.Fields) {
        const bool key = resource.IsKeyField(f.Name.Raw());
        std::string def = platform::Sprintf("%s %s", db.EscapeName(f.Name.Raw()), db.TypeFor(f));
        // SQLite lets a key column hold NULL, and NULLs never conflict: an
        // upsert would add such a row again on every run. The other
        // databases refuse NULL in a key column by themselves.
        if (key && db.Kind() == DialectKind::SQLite3) def += " NOT NULL";
        defs.push_back(std::move(def));
        if (key) keys.push_back(db.EscapeName(f.Name.Raw()));
    }
    if (!keys.empty()) {
        std::string joined;
        for (size_t i = 0; i < keys.size(); ++i) joined += (i ? "," : "") + keys[i];
        defs.push_back(platform::Sprintf("PRIMARY KEY (%s)", joined));
    }
    std::string out = "CREATE TABLE " + db.EscapeName(resource.Table.Raw()) + "(";
    for (size_t i = 0; i < defs.size(); ++i) out += (i ? ", " : "") + defs[i];
    return out + ")";
}

std::vector<TableColumn> expectedTableSchema(const Database& db, const twc::Resource& resource) {
    std::vector<TableColumn> cols;
    int key = 0;
    for (const auto& f : resource.Fields) {
        int pos = resource.IsKeyField(f.Name.Raw()) ? ++key : 0;
        cols.push_back({f.Name, normalizeSQLType(db.Kind(), db.TypeFor(f)), pos});
    }
    return cols;
}

bool tableSchemasEqual(const Database& db, const std::vector<TableColumn>& existing,
                       const std::vector<TableColumn>& expected) {
    if (existing.size() != expected.size()) return false;
    for (size_t i = 0; i < existing.size(); ++i) {
        const auto& a = existing[i];
        const auto& b = expected[i];
        if (nameKey(db.ColumnNameRule(), a.Name.Raw()) != nameKey(db.ColumnNameRule(), b.Name.Raw())) return false;
        if (normalizeSQLType(db.Kind(), a.Type) != normalizeSQLType(db.Kind(), b.Type)) return false;
        if (a.PrimaryKeyPosition != b.PrimaryKeyPosition) return false;
    }
    return true;
}

namespace {

// The most tables the SQLite drop removes in one transaction. A commit per
// table would wait for the disk once per table (some 20 ms each), and
// thousands of them would keep the run waiting for the drop long after its
// own rows are in; in short groups the drop still lets the file's lock go
// often, and at once when the run's connection waits for it.
constexpr size_t sqliteDropGroupTables = 100;

void logDropping(const platform::OutsideText& name) {
    platform::log::Printf("Dropping table %s because it is not selected for this download", name);
}

// Each table by a statement of its own.
Error dropEach(Database& db, const std::vector<platform::OutsideText>& names) {
    for (const auto& name : names) {
        logDropping(name);
        auto r = db.Exec("DROP TABLE " + db.EscapeName(name.Raw()));
        if (!r.ok()) return platform::Errorf("drop table %s: %w", name, r.error());
    }
    return Error();
}

// SQLite: in short transactions, each ended early when another connection
// of the process waits for the file. A group's tables are gone only once it
// commits, so they are logged then: a failed COMMIT leaves them all, and the
// log names none of them.
Error dropInGroups(Database& db, const std::vector<platform::OutsideText>& names) {
    size_t next = 0;
    while (next < names.size()) {
        const size_t first = next;
        auto begun = db.Begin();
        if (!begun.ok()) return platform::Errorf("drop table %s: %w", names[first], begun.error());
        std::unique_ptr<platform::sql::Tx> tx = std::move(begun).value();
        Error dropErr;
        for (size_t inGroup = 1;; ++inGroup) {
            const platform::OutsideText& name = names[next];
            auto r = tx->Exec("DROP TABLE " + db.EscapeName(name.Raw()));
            if (!r.ok()) {
                dropErr = platform::Errorf("drop table %s: %w", name, r.error());
                break;
            }
            ++next;
            if (next == names.size() || inGroup == sqliteDropGroupTables || tx->OthersWaiting()) break;
        }
        Error commitErr = tx->Commit();
        if (!commitErr) {
            for (size_t i = first; i < next; ++i) logDropping(names[i]);
        }
        // The failed DROP is the answer; the tables before it in its group
        // are logged above when their COMMIT kept them dropped.
        if (dropErr) return dropErr;
        if (commitErr) return platform::Errorf("drop table %s: %w", names[first], commitErr);
    }
    return Error();
}

}  // namespace

Result<int> dropUnselectedTables(Database& db, const std::vector<twc::Resource>& selected) {
    auto rule = db.TableNameRule();
    if (!rule.ok()) return rule.error();
    std::set<std::string> keep;
    for (const auto& r : selected) keep.insert(nameKey(rule.value(), r.Table.Raw()));
    auto tables = db.Tables();
    if (!tables.ok()) return tables.error();
    std::vector<platform::OutsideText> drop;
    for (const auto& name : tables.value()) {
        if (!keep.count(nameKey(rule.value(), name.Raw()))) drop.push_back(name);
    }
    std::sort(drop.begin(), drop.end());
    Error err = db.Kind() == DialectKind::SQLite3 ? dropInGroups(db, drop) : dropEach(db, drop);
    if (err) return err;
    return int(drop.size());
}

}  // namespace kestrum::db

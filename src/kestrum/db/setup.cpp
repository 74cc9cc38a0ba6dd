#include "kestrum/db/setup.h"

#include <algorithm>
#include <locale>
#include <set>

#include "platform/log.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace kestrum::db {

using platform::Error;
using platform::Result;

namespace {

const std::ctype<wchar_t>* unicodeCType() {
    static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
        try {
            static std::locale loc("C.UTF-8");
            return &std::use_facet<std::ctype<wchar_t>>(loc);
        } catch (...) {
            return nullptr;
        }
    }();
    return facet;
}

char32_t lowerRune(char32_t r) {
    if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
    if (auto* f = unicodeCType()) return char32_t(f->tolower(wchar_t(r)));
    return r;
}

char32_t upperRune(char32_t r) {
    if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
    if (auto* f = unicodeCType()) return char32_t(f->toupper(wchar_t(r)));
    return r;
}

}  // namespace

std::string lowerUnicode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        auto [r, n] = platform::DecodeRune(s);
        if (r == platform::kRuneError && n == 1) {
            out += s[0];  // keep bytes that are not UTF-8 as they are
        } else {
            platform::AppendRune(out, lowerRune(r));
        }
        s.remove_prefix(n ? n : 1);
    }
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    while (!a.empty() && !b.empty()) {
        auto [ra, na] = platform::DecodeRune(a);
        auto [rb, nb] = platform::DecodeRune(b);
        a.remove_prefix(na ? na : 1);
        b.remove_prefix(nb ? nb : 1);
        if (ra == rb) continue;
        // Same simple case pair: both cases agree (so the dotted capital I
        // does not match a plain i, as in simple case folding).
        if (lowerRune(ra) == lowerRune(rb) && upperRune(ra) == upperRune(rb)) continue;
        return false;
    }
    return a.empty() && b.empty();
}

std::unique_ptr<databaseSetupPlan> newDatabaseSetupPlan(std::shared_ptr<Database> db, ResourceConfigs configs) {
    return std::make_unique<databaseSetupPlan>(std::move(db), std::move(configs));
}

void databaseSetupPlan::loadExistingTables() {
    std::call_once(loadOnce, [this] {
        auto tables = db->Tables();
        if (!tables) {
            loadErr = tables.error();
            return;
        }
        for (const auto& name : tables.value()) existing[lowerUnicode(name)] = name;
    });
}

Result<TableAction> databaseSetupPlan::prepare(const twc::Resource& resource) {
    loadExistingTables();
    if (loadErr) return loadErr;
    bool keep = false;
    if (auto it = configs.find(resource.Table); it != configs.end()) keep = it->second.KeepExistingRecords;

    auto found = existing.find(lowerUnicode(resource.Table));
    if (found == existing.end()) {
        platform::log::Printf("[%s] Creating table %s", resource.Table, resource.Table);
        if (Error err = createResourceTable(*db, resource)) return err;
        return actionCreated;
    }
    const std::string& listed = found->second;
    if (keep) {
        auto schema = db->TableSchema(listed);
        if (!schema) return platform::Errorf("inspect table %s: %w", listed, schema.error());
        if (tableSchemasEqual(*db, schema.value().Columns, expectedTableSchema(*db, resource))) {
            if (!resource.KeyFields.empty()) {
                platform::log::Printf("[%s] Retaining table %s and upserting records", resource.Table, listed);
                return actionRetainedUpserted;
            }
            platform::log::Printf("[%s] Retaining schema and clearing rows in keyless table %s", resource.Table,
                                  listed);
            auto r = db->Exec("DELETE FROM " + db->EscapeName(listed));
            if (!r) return r.error();
            return actionRetainedRefreshed;
        }
        platform::log::Printf(
            "[%s] WARNING: Recreating table %s because its columns or primary key do not match the schema; "
            "existing records are removed",
            resource.Table, listed);
    }
    auto r = db->Exec("DROP TABLE " + db->EscapeName(listed));
    if (!r) return r.error();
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
        const bool key = resource.IsKeyField(f.Name);
        std::string def = platform::Sprintf("%s %s", db.EscapeName(f.Name), db.TypeFor(f));
        // SQLite lets a key column hold NULL, and NULLs never conflict: an
        // upsert would add such a row again on every run. The other
        // databases refuse NULL in a key column by themselves.
        if (key && db.Kind() == DialectKind::SQLite3) def += " NOT NULL";
        defs.push_back(std::move(def));
        if (key) keys.push_back(db.EscapeName(f.Name));
    }
    if (!keys.empty()) {
        std::string joined;
        for (size_t i = 0; i < keys.size(); ++i) joined += (i ? "," : "") + keys[i];
        defs.push_back(platform::Sprintf("PRIMARY KEY (%s)", joined));
    }
    std::string out = "CREATE TABLE " + db.EscapeName(resource.Table) + "(";
    for (size_t i = 0; i < defs.size(); ++i) out += (i ? ", " : "") + defs[i];
    return out + ")";
}

std::vector<TableColumn> expectedTableSchema(const Database& db, const twc::Resource& resource) {
    std::vector<TableColumn> cols;
    int key = 0;
    for (const auto& f : resource.Fields) {
        int pos = resource.IsKeyField(f.Name) ? ++key : 0;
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
        if (!equalFold(a.Name, b.Name)) return false;
        if (normalizeSQLType(db.Kind(), a.Type) != normalizeSQLType(db.Kind(), b.Type)) return false;
        if (a.PrimaryKeyPosition != b.PrimaryKeyPosition) return false;
    }
    return true;
}

Result<int> dropUnselectedTables(Database& db, const std::vector<twc::Resource>& selected) {
    std::set<std::string> keep;
    for (const auto& r : selected) keep.insert(lowerUnicode(r.Table));
    auto tables = db.Tables();
    if (!tables) return tables.error();
    std::vector<std::string> drop;
    for (const auto& name : tables.value()) {
        if (!keep.count(lowerUnicode(name))) drop.push_back(name);
    }
    std::sort(drop.begin(), drop.end());
    for (const auto& name : drop) {
        platform::log::Printf("Dropping table %s because it is not selected for this download", name);
        auto r = db.Exec("DROP TABLE " + db.EscapeName(name));
        if (!r) return platform::Errorf("drop table %s: %w", name, r.error());
    }
    return int(drop.size());
}

}  // namespace kestrum::db

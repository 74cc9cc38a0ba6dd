// The data set the data server offers: resources with their fields and
// records, the offered schema versions and the server's version.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testserver {

struct FieldDef {
    std::string name, type;
};

struct ResourceDef {
    std::string version;
    std::string table;
    std::vector<std::string> capabilities;
    std::vector<FieldDef> fields;
    std::vector<std::string> keys;
    // One JSON object per record, without a line end.
    std::vector<std::string> records;
    // The day of each record ("2024-01-02"), used by from and to.
    std::vector<std::string> days;

    bool supports(const std::string& c) const;
};

struct Dataset {
    std::string serverVersion = "1.4.2";
    std::vector<std::pair<std::string, std::string>> schemaVersions;  // version, releasedAt
    std::vector<ResourceDef> resources;

    const ResourceDef* find(const std::string& table) const;
};

// A generated data set: "accounts" (date and cursor, every field type),
// "events" (cursor, two key fields) and "settings" (no capabilities), each
// with the given number of records; with only (a comma-separated list of
// tables) not empty, just those resources. Every seventh account has a name
// of 300 bytes, past the client's 255-byte string limit, up to longNames of
// them (-1: no limit).
Dataset Generate(int records, const std::string& only = "", int longNames = -1);

// Keeps only the resources whose tables the comma-separated list names.
void KeepResources(Dataset& ds, const std::string& tables);

// Reads a data set from a JSON file:
//   {"serverVersion": "...", "schemaVersions": [{"version","releasedAt"}],
//    "resources": [{"version","table","capabilities","structure","keys",
//                   "records": [{...}], "dayField": "name"}]}
// Returns false with a message on failure.
bool Load(const std::string& path, Dataset& out, std::string& err);

}  // namespace testserver

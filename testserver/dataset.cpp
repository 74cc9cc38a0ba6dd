/*
 * Builds and reads the data sets the data server offers. Generate fills three fixed resources with
 * records derived from their index, serialized to JSON text with one day string per record, then
 * trims them to the requested tables. Load builds the same structures from a JSON file.
 * ResourceDef::supports and Dataset::find are linear lookups the routes use on the result.
 */
#include "dataset.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace testserver {

bool ResourceDef::supports(const std::string& c) const {
    for (const auto& x : capabilities) {
        if (x == c) return true;
    }
    return false;
}

// Returns the first resource with that table name, or null; the pointer points into resources and
// stays valid only while that vector is unchanged.
const ResourceDef* Dataset::find(const std::string& table) const {
    for (const auto& r : resources) {
        if (r.table == table) return &r;
    }
    return nullptr;
}

namespace {

using json = nlohmann::ordered_json;

// Day n after 2024-01-01 as "YYYY-MM-DD".
std::string dayText(int n) {
    // Index n walks the months from January 2024, with February shortened to 28 days outside leap
    // years: 59 gives 2024-02-29 and 366 gives 2025-01-01.
    static const int lengths[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};  // 2024
    int year = 2024, month = 0;
    // Larger indexes wrap around, so the dates repeat over a cycle of 1464 days.
    n %= 366 * 4;
    while (true) {
        int len = lengths[month];
        if (month == 1 && year % 4 != 0) len = 28;
        if (n < len) break;
        n -= len;
        if (++month == 12) {
            month = 0;
            ++year;
        }
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month + 1, n + 1);
    return buf;
}

std::string clock(int seconds) {
    char buf[48];
    // Seconds are shown on a 24-hour clock that wraps: 3700 gives "01:01:40".
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", seconds / 3600 % 24, seconds / 60 % 60, seconds % 60);
    return buf;
}

}  // namespace

Dataset Generate(int records, const std::string& only, int longNames) {
    Dataset ds;
    // A table is wanted when only is empty or names it between commas; wrapping both sides in
    // commas keeps "accounts" from matching a list that holds only "accounts2".
    auto wanted = [&](const std::string& t) { return only.empty() || ("," + only + ",").find("," + t + ",") != std::string::npos; };
    ds.schemaVersions = {{"2024.1", "2024-01-15"}, {"2023.2", "2023-06-01"}};

    ResourceDef acc;
    acc.version = "2024.1";
    acc.table = "accounts";
    acc.capabilities = {"date", "cursor"};
    acc.fields = {{"id", "long"},        {"name", "string"},    {"active", "boolean"},
                  {"balance", "double"}, {"created", "datetime"}, {"opens", "time"},
                  {"notes", "text"},     {"rank", "integer"},   {"region", "string"}};
    acc.keys = {"id"};
    for (int i = 0; i < records && wanted(acc.table); ++i) {
        json r;
        r["id"] = std::to_string(1000000000000LL + i);  // a long as a JSON text
        // Names at index 3, 10, 17 and so on are long; with longNames 2 only indexes 3 and 10 are,
        // and -1 makes every one of them long.
        const bool longName = i % 7 == 3 && (longNames < 0 || i / 7 < longNames);
        r["name"] = longName ? std::string(300, 'n') : "Account \"" + std::to_string(i) + "\" \u00e9\u00e8";
        r["active"] = i % 2 == 0;
        r["balance"] = i * 12.5 - 100.25;
        std::string day = dayText(i);
        r["created"] = day + "T" + clock(i * 37) + ".123+01:00";
        r["opens"] = clock(8 * 3600 + i * 60);
        // Every fifth record has a null note; the others hold a line break, a backslash and a tab.
        r["notes"] = i % 5 == 0 ? json(nullptr) : json("line one\nline two \\ tab\t" + std::to_string(i));
        r["rank"] = i;
        // Region is absent from every record whose index is a multiple of 3.
        if (i % 3 != 0) r["region"] = i % 2 ? "north" : "south";  // absent now and then
        acc.records.push_back(r.dump());
        acc.days.push_back(day);
    }
    ds.resources.push_back(std::move(acc));

    ResourceDef ev;
    ev.version = "2024.1";
    ev.table = "events";
    ev.capabilities = {"cursor"};
    ev.fields = {{"id", "integer"}, {"seq", "integer"}, {"kind", "string"},
                 {"payload", "text"}, {"at", "datetime"}, {"score", "double"}};
    ev.keys = {"id", "seq"};
    for (int i = 0; i < records && wanted(ev.table); ++i) {
        json r;
        // Three records share each id, with seq 0, 1 and 2, so the pair of keys is unique.
        r["id"] = i / 3;
        r["seq"] = i % 3;
        r["kind"] = i % 4 == 0 ? "create" : "update";
        r["payload"] = json{{"n", i}, {"tags", json::array({"a", "b"})}}.dump();
        r["at"] = dayText(i / 2);
        // Record 1 carries its score as the string "1e-7", where the others hold a number.
        r["score"] = i == 1 ? json("1e-7") : json(i * 0.5);
        ev.records.push_back(r.dump());
        ev.days.push_back(dayText(i / 2));
    }
    ds.resources.push_back(std::move(ev));

    ResourceDef st;
    st.version = "";
    st.table = "settings";
    st.fields = {{"key", "string"}, {"value", "string"}, {"enabled", "boolean"}, {"weight", "double"}};
    st.keys = {"key"};
    // Settings have no capabilities, so the stream route ignores from, to, cursor and limit for
    // them and sends every record; each day is the first day of the cycle.
    for (int i = 0; i < records && wanted(st.table); ++i) {
        json r;
        r["key"] = "setting." + std::to_string(i);
        r["value"] = i % 4 == 1 ? json(nullptr) : json("v" + std::to_string(i * i));
        r["enabled"] = i % 3 == 0;
        r["weight"] = i / 4.0;
        st.records.push_back(r.dump());
        st.days.push_back(dayText(0));
    }
    ds.resources.push_back(std::move(st));
    // Unwanted resources were built with no records; KeepResources then drops them.
    if (!only.empty()) KeepResources(ds, only);
    return ds;
}

void KeepResources(Dataset& ds, const std::string& tables) {
    // Both the list and each table name are wrapped in commas, so only whole names match.
    std::string list = "," + tables + ",";
    std::erase_if(ds.resources, [&](const ResourceDef& r) { return list.find("," + r.table + ",") == std::string::npos; });
}

bool Load(const std::string& path, Dataset& out, std::string& err) {
    std::ifstream in(path);
    if (!in) {
        err = "cannot open " + path;
        return false;
    }
    try {
        // json::parse and get<std::string> throw on malformed input or a wrong type; the catch
        // below turns that into err, and out is written only after the whole file has been read.
        json doc = json::parse(in);
        Dataset ds;
        if (doc.contains("serverVersion")) ds.serverVersion = doc["serverVersion"].get<std::string>();
        for (const auto& v : doc.value("schemaVersions", json::array())) {
            ds.schemaVersions.emplace_back(v.value("version", ""), v.value("releasedAt", ""));
        }
        for (const auto& r : doc.value("resources", json::array())) {
            ResourceDef def;
            def.version = r.value("version", "");
            def.table = r.value("table", "");
            for (const auto& c : r.value("capabilities", json::array())) def.capabilities.push_back(c.get<std::string>());
            for (const auto& f : r.value("structure", json::array())) {
                def.fields.push_back({f.value("name", ""), f.value("type", "")});
            }
            for (const auto& k : r.value("keys", json::array())) def.keys.push_back(k.get<std::string>());
            std::string dayField = r.value("dayField", "");
            for (const auto& rec : r.value("records", json::array())) {
                def.records.push_back(rec.dump());
                std::string day;
                // With a dayField, the first 10 characters of that string member become the day;
                // records without it get an empty day, which sorts before any from date.
                if (!dayField.empty() && rec.contains(dayField) && rec[dayField].is_string()) {
                    day = rec[dayField].get<std::string>().substr(0, 10);
                }
                def.days.push_back(day);
            }
            ds.resources.push_back(std::move(def));
        }
        out = std::move(ds);
        return true;
    } catch (const std::exception& e) {
        err = path + ": " + e.what();
        return false;
    }
}

}  // namespace testserver

// The user's configuration reference, docs/configuration.md, against the
// settings table: a key added, renamed or removed, or a default or a bound
// changed, without the reference following, fails here. The reference's
// sample configurations must also pass validation as they are written.
//
// The reference's key tables are the Markdown tables whose header begins
// with "Key" and holds "Default", "Allowed values" and "Environment
// variable". Each row names one key as a code span in the store's form
// (`kestrum.stage`, `resource.<name>.start`); the default cell begins with
// the default as a code span exactly when the table has one; the
// environment cell is the key's variable as a code span.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kestrum/config/config_parser.h"
#include "kestrum/config/config_reader.h"
#include "kestrum/config/ini.h"
#include "kestrum/config/settings.h"
#include "platform/file.h"
#include "platform/text.h"

namespace kestrum {
namespace {

using platform::Sprintf;

std::string readReference() {
    auto text = platform::ReadFile(KESTRUM_CONFIGURATION_REFERENCE);
    EXPECT_TRUE(text.ok()) << text.error().Message();
    return text.ok() ? text.value() : std::string();
}

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        size_t end = text.find('\n');
        out.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// The trimmed cells of a table row "| a | b |"; empty for any other line.
std::vector<std::string> cells(std::string_view line) {
    line = platform::TrimSpace(line);
    if (line.size() < 2 || line.front() != '|' || line.back() != '|') return {};
    line = line.substr(1, line.size() - 2);
    std::vector<std::string> out;
    while (true) {
        size_t bar = line.find('|');
        out.emplace_back(platform::TrimSpace(line.substr(0, bar)));
        if (bar == std::string_view::npos) break;
        line.remove_prefix(bar + 1);
    }
    return out;
}

// The text of a cell that is one code span, or of the code span it begins
// with; empty when it does not begin with one.
std::string leadingCode(std::string_view cell) {
    if (cell.size() < 2 || cell.front() != '`') return "";
    size_t close = cell.find('`', 1);
    return close == std::string_view::npos ? "" : std::string(cell.substr(1, close - 1));
}

struct keyRow {
    std::string key;  // as the Key cell writes it
    std::string defaultCell;
    std::string allowedCell;
    std::string environmentCell;
};

std::vector<keyRow> keyRows(const std::string& reference) {
    std::vector<keyRow> rows;
    std::map<std::string, size_t> column;  // of the key table being read
    for (const std::string& line : lines(reference)) {
        std::vector<std::string> c = cells(line);
        if (c.empty()) {
            column.clear();
            continue;
        }
        if (c[0] == "Key") {
            column.clear();
            for (size_t i = 0; i < c.size(); ++i) column[c[i]] = i;
            if (!column.count("Default") || !column.count("Allowed values") || !column.count("Environment variable")) {
                column.clear();
            }
            continue;
        }
        if (column.empty() || platform::HasPrefix(c[0], "---")) continue;
        auto at = [&](const char* name) { return column[name] < c.size() ? c[column[name]] : std::string(); };
        rows.push_back({c[0], at("Default"), at("Allowed values"), at("Environment variable")});
    }
    return rows;
}

// The setting a documented key names, and the key as the store spells it
// for the environment; null when the key names none.
const setting* documentedSetting(const std::string& key) {
    const std::string resourcePrefix = std::string(sections::resource) + ".<name>.";
    if (platform::HasPrefix(key, resourcePrefix)) return findSetting(sections::resource, key.substr(resourcePrefix.size()));
    size_t dot = key.find('.');
    if (dot == std::string::npos || key.substr(0, dot) == sections::resource) return nullptr;
    return findSetting(key.substr(0, dot), key.substr(dot + 1));
}

// What the reference gets wrong about the settings table, one line each.
std::vector<std::string> referenceProblems(const std::string& reference) {
    std::vector<std::string> problems;
    std::set<const setting*> documented;
    for (const keyRow& row : keyRows(reference)) {
        const std::string key = leadingCode(row.key);
        const setting* s = documentedSetting(key);
        if (!s) {
            problems.push_back("documented key is no setting: " + row.key);
            continue;
        }
        if (!documented.insert(s).second) problems.push_back("documented twice: " + key);
        const std::string documentedDefault = leadingCode(row.defaultCell);
        if (documentedDefault != s->defaultText) {
            problems.push_back(Sprintf("%s: default is \"%s\", the reference gives \"%s\"", key, s->defaultText,
                                       documentedDefault));
        }
        if (leadingCode(row.environmentCell) != environmentName(key)) {
            problems.push_back(Sprintf("%s: environment variable is %s, the reference gives %s", key,
                                       environmentName(key), row.environmentCell));
        }
        if (s->kind == settingKind::integer) {
            const std::string bounds = Sprintf("integer %d to %d", s->min, s->max);
            if (row.allowedCell.find(bounds) == std::string::npos) {
                problems.push_back(key + ": allowed values do not say " + bounds);
            }
        }
    }
    auto requireDocumented = [&](const setting* s, const std::string& key) {
        if (!documented.count(s)) problems.push_back("setting not documented: " + key);
    };
    for (const setting* s : fixedSettings) requireDocumented(s, s->key());
    for (const setting* s : resourceSettings) requireDocumented(s, s->key("<name>"));
    return problems;
}

TEST(ConfigurationReference, DocumentsEverySettingAsTheTableHasIt) {
    const std::string reference = readReference();
    ASSERT_FALSE(reference.empty());
    std::vector<std::string> problems = referenceProblems(reference);
    for (const std::string& p : problems) ADD_FAILURE() << p;
}

// The check itself: each edit that a change of the table without its line
// in the reference amounts to is found.
TEST(ConfigurationReference, FindsEachKindOfMismatch) {
    const std::string reference = readReference();
    ASSERT_FALSE(reference.empty());
    struct edit {
        std::string from;
        std::string to;
        std::string problem;
    };
    const edit edits[] = {
        {"| `kestrum.pagesize` |", "| `kestrum.page-size` |", "documented key is no setting: `kestrum.page-size`"},
        {"| `kestrum.pagesize` |", "| `kestrum.page-size` |", "setting not documented: kestrum.pagesize"},
        {"| `database.odbc` |", "| `database.dsn` |", "setting not documented: database.odbc"},
        {"| `resource.<name>.end` |", "| `resource.<name>.until` |", "setting not documented: resource.<name>.end"},
        {"| `queue.segment-max-bytes` | `67108864` |", "| `queue.segment-max-bytes` | `64M` |",
         "queue.segment-max-bytes: default is \"67108864\", the reference gives \"64M\""},
        {"| `kestrum.proxy` | none |", "| `kestrum.proxy` | `http://proxy` |",
         "kestrum.proxy: default is \"\", the reference gives \"http://proxy\""},
        {"`KESTRUM_DATABASE_BATCH_ROWS`", "`KESTRUM_DATABASE_BATCHROWS`",
         "database.batch-rows: environment variable is KESTRUM_DATABASE_BATCH_ROWS, the reference gives "
         "`KESTRUM_DATABASE_BATCHROWS`"},
        {"integer 1 to 64", "integer 1 to 32", "database.workers: allowed values do not say integer 1 to 64"},
    };
    for (const edit& e : edits) {
        SCOPED_TRACE(e.from + " -> " + e.to);
        size_t at = reference.find(e.from);
        ASSERT_NE(at, std::string::npos);
        std::string edited = reference;
        edited.replace(at, e.from.size(), e.to);
        std::vector<std::string> problems = referenceProblems(edited);
        std::string found;
        for (const std::string& p : problems) found += "\n  " + p;
        EXPECT_NE(std::find(problems.begin(), problems.end(), e.problem), problems.end()) << "found:" << found;
    }
}

// Every ```ini block of the reference, in order.
std::vector<std::string> sampleConfigurations(const std::string& reference) {
    std::vector<std::string> samples;
    std::string current;
    bool inSample = false;
    for (const std::string& line : lines(reference)) {
        if (!inSample && line == "```ini") {
            inSample = true;
            current.clear();
        } else if (inSample && line == "```") {
            inSample = false;
            samples.push_back(current);
        } else if (inSample) {
            current += line + "\n";
        }
    }
    return samples;
}

TEST(ConfigurationReference, SampleConfigurationsPassValidation) {
    const std::vector<std::string> samples = sampleConfigurations(readReference());
    std::set<std::string> types;
    for (const std::string& sample : samples) {
        SCOPED_TRACE(sample);
        auto keys = parseINI(sample, "sample.cfg");
        ASSERT_TRUE(keys.ok()) << keys.error().Message();
        configuration store;
        store.SetEnvironment({});
        for (const auto& [key, value] : keys.value()) store.SetFileValue(key, value);
        auto cfg = loadConfigAt(store, platform::Time::Now(), [] { return platform::Result<std::string>("host"); });
        ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
        types.insert(cfg->Driver);
    }
    EXPECT_EQ(types, (std::set<std::string>{"mssql", "mysql", "sqlite3"}));
}

}  // namespace
}  // namespace kestrum

#include "kestrum/config/config_reader.h"

#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/text.h"
#include "testing/files.h"
#include "testing/log_capture.h"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

class ConfigReader : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& text) { return tmp_.Write(name, text); }

    // Reads a configuration from the given file text, extra arguments and
    // environment.
    readResult read(const std::string& text, std::vector<std::string> args = {},
                    std::vector<std::string> env = {}) {
        std::vector<std::string> all = {"--config", write("kestrum.cfg", text)};
        all.insert(all.end(), args.begin(), args.end());
        auto r = readConfigurationWithEnv(all, std::move(env));
        EXPECT_TRUE(r.ok()) << r.error().Message();
        return r.ok() ? std::move(r).value() : readResult{};
    }

    std::string readError(std::vector<std::string> args, std::vector<std::string> env = {}) {
        auto r = readConfigurationWithEnv(args, std::move(env));
        EXPECT_FALSE(r.ok());
        return r.ok() ? std::string() : r.error().Message();
    }

    const testsupport::TempDir tmp_;
    const fs::path dir_{tmp_.Path()};
};

TEST_F(ConfigReader, CommandLineFailures) {
    std::string cfg = write("kestrum.cfg", "[kestrum]\n");
    struct tc {
        std::vector<std::string> args;
        std::string err;
    };
    const tc cases[] = {
        {{"--colour"}, "flag provided but not defined: --colour"},
        {{"--config"}, "flag needs an argument: --config"},
        {{"--list-versions=yes"}, "invalid boolean value \"yes\" for --list-versions: parsing \"yes\": invalid syntax"},
        {{"--set", "novalue"}, "invalid value \"novalue\" for flag --set: must have the form section.key=value"},
        {{"--set", "=x"}, "invalid value \"=x\" for flag --set: must have the form section.key=value"},
        {{"--set=  =x"}, "invalid value \"  =x\" for flag --set: must have the form section.key=value"},
        {{"--config", cfg, "extra"}, "unexpected argument \"extra\""},
        {{"--config", cfg, "--list-versions", "false"}, "unexpected argument \"false\""},
        {{"--config", "settings.CFG"}, "--config must reference a .cfg file"},
        {{"--config", "settings"}, "--config must reference a .cfg file"},
        {{"--config", "conf.cfg/settings"}, "--config must reference a .cfg file"},
        {{"--config", "conf.cfg/"}, "--config must reference a .cfg file"},
        {{"--config", (dir_ / "missing.cfg").string()}, "open " + (dir_ / "missing.cfg").string() + ": no such file or directory"},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(readError(c.args), c.err);
    }
}

TEST_F(ConfigReader, HelpAndFileChecks) {
    auto help = readConfigurationWithEnv({"--config", "nowhere.cfg", "--help"}, {});
    ASSERT_FALSE(help.ok());
    EXPECT_TRUE(platform::Is(help.error(), errHelpRequested));

    // The bad --set is refused before the help option is met.
    auto first = readConfigurationWithEnv({"--set", "x", "-h"}, {});
    ASSERT_FALSE(first.ok());
    EXPECT_FALSE(platform::Is(first.error(), errHelpRequested));

    // The default file is kestrum.cfg in the working directory.
    std::string err = readError({});
    if (!fs::exists("kestrum.cfg")) {
        EXPECT_EQ(err, "open kestrum.cfg: no such file or directory");
    }

    // A file named .cfg passes the name check.
    std::string dotcfg = write(".cfg", "[kestrum]\nstage = local\n");
    auto r = readConfigurationWithEnv({"--config", dotcfg}, {});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->store.Get("kestrum.stage", ""), "local");

    std::string bad = write("bad.cfg", "[kestrum]\nstage\n");
    EXPECT_EQ(readError({"--config", bad}), bad + ":2: key-value delimiter not found: \"stage\"");
}

// Only a regular file of at most 16 MiB is read: a device would be read
// without end and a FIFO would wait for a writer for ever.
TEST_F(ConfigReader, OnlyBoundedRegularFilesAreRead) {
    const std::string zero = (dir_ / "zero.cfg").string();
    fs::create_symlink("/dev/zero", zero);
    const std::string fifo = (dir_ / "fifo.cfg").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = (dir_ / "dir.cfg").string();
    fs::create_directory(dir);
    const size_t limit = size_t(16) << 20;
    // Comment lines up to the limit, then one byte more.
    std::string text = "[kestrum]\nstage = local\n";
    while (text.size() + 64 <= limit) text += "#" + std::string(62, 'x') + "\n";
    text += std::string(limit - text.size() - 1, '#') + "\n";
    ASSERT_EQ(text.size(), limit);
    const std::string atLimit = write("limit.cfg", text);
    const std::string overLimit = write("over.cfg", text + "#");

    struct tc {
        std::string path;
        std::string err;
    };
    const tc cases[] = {
        {zero, "read " + zero + ": not a regular file"},
        {fifo, "read " + fifo + ": not a regular file"},
        {dir, "read " + dir + ": not a regular file"},
        {overLimit, "read " + overLimit + ": file is larger than 16 MiB"},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(readError({"--config", c.path}), c.err);
    }

    auto r = readConfigurationWithEnv({"--config", atLimit}, {});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->store.Get("kestrum.stage", ""), "local");
}

TEST_F(ConfigReader, Command) {
    EXPECT_EQ(read("", {}).command, "");
    EXPECT_EQ(read("", {"--list-versions"}).command, "list-versions");
    EXPECT_EQ(read("", {"--list-versions", "--list-versions=false"}).command, "");
}

TEST_F(ConfigReader, LayersAndPrecedence) {
    const std::string file =
        "[kestrum]\n"
        "stage = staging\n"
        "start = 2024-01-01\n"
        "end = 2024-12-31\n"
        "pagesize = 10\n"
        "include =\n";
    struct tc {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string key;
        std::string want;  // "<default>" for the caller's default
    };
    const tc cases[] = {
        {"file value", {}, {}, "kestrum.stage", "staging"},
        {"lookup is case-insensitive", {}, {}, "KESTRUM.Stage", "staging"},
        {"file value empty is present", {}, {}, "kestrum.include", ""},
        {"absent key gives default", {}, {}, "kestrum.exclude", "<default>"},
        {"environment over file", {}, {"KESTRUM_KESTRUM_STAGE=production"}, "kestrum.stage", "production"},
        {"hyphen and dot as underscore", {}, {"KESTRUM_KESTRUM_CUSTOMER_CODE=AB1234"}, "kestrum.customer-code", "AB1234"},
        {"environment only", {}, {"KESTRUM_DATABASE_BATCH_ROWS=7"}, "database.batch-rows", "7"},
        {"empty variable is absent", {}, {"KESTRUM_KESTRUM_STAGE="}, "kestrum.stage", "staging"},
        {"lower-case variable not matched", {}, {"kestrum_kestrum_stage=x", "KESTRUM_kestrum_STAGE=y"}, "kestrum.stage", "staging"},
        {"variable value kept as given", {}, {"KESTRUM_KESTRUM_STAGE= Local "}, "kestrum.stage", " Local "},
        {"empty start variable lifts the file's start", {}, {"KESTRUM_KESTRUM_START="}, "kestrum.start", ""},
        {"empty end variable lifts the file's end", {}, {"KESTRUM_KESTRUM_END="}, "kestrum.end", ""},
        {"--set over environment", {"--set", "kestrum.stage=local"}, {"KESTRUM_KESTRUM_STAGE=production"}, "kestrum.stage", "local"},
        {"--set over empty start marker", {"--set", "kestrum.start=2024-06-01"}, {"KESTRUM_KESTRUM_START="}, "kestrum.start", "2024-06-01"},
        {"--set key case-insensitive", {"--set", "KESTRUM.STAGE=staging2"}, {}, "kestrum.stage", "staging2"},
        {"--set cut at first =", {"--set", "kestrum.start=a=b"}, {}, "kestrum.start", "a=b"},
        {"--set value keeps blanks", {"--set", "kestrum.stage= production"}, {}, "kestrum.stage", " production"},
        {"--set key trimmed", {"--set", "  kestrum.stage  =x"}, {}, "kestrum.stage", "x"},
        {"--set empty value", {"--set", "kestrum.pagesize="}, {}, "kestrum.pagesize", ""},
        {"later --set wins", {"--set", "kestrum.stage=a", "--set", "KESTRUM.stage=b"}, {}, "kestrum.stage", "b"},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        readResult r = read(file, c.args, c.env);
        EXPECT_EQ(r.store.Get(c.key, "<default>"), c.want);
    }
}

TEST_F(ConfigReader, ResourceEnvironment) {
    const std::string file = "[resource.orders]\nstart = 2024-01-01\npagesize = 5\n";
    struct tc {
        const char* name;
        std::vector<std::string> env;
        std::string key;
        std::string want;
    };
    const tc cases[] = {
        {"start bound", {"KESTRUM_RESOURCE_ORDERS_START=2024-02-02"}, "resource.orders.start", "2024-02-02"},
        {"name with underscore", {"KESTRUM_RESOURCE_SALES_ORDERS_START=x"}, "resource.sales_orders.start", "x"},
        {"first fitting option wins", {"KESTRUM_RESOURCE_ORDERS_START_END=x"}, "resource.orders_start.end", "x"},
        {"name in any case, lower-cased", {"KESTRUM_RESOURCE_Orders_PAGESIZE=9"}, "resource.orders.pagesize", "9"},
        {"keep-existing-records", {"KESTRUM_RESOURCE_ORDERS_KEEP_EXISTING_RECORDS=true"}, "resource.orders.keep-existing-records", "true"},
        {"empty pagesize ignored", {"KESTRUM_RESOURCE_ORDERS_PAGESIZE="}, "resource.orders.pagesize", "5"},
        {"empty start lifts the file's start", {"KESTRUM_RESOURCE_ORDERS_START="}, "resource.orders.start", ""},
        {"empty end of a mixed-case name", {"KESTRUM_RESOURCE_Orders_END="}, "resource.orders.end", ""},
        {"option suffix is upper case only", {"KESTRUM_RESOURCE_ORDERS_start=x"}, "resource.orders.start", "2024-01-01"},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        readResult r = read(file, {}, c.env);
        EXPECT_EQ(r.store.Get(c.key, "<default>"), c.want);
    }
}

TEST_F(ConfigReader, AllKeys) {
    readResult r = read("top = 1\n[kestrum]\nstage = x\nstart =\n[resource.orders]\nend = 2024-01-01\n",
                        {"--set", "Queue.Segment-Max-Bytes=1", "--set", "kestrum.colour=red"},
                        {
                            "KESTRUM_KESTRUM_PAGESIZE=10",          // automatic only: not listed
                            "KESTRUM_KESTRUM_END=",                  // empty marker: listed
                            "KESTRUM_RESOURCE_Sales_PAGESIZE=5",     // bound: listed
                            "KESTRUM_RESOURCE__START=x",             // empty name: ignored
                            "KESTRUM_RESOURCE_CUSTOMERS_PAGESIZE=",  // empty pagesize: ignored
                            "KESTRUM_RESOURCE_X_COLOUR=1",           // no option: ignored
                            "OTHER=1",
                        });
    EXPECT_EQ(r.store.AllKeys(), (std::vector<std::string>{
                                     "default.top",
                                     "kestrum.colour",
                                     "kestrum.end",
                                     "kestrum.stage",
                                     "kestrum.start",
                                     "queue.segment-max-bytes",
                                     "resource.orders.end",
                                     "resource.sales.pagesize",
                                 }));
    EXPECT_EQ(r.store.Get("kestrum.pagesize", "200000"), "10");
}

TEST_F(ConfigReader, ProcessEnvironmentIsRead) {
    ::setenv("KESTRUM_KESTRUM_STAGE", "from-env", 1);
    ::setenv("KESTRUM_RESOURCE_ITEMS_END", "", 1);
    auto r = readConfiguration({"--config", write("kestrum.cfg", "[kestrum]\nstage = file\n")});
    ::unsetenv("KESTRUM_KESTRUM_STAGE");
    ::unsetenv("KESTRUM_RESOURCE_ITEMS_END");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->store.Get("kestrum.stage", ""), "from-env");
    EXPECT_EQ(r->store.Get("resource.items.end", "<default>"), "");
}

TEST_F(ConfigReader, Listing) {
    readResult r = read(
        "[kestrum]\n"
        "stage = staging\n"
        "start =\n"
        "proxy = http://user:s3cret@proxy.example:3128/path?q=1\n"
        "customer-code = AB1234\n"
        "[database]\n"
        "password = dbsecret\n",
        {"--set", "kestrum.schema-version=2", "--set", "kestrumx.a=1"},
        {"KESTRUM_KESTRUM_PAGESIZE=5", "KESTRUM_KESTRUM_END=", "KESTRUM_KESTRUM_STAGE=production"});
    testsupport::LogCapture log;
    logConfigFiltered(r.store, "kestrum.");
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "These are the configuration properties prefixed with kestrum.",
                               "kestrum.customer-code: AB1234",
                               "kestrum.end: ",
                               "kestrum.proxy: http://user:xxxxx@proxy.example:3128/path?q=1",
                               "kestrum.schema-version: 2",
                               "kestrum.stage: production",
                               "kestrum.start: ",
                           }));
}

TEST_F(ConfigReader, ListingMasksProxyPassword) {
    struct tc {
        std::string proxy;
        std::string shown;
    };
    const tc cases[] = {
        {"http://proxy:3128", "http://proxy:3128"},
        {"http://user@proxy:3128", "http://user@proxy:3128"},
        {"http://user:pw@proxy", "http://user:xxxxx@proxy"},
        {"http://:pw@proxy", "http://:xxxxx@proxy"},
        {"http://user:p@ss@proxy", "http://user:xxxxx@proxy"},
        {"http://user:@proxy", "http://user:xxxxx@proxy"},
        {"HTTP://User:PW@[::1]:8080", "HTTP://User:xxxxx@[::1]:8080"},
        {"http://user:pw@proxy:port", "xxxxx"},
        {"user:secret@127.0.0.1:1", "xxxxx"},
        {"http://user:p%zz@proxy", "xxxxx"},
        {"://user:pw@proxy", "xxxxx"},
        {"", ""},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.proxy);
        configuration store;
        store.SetEnvironment({});
        store.SetFileValue("kestrum.proxy", c.proxy);
        testsupport::LogCapture log;
        logConfigFiltered(store, "kestrum.");
        ASSERT_EQ(log.Lines().size(), 2u);
        EXPECT_EQ(log.Lines()[1], "kestrum.proxy: " + c.shown);
    }
}

TEST_F(ConfigReader, Decode) {
    readResult r = read(
        "top = 1\n"
        "[kestrum]\n"
        "stage = staging\n"
        "colour = red\n"
        "[database]\n"
        "type = sqlite3\n"
        "[queue]\n"
        "segment-max-bytes = 64 mb\n"
        "[certificate]\n"
        "identifier = abc\n"
        "[extra]\n"
        "a = 1\n"
        "b = 2\n"
        "[resource.orders]\n"
        "start =\n"
        "colour = blue\n"
        "[resource.items]\n"
        "pagesize = 5\n"
        "[resource.items.deeper]\n"
        "x = 1\n",
        {"--set", "kestrum.pagesize=10"}, {"KESTRUM_RESOURCE_LINES_END=2024-01-01"});
    auto d = decodeConfigFile(r.store);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(d->unused, (std::vector<std::string>{"default", "extra", "kestrum.colour", "resource[items].deeper",
                                                   "resource[orders].colour"}));
    EXPECT_EQ(d->file.Kestrum, (std::map<std::string, std::string>{{"pagesize", "10"}, {"stage", "staging"}}));
    EXPECT_EQ(d->file.Database.at("type"), "sqlite3");
    EXPECT_EQ(d->file.Queue.at("segment-max-bytes"), "64 mb");
    EXPECT_EQ(d->file.Certificate.at("identifier"), "abc");
    ASSERT_EQ(d->file.Resource.size(), 3u);
    const resourceConfigFile& orders = d->file.Resource.at("orders");
    EXPECT_EQ(orders.Start, std::optional<std::string>(""));
    EXPECT_FALSE(orders.End.has_value());
    EXPECT_EQ(d->file.Resource.at("items").PageSize, std::optional<std::string>("5"));
    EXPECT_EQ(d->file.Resource.at("lines").End, std::optional<std::string>("2024-01-01"));
}

// The keys that the configuration file may hold, written out here so that
// a key lost from or added to the known ones shows.
TEST_F(ConfigReader, DecodeTakesEveryKnownKey) {
    const std::vector<std::string> known = {
        "kestrum.stage", "kestrum.customer-code", "kestrum.connector", "kestrum.timezone",
        "kestrum.schema-version", "kestrum.start", "kestrum.end", "kestrum.pagesize", "kestrum.download-workers",
        "kestrum.log-jobs", "kestrum.include", "kestrum.exclude", "kestrum.keep-existing-records",
        "kestrum.drop-unselected-tables", "kestrum.report-file", "kestrum.version-check-stop-level",
        "kestrum.proxy", "database.type", "database.username", "database.password", "database.database",
        "database.hostname", "database.port", "database.options", "database.odbc", "database.workers",
        "database.batch-rows", "queue.download-threshold-bytes", "queue.segment-max-bytes",
        "certificate.identifier", "resource.orders.start", "resource.orders.end", "resource.orders.pagesize",
        "resource.orders.keep-existing-records",
    };
    configuration store;
    store.SetEnvironment({});
    for (const std::string& key : known) store.SetFileValue(platform::ToUpper(key), key);
    auto d = decodeConfigFile(store);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(d->unused, std::vector<std::string>{});
    EXPECT_EQ(d->file.Kestrum.size() + d->file.Database.size() + d->file.Queue.size() + d->file.Certificate.size(),
              known.size() - 4);
    EXPECT_EQ(d->file.Database.at("odbc"), "database.odbc");
    const resourceConfigFile& orders = d->file.Resource.at("orders");
    EXPECT_EQ(orders.Start, std::optional<std::string>("resource.orders.start"));
    EXPECT_EQ(orders.End, std::optional<std::string>("resource.orders.end"));
    EXPECT_EQ(orders.PageSize, std::optional<std::string>("resource.orders.pagesize"));
    EXPECT_EQ(orders.KeepExistingRecords, std::optional<std::string>("resource.orders.keep-existing-records"));

    for (const char* unknown : {"kestrum.type", "database.stage", "queue.identifier", "certificate.proxy",
                                "resource.orders.timezone"}) {
        configuration one;
        one.SetEnvironment({});
        one.SetFileValue(unknown, "1");
        auto got = decodeConfigFile(one);
        ASSERT_TRUE(got.ok()) << unknown;
        EXPECT_EQ(got->unused.size(), 1u) << unknown;
    }
}

TEST_F(ConfigReader, DecodeShapeErrors) {
    struct tc {
        std::string text;
        std::vector<std::string> args;
        std::string err;
    };
    const tc cases[] = {
        {"[resource]\norders = x\n", {}, "'resource[orders]' expected a map, got 'string'"},
        {"", {"--set", "resource=x"}, "'resource' expected a map, got 'string'"},
        {"", {"--set", "kestrum=x"}, "'kestrum' expected a map, got 'string'"},
        // A key below a known setting makes that setting a map.
        {"[kestrum]\nstage.x = local\n", {}, "'kestrum.stage' expected a string, got 'map'"},
        {"[kestrum.stage]\nx = local\n", {}, "'kestrum.stage' expected a string, got 'map'"},
        {"", {"--set", "database.batch-rows.max=5"}, "'database.batch-rows' expected a string, got 'map'"},
        {"", {"--set", "resource.a.start.x=1"}, "'resource[a].start' expected a string, got 'map'"},
        {"[resource.a.pagesize]\nx = 1\n", {}, "'resource[a].pagesize' expected a string, got 'map'"},
        // Empty names.
        {"", {"--set", ".stage=x"}, "configuration key \".stage\" has no section name"},
        {"[.kestrum]\nstage = x\n", {}, "configuration key \".kestrum.stage\" has no section name"},
        {"", {"--set", "resource..start=2024-01-01"}, "configuration key \"resource..start\" has no resource name"},
        {"[resource.]\nstart = now\n", {}, "configuration key \"resource..start\" has no resource name"},
        {"", {"--set", "resource.=x"}, "configuration key \"resource.\" has no resource name"},
        {"", {"--set", "kestrum.=x"}, "configuration key \"kestrum.\" has an empty name between its dots"},
        {"", {"--set", "kestrum..stage=x"}, "configuration key \"kestrum..stage\" has an empty name between its dots"},
        {"", {"--set", "resource.a..start=x"},
         "configuration key \"resource.a..start\" has an empty name between its dots"},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.text + ::testing::PrintToString(c.args));
        readResult r = read(c.text, c.args);
        auto d = decodeConfigFile(r.store);
        ASSERT_FALSE(d.ok());
        EXPECT_EQ(d.error().Message(), c.err);
    }
    // A plain key of an unknown section is an unknown setting, not a shape
    // error; so is a key below an unknown setting.
    readResult r = read("[kestrum]\ncolour.x = red\n", {"--set", "colour=x", "--set", "resource.a.colour.x=1"});
    auto d = decodeConfigFile(r.store);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(d->unused, (std::vector<std::string>{"colour", "kestrum.colour", "resource[a].colour"}));
}

}  // namespace
}  // namespace kestrum

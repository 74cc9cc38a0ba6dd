/*
 * Sets up a private unixODBC configuration for each process. The first UsePrivateODBC call creates
 * a temporary folder, writes an odbcinst.ini with two driver sections and an empty odbc.ini,
 * points ODBCSYSINI and ODBCINI at them and arranges for the folder to be removed at exit. Later
 * calls return the cached folder or the cached setup error. AddSQLiteDataSource appends sections
 * to that odbc.ini under the same mutex.
 */
#include "testing/odbc_sqlite.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/mutex.h"
#include "platform/text.h"

namespace kestrum::testing {

namespace fs = std::filesystem;

namespace {
platform::Mutex mu;
std::string dir GUARDED_BY(mu);
platform::Error setupErr GUARDED_BY(mu);
bool tried GUARDED_BY(mu) = false;
}  // namespace

platform::Result<std::string> UsePrivateODBC() {
    platform::MutexLock lock(&mu);
    // Setup runs once per process; a failure is stored and returned by every later call without a
    // retry.
    if (!tried) {
        tried = true;
        std::string tmpl = (fs::temp_directory_path() / "kestrum-odbc-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) {
            setupErr = platform::Errorf("mkdtemp: %s", std::string(strerror(errno)));
        } else {
            dir = tmpl;
            std::ofstream inst(dir + "/odbcinst.ini");
            inst << "[" << kSQLiteODBCDriver << "]\nDescription=SQLite3 ODBC driver\nDriver=" << kSQLiteODBCLibrary
                 << "\nSetup=" << kSQLiteODBCLibrary << "\nUsageCount=1\n\n"
                 << "[" << kFreeTDSDriver << "]\nDescription=FreeTDS ODBC driver\nDriver=" << kFreeTDSLibrary
                 << "\nUsageCount=1\n";
            // After close, the stream's state reflects any failed write or close, which is checked
            // further down.
            inst.close();
            std::ofstream(dir + "/odbc.ini").close();
            // Runs at normal process exit and takes the same mutex, so it cannot remove the folder
            // while a data source is being appended.
            std::atexit([] {
                platform::MutexLock lock(&mu);
                std::error_code ec;
                fs::remove_all(dir, ec);
            });
            setenv("ODBCSYSINI", dir.c_str(), 1);
            setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
            if (!inst) setupErr = platform::New("cannot write the private odbcinst.ini");
        }
    }
    if (setupErr) return setupErr;
    return dir;
}

platform::Error AddSQLiteDataSource(const std::string& name, const std::string& databasePath) {
    auto d = UsePrivateODBC();
    if (!d.ok()) return d.error();
    // Taken only after UsePrivateODBC has returned, because that call takes mu itself.
    platform::MutexLock lock(&mu);
    std::ofstream ini(d.value() + "/odbc.ini", std::ios::app);
    // e.g. name t and path /tmp/a.db append "[t]", "Driver=KestrumSQLite3" and
    // "Database=/tmp/a.db" lines, followed by a blank line.
    ini << "[" << name << "]\nDriver=" << kSQLiteODBCDriver << "\nDatabase=" << databasePath << "\n\n";
    if (!ini) return platform::New("cannot write the private odbc.ini");
    return platform::Error();
}

std::string SQLiteODBCConnectionString(const std::string& databasePath) {
    return std::string("DRIVER=") + kSQLiteODBCDriver + ";Database=" + databasePath;
}

}  // namespace kestrum::testing

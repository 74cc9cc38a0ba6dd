// Turns at one SQLite file among the connections of this process.
//
// SQLite's own busy handling only sleeps and tries again: a connection that
// runs statement after statement takes the file's lock again in every short
// gap, while another one sleeps through the gaps and at last times out. The
// connections of one process can see each other, so they take turns here
// instead:
// - a connection that meets the lock is counted as waiting and woken as soon
//   as another connection of the process lets the lock go;
// - a connection that gives way starts nothing that takes the lock while
//   another connection of the process waits for it, and its own wait does
//   not time out while a connection of the process that does not give way
//   holds or wants the file (that lock is the process's own and comes free);
//   only a lock held elsewhere times it out.
//
// Thread-safety: connections of any thread share a file's turns; the calls
// of one sqliteTurn come from one thread at a time (its connection's).
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace platform::sql {

struct sqliteFileTurns;

// One connection's place in the turns of its database file.
class sqliteTurn {
public:
    // path: the main database file as SQLite names it; empty for a database
    // that no other connection can open (in memory, temporary), which only
    // times out. timeout: how long a wait for a lock held elsewhere lasts.
    sqliteTurn(const std::string& path, std::chrono::milliseconds timeout);
    ~sqliteTurn();
    sqliteTurn(const sqliteTurn&) = delete;
    sqliteTurn& operator=(const sqliteTurn&) = delete;

    void SetGivesWay(bool givesWay);
    // SQLite's busy handler: whether to try for the lock again. count is
    // SQLite's count of earlier calls for the same lock.
    bool Busy(int count);
    // Before a statement step. holdsLock: the connection has a read or write
    // transaction open on the file.
    void BeforeStep(bool holdsLock);
    // After a statement step, a reset or a finalize.
    void AfterStep(bool holdsLock);
    // Whether another connection of this process waits for the file's lock.
    bool OthersWaiting() const;
    // The connection has closed: it holds and wants the file no more.
    void ConnectionClosed();
    // Whether the connection is still open (its handle may be asked).
    bool ConnectionOpen() const { return open_; }

private:
    std::shared_ptr<sqliteFileTurns> file_;
    std::chrono::milliseconds timeout_;
    std::chrono::steady_clock::time_point waitStart_;
    bool givesWay_ = false;
    // Counted among the file's waiters (connections that do not give way).
    bool waiting_ = false;
    // Counted among the file's active connections that do not give way.
    bool active_ = false;
    bool open_ = true;
};

}  // namespace platform::sql

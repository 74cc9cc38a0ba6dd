#include "platform/sql/sqlite3_turns.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "platform/mutex.h"

namespace platform::sql {

// The shared state of one database file's connections in this process.
struct sqliteFileTurns {
    Mutex mu;
    // Woken whenever a connection may have let the lock go or stopped waiting.
    CondVar cv;
    // Connections that do not give way and wait for the lock.
    int waiting GUARDED_BY(mu) = 0;
    // Connections that do not give way and hold or want the lock.
    int active GUARDED_BY(mu) = 0;
    // Counts the moments a connection let the lock go, so that a waiter
    // sees whether one passed while it slept.
    uint64_t releases GUARDED_BY(mu) = 0;
};

namespace {

// A lock held by another process wakes nobody here: a waiter looks again
// this often.
constexpr std::chrono::milliseconds kPollInterval{10};

std::shared_ptr<sqliteFileTurns> turnsOf(const std::string& path) {
    if (path.empty()) return std::make_shared<sqliteFileTurns>();
    static Mutex mu;
    static std::map<std::string, std::weak_ptr<sqliteFileTurns>> files GUARDED_BY(mu);
    MutexLock lock(&mu);
    // Forget the files that no connection uses any more.
    std::erase_if(files, [](const auto& f) { return f.second.expired(); });
    std::weak_ptr<sqliteFileTurns>& slot = files[path];
    std::shared_ptr<sqliteFileTurns> turns = slot.lock();
    if (!turns) {
        turns = std::make_shared<sqliteFileTurns>();
        slot = turns;
    }
    return turns;
}

// Counts a connection among the file's active ones, or no longer; counted
// is the connection's own record of whether it is.
void setActive(sqliteFileTurns& f, bool& counted, bool active) REQUIRES(f.mu) {
    if (active == counted) return;
    counted = active;
    f.active += active ? 1 : -1;
}

}  // namespace

sqliteTurn::sqliteTurn(const std::string& path, std::chrono::milliseconds timeout)
    : file_(turnsOf(path)), timeout_(timeout) {}

sqliteTurn::~sqliteTurn() {
    {
        MutexLock lock(&file_->mu);
        if (waiting_) --file_->waiting;
        setActive(*file_, active_, false);
        ++file_->releases;
    }
    file_->cv.NotifyAll();
}

void sqliteTurn::SetGivesWay(bool givesWay) {
    {
        MutexLock lock(&file_->mu);
        if (givesWay == givesWay_) return;
        givesWay_ = givesWay;
        if (waiting_) --file_->waiting;
        waiting_ = false;
        setActive(*file_, active_, false);
    }
    file_->cv.NotifyAll();
}

bool sqliteTurn::Busy(int count) {
    sqliteFileTurns& f = *file_;
    MutexLock lock(&f.mu);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) {
        waitStart_ = now;
        if (!givesWay_ && !waiting_) {
            waiting_ = true;
            ++f.waiting;
            setActive(f, active_, true);
        }
    }
    // The lock is this process's own: it comes free, however long the
    // other connection keeps it, and the time-out counts from then.
    const bool ownLock = givesWay_ && f.active > 0;
    if (ownLock) waitStart_ = now;
    auto until = now + kPollInterval;
    if (!ownLock) {
        const auto deadline = waitStart_ + timeout_;
        if (now >= deadline) return false;
        until = std::min(deadline, until);
    }
    const uint64_t seen = f.releases;
    f.cv.WaitUntil(f.mu, until, [&]() REQUIRES(f.mu) { return f.releases != seen; });
    return true;
}

void sqliteTurn::BeforeStep(bool holdsLock) {
    sqliteFileTurns& f = *file_;
    MutexLock lock(&f.mu);
    if (!givesWay_) {
        setActive(f, active_, true);
        return;
    }
    // A connection that holds a lock must go on, or the waiter would wait
    // for it in turn.
    if (!holdsLock) {
        while (f.waiting != 0) f.cv.Wait(f.mu);
    }
}

void sqliteTurn::AfterStep(bool holdsLock) {
    sqliteFileTurns& f = *file_;
    bool wake = false;
    {
        MutexLock lock(&f.mu);
        if (waiting_) {
            waiting_ = false;
            --f.waiting;
            wake = true;
        }
        if (!givesWay_) setActive(f, active_, holdsLock);
        if (!holdsLock) {
            ++f.releases;
            wake = true;
        }
    }
    if (wake) f.cv.NotifyAll();
}

void sqliteTurn::ConnectionClosed() {
    open_ = false;
    AfterStep(false);
}

bool sqliteTurn::OthersWaiting() const {
    MutexLock lock(&file_->mu);
    return file_->waiting - (waiting_ ? 1 : 0) > 0;
}

}  // namespace platform::sql

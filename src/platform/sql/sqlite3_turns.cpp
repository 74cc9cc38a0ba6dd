#include "platform/sql/sqlite3_turns.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace platform::sql {

// The shared state of one database file's connections in this process.
struct sqliteFileTurns {
    std::mutex mu;
    // Woken whenever a connection may have let the lock go or stopped waiting.
    std::condition_variable cv;
    // Connections that do not give way and wait for the lock.
    int waiting = 0;
    // Connections that do not give way and hold or want the lock.
    int active = 0;
    // Counts the moments a connection let the lock go, so that a waiter
    // sees whether one passed while it slept.
    uint64_t releases = 0;
};

namespace {

// A lock held by another process wakes nobody here: a waiter looks again
// this often.
constexpr std::chrono::milliseconds kPollInterval{10};

std::shared_ptr<sqliteFileTurns> turnsOf(const std::string& path) {
    if (path.empty()) return std::make_shared<sqliteFileTurns>();
    static std::mutex mu;
    static std::map<std::string, std::weak_ptr<sqliteFileTurns>> files;
    std::lock_guard lock(mu);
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

}  // namespace

sqliteTurn::sqliteTurn(const std::string& path, std::chrono::milliseconds timeout)
    : file_(turnsOf(path)), timeout_(timeout) {}

sqliteTurn::~sqliteTurn() {
    {
        std::lock_guard lock(file_->mu);
        if (waiting_) --file_->waiting;
        setActive(false);
        ++file_->releases;
    }
    file_->cv.notify_all();
}

void sqliteTurn::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    file_->active += active ? 1 : -1;
}

void sqliteTurn::SetGivesWay(bool givesWay) {
    {
        std::lock_guard lock(file_->mu);
        if (givesWay == givesWay_) return;
        givesWay_ = givesWay;
        if (waiting_) --file_->waiting;
        waiting_ = false;
        setActive(false);
    }
    file_->cv.notify_all();
}

bool sqliteTurn::Busy(int count) {
    sqliteFileTurns& f = *file_;
    std::unique_lock lock(f.mu);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) {
        waitStart_ = now;
        if (!givesWay_ && !waiting_) {
            waiting_ = true;
            ++f.waiting;
            setActive(true);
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
    f.cv.wait_until(lock, until, [&] { return f.releases != seen; });
    return true;
}

void sqliteTurn::BeforeStep(bool holdsLock) {
    sqliteFileTurns& f = *file_;
    std::unique_lock lock(f.mu);
    if (!givesWay_) {
        setActive(true);
        return;
    }
    // A connection that holds a lock must go on, or the waiter would wait
    // for it in turn.
    if (!holdsLock) f.cv.wait(lock, [&] { return f.waiting == 0; });
}

void sqliteTurn::AfterStep(bool holdsLock) {
    sqliteFileTurns& f = *file_;
    bool wake = false;
    {
        std::lock_guard lock(f.mu);
        if (waiting_) {
            waiting_ = false;
            --f.waiting;
            wake = true;
        }
        if (!givesWay_) setActive(holdsLock);
        if (!holdsLock) {
            ++f.releases;
            wake = true;
        }
    }
    if (wake) f.cv.notify_all();
}

void sqliteTurn::ConnectionClosed() {
    open_ = false;
    AfterStep(false);
}

bool sqliteTurn::OthersWaiting() const {
    std::lock_guard lock(file_->mu);
    return file_->waiting - (waiting_ ? 1 : 0) > 0;
}

}  // namespace platform::sql

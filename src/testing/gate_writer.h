// Test-only: a writer that passes writes on to another one and lets a test
// control them: it counts them, can hold them back (a write waits at the
// gate until Release, like a console that is slow to take text), and can
// refuse everything after a byte budget, like a disk that fills up part-way
// through a write.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/errors.h"
#include "platform/io.h"
#include "platform/mutex.h"

namespace testsupport {

class GateWriter : public platform::io::Writer {
public:
    explicit GateWriter(platform::io::Writer& to) : to_(to) {}

    platform::io::IOResult Write(std::string_view data) override {
        platform::MutexLock lock(&mu_);
        ++writes_;
        held_ = !open_;
        cv_.NotifyAll();
        while (!open_) cv_.Wait(mu_);
        held_ = false;
        if (budget_ >= 0 && data.size() > size_t(budget_)) {
            auto res = to_.Write(data.substr(0, size_t(budget_)));
            budget_ = 0;
            return {res.n, platform::New("write test.log: no space left on device")};
        }
        if (budget_ >= 0) budget_ -= int64_t(data.size());
        return to_.Write(data);
    }

    // Later writes wait at the gate.
    void Hold() {
        platform::MutexLock lock(&mu_);
        open_ = false;
    }
    void Release() {
        platform::MutexLock lock(&mu_);
        open_ = true;
        cv_.NotifyAll();
    }
    // Waits until a write waits at the gate.
    void WaitHeld() {
        platform::MutexLock lock(&mu_);
        while (!held_) cv_.Wait(mu_);
    }
    // From now on, bytes more are taken; the write that crosses the budget
    // passes its part within it on and fails.
    void Budget(int64_t bytes) {
        platform::MutexLock lock(&mu_);
        budget_ = bytes;
    }
    int Writes() {
        platform::MutexLock lock(&mu_);
        return writes_;
    }

private:
    platform::io::Writer& to_;
    platform::Mutex mu_;
    platform::CondVar cv_;
    bool open_ GUARDED_BY(mu_) = true;
    bool held_ GUARDED_BY(mu_) = false;
    int64_t budget_ GUARDED_BY(mu_) = -1;
    int writes_ GUARDED_BY(mu_) = 0;
};

}  // namespace testsupport

// Test-only: a writer that passes writes on to another one and lets a test
// control them: it counts them, can hold them back (a write waits at the
// gate until Release, like a console that is slow to take text), and can
// refuse everything after a byte budget, like a disk that fills up part-way
// through a write.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "platform/errors.h"
#include "platform/io.h"

namespace testsupport {

class GateWriter : public platform::io::Writer {
public:
    explicit GateWriter(platform::io::Writer& to) : to_(to) {}

    platform::io::IOResult Write(std::string_view data) override {
        std::unique_lock lock(mu_);
        ++writes_;
        held_ = !open_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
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
        std::lock_guard lock(mu_);
        open_ = false;
    }
    void Release() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // Waits until a write waits at the gate.
    void WaitHeld() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return held_; });
    }
    // From now on, bytes more are taken; the write that crosses the budget
    // passes its part within it on and fails.
    void Budget(int64_t bytes) {
        std::lock_guard lock(mu_);
        budget_ = bytes;
    }
    int Writes() {
        std::lock_guard lock(mu_);
        return writes_;
    }

private:
    platform::io::Writer& to_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = true;
    bool held_ = false;
    int64_t budget_ = -1;
    int writes_ = 0;
};

}  // namespace testsupport

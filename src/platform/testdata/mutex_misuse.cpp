// Compiled, not run, by the tests of a clang build: each MISUSE_* case is a
// fault that clang's thread-safety analysis must report through the
// attributes of platform/mutex.h; with no case defined the file is correct
// and must compile without a word.
#include "platform/mutex.h"

namespace {

class counter {
public:
    int read() {
#ifdef MISUSE_READ_WITHOUT_LOCK
        return value;
#else
        platform::MutexLock lock(&mu);
        return value;
#endif
    }

    void add() EXCLUDES(mu) {
#ifdef MISUSE_HELPER_WITHOUT_LOCK
        addLocked();
#else
        platform::MutexLock lock(&mu);
        addLocked();
#endif
    }

    void addTwice() {
        add();
#ifdef MISUSE_EXCLUDED_LOCK_HELD
        platform::MutexLock lock(&mu);
#endif
        add();
    }

    void waitForValue() {
#ifdef MISUSE_WAIT_WITHOUT_LOCK
        cv.Wait(mu);
#else
        platform::MutexLock lock(&mu);
        while (value == 0) cv.Wait(mu);
#endif
    }

    void reset() {
#ifdef MISUSE_WRITE_UNDER_READER_LOCK
        platform::ReaderMutexLock lock(&smu);
#else
        platform::MutexLock lock(&smu);
#endif
        shared = 0;
    }

    void dropLockEarly() {
        platform::MutexLock lock(&mu);
        lock.Unlock();
#ifdef MISUSE_READ_AFTER_UNLOCK
        value = 0;
#endif
    }

private:
    void addLocked() REQUIRES(mu) { ++value; }

    platform::Mutex mu;
    platform::CondVar cv;
    int value GUARDED_BY(mu) = 0;
    platform::SharedMutex smu;
    int shared GUARDED_BY(smu) = 0;
};

}  // namespace

int main() {
    counter c;
    c.add();
    c.addTwice();
    c.reset();
    c.dropLockEarly();
    return c.read() == 3 ? 0 : 1;
}

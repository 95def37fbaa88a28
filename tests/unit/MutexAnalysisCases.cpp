// What clang's analysis makes of platform/Mutex.h: each misuse below must be reported where
// its `expected-warning` says, and the right uses beside them must pass unremarked. Not a
// program: the clang build's test compiles it with -verify (tests/unit/CMakeLists.txt), so a
// wrapper whose annotations stopped working, or a lock the analysis lost track of, fails it.
#include <chrono>

#include "platform/Mutex.h"

namespace hubrik::platform {
namespace {

class Counter {
public:
    void rightUses() {
        {
            const MutexLock lock(mutex_);
            ++count_;
            bumpLocked();
        }
        MutexLock lock(mutex_);
        changed_.wait(lock, [this]() REQUIRES(mutex_) { return count_ > 0; });
        (void)changed_.wait_for(lock, std::chrono::milliseconds(1),
                                [this]() REQUIRES(mutex_) { return count_ > 1; });
        lock.unlock();
        takesItsOwnLock();
        lock.lock();
        count_ = 0;
    }

    int unguardedRead() {
        // expected-warning@+1 {{reading variable 'count_' requires holding mutex 'mutex_'}}
        return count_;
    }
    void unguardedWrite() {
        // expected-warning@+1 {{writing variable 'count_' requires holding mutex 'mutex_'}}
        count_ = 1;
    }
    void helperWithoutTheLock() {
        // expected-warning@+1 {{calling function 'bumpLocked' requires holding mutex}}
        bumpLocked();
    }
    void useAfterLettingGo() {
        MutexLock lock(mutex_);
        lock.unlock();
        // expected-warning@+1 {{writing variable 'count_' requires holding mutex 'mutex_'}}
        count_ = 2;
        lock.lock();
    }
    void predicateWithoutRequires() {
        MutexLock lock(mutex_);
        changed_.wait(lock, [this] {
            // expected-warning@+1 {{reading variable 'count_' requires holding mutex 'mutex_'}}
            return count_ > 0;
        });
    }
    void ownLockWhileHeld() {
        const MutexLock lock(mutex_);
        // expected-warning@+1 {{cannot call function 'takesItsOwnLock' while mutex}}
        takesItsOwnLock();
    }

private:
    void bumpLocked() REQUIRES(mutex_) { ++count_; }
    void takesItsOwnLock() EXCLUDES(mutex_) {
        const MutexLock lock(mutex_);
        ++count_;
    }

    Mutex mutex_;
    ConditionVariable changed_;
    int count_ GUARDED_BY(mutex_) = 0;
};

}  // namespace
}  // namespace hubrik::platform

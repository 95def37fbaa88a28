// File: platform/Mutex.h
// The server's mutex, its scoped lock and its condition variable, annotated so that clang's
// -Wthread-safety checks every guard a header names: a field declared GUARDED_BY(m) read or
// written without m held, or a function marked REQUIRES(m) called without it, fails the
// clang build (preset `clang`). libstdc++'s std::mutex carries no such annotations, hence
// these thin wrappers; each is the standard type inside, with nothing added at run time.
//
// Usage:
//   platform::Mutex mutex_;
//   std::vector<int> items_ GUARDED_BY(mutex_);
//   void dropLocked() REQUIRES(mutex_);
//
//   const platform::MutexLock lock(mutex_);      // held to the end of the scope
//   platform::MutexLock lock(mutex_);            // or, to wait or let go for a while:
//   changed_.wait(lock, [this]() REQUIRES(mutex_) { return !items_.empty(); });
//   lock.unlock(); ...; lock.lock();
//
// A predicate is a function of its own to the analysis, so it says REQUIRES itself; the
// condition variable calls it with the lock held, as the standard one does.
//
// On g++ the macros expand to nothing: the annotations cost nothing there and are checked
// only by clang.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define HUBRIK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HUBRIK_THREAD_ANNOTATION(x)
#endif

/// A type that is a lock the analysis tracks.
#define CAPABILITY(x) HUBRIK_THREAD_ANNOTATION(capability(x))
/// An object that holds a capability for its lifetime (RAII).
#define SCOPED_CAPABILITY HUBRIK_THREAD_ANNOTATION(scoped_lockable)
/// A field read or written only with the capability held.
#define GUARDED_BY(x) HUBRIK_THREAD_ANNOTATION(guarded_by(x))
/// A pointer whose pointee is read or written only with the capability held.
#define PT_GUARDED_BY(x) HUBRIK_THREAD_ANNOTATION(pt_guarded_by(x))
/// The caller holds the capability.
#define REQUIRES(...) HUBRIK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
/// The caller does not hold the capability (the function takes it).
#define EXCLUDES(...) HUBRIK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) HUBRIK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) HUBRIK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) HUBRIK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) HUBRIK_THREAD_ANNOTATION(lock_returned(x))
/// Leaves a function out of the analysis. Only where the analysis cannot follow a correct
/// pattern, with the reason beside it.
#define NO_THREAD_SAFETY_ANALYSIS HUBRIK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace hubrik::platform {

class ConditionVariable;
class MutexLock;

/// std::mutex as a capability. Taken only through a MutexLock: it has no lock() of its own,
/// so std::scoped_lock or std::unique_lock over it, which the analysis cannot follow, do not
/// compile on either compiler.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

private:
    friend class MutexLock;
    std::mutex mutex_;
};

/// Holds a Mutex from construction to destruction, like std::unique_lock: it may let go with
/// unlock() and take it again with lock() in between, and a ConditionVariable waits with it.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() = default;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() { lock_.lock(); }
    void unlock() RELEASE() { lock_.unlock(); }

private:
    friend class ConditionVariable;
    std::unique_lock<std::mutex> lock_;
};

/// std::condition_variable, waited on with a MutexLock. The lock is held on return from every
/// wait, as the analysis assumes.
class ConditionVariable {
public:
    void notify_one() noexcept { condition_.notify_one(); }
    void notify_all() noexcept { condition_.notify_all(); }

    void wait(MutexLock& lock) { condition_.wait(lock.lock_); }
    template <typename Predicate>
    void wait(MutexLock& lock, Predicate ready) {
        condition_.wait(lock.lock_, std::move(ready));
    }

    template <typename Clock, typename Duration>
    std::cv_status wait_until(MutexLock& lock,
                              const std::chrono::time_point<Clock, Duration>& deadline) {
        return condition_.wait_until(lock.lock_, deadline);
    }
    template <typename Clock, typename Duration, typename Predicate>
    bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                    Predicate ready) {
        return condition_.wait_until(lock.lock_, deadline, std::move(ready));
    }

    template <typename Rep, typename Period, typename Predicate>
    bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout,
                  Predicate ready) {
        return condition_.wait_for(lock.lock_, timeout, std::move(ready));
    }

private:
    std::condition_variable condition_;
};

// Nothing added: layouts sized to cache lines (ClientWriter's) stay as they were measured.
static_assert(sizeof(Mutex) == sizeof(std::mutex) && alignof(Mutex) == alignof(std::mutex));
static_assert(sizeof(ConditionVariable) == sizeof(std::condition_variable));

}  // namespace hubrik::platform

// A reader-writer lock that lets a waiting writer in before readers that come after it.
//
// std::shared_mutex on glibc prefers readers: while readers overlap one another, a writer waits
// for as long as they keep coming, so threads that only read can hold off a writer for good. Here
// a writer waits only for the readers already inside. The lock is not recursive for readers: a
// thread that holds it shared must not take it shared again (it could wait behind a writer that
// waits for it). Meets the standard SharedMutex requirements, so std::unique_lock and
// std::shared_lock work on it.
#pragma once

#include <pthread.h>

#include <system_error>

namespace corvane::rt {

class WriterFirstSharedMutex {
 public:
  WriterFirstSharedMutex() {
    const int rc = init();
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_rwlock_init");
  }
  ~WriterFirstSharedMutex() { pthread_rwlock_destroy(&lock_); }

  WriterFirstSharedMutex(const WriterFirstSharedMutex&) = delete;
  WriterFirstSharedMutex& operator=(const WriterFirstSharedMutex&) = delete;

  void lock() { check(pthread_rwlock_wrlock(&lock_)); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }

  void lock_shared() { check(pthread_rwlock_rdlock(&lock_)); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

  // In a fork child: the lock anew, free, whatever the parent's threads held or awaited. (A child
  // cannot simply unlock what its thread took before the fork: the lock knows its writer by a
  // thread id that the child's thread no longer has.) Needs no allocation, so it cannot fail.
  void make_anew() noexcept { init(); }

 private:
  int init() noexcept {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int rc = pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
    return rc;
  }

  static void check(int rc) {
    // Only EAGAIN (too many readers) or EDEADLK (a thread's own lock taken again) can come back;
    // both are faults of the caller, as with std::shared_mutex.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_rwlock");
  }

  pthread_rwlock_t lock_;
};

}  // namespace corvane::rt

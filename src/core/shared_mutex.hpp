#pragma once
// A readers-writer lock: std::shared_mutex, but on Windows the system's slim reader/writer lock.
// MinGW-w64's std::shared_mutex stands on winpthreads' rwlock, which sets itself up on first use
// without guarding that step: two threads that take a new lock at the same moment may both get it
// exclusively. Meets the standard SharedMutex requirements (std::unique_lock, std::shared_lock).

#ifdef _WIN32
namespace qh {

class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  void* lock_ = nullptr;  // an SRWLOCK: one pointer, all zeros when unlocked (SRWLOCK_INIT)
};

}  // namespace qh
#else
#include <shared_mutex>

namespace qh {
using SharedMutex = std::shared_mutex;
}  // namespace qh
#endif

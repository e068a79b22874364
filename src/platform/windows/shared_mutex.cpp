// qh::SharedMutex (core/shared_mutex.hpp) over the system's slim reader/writer lock.
#include "core/shared_mutex.hpp"

#include <windows.h>

namespace qh {
namespace {

// srw reinterprets the void* member as the lock itself, which needs equal sizes.
static_assert(sizeof(SRWLOCK) == sizeof(void*), "an SRWLOCK is one pointer");

// Taken by reference because the lock's state lives in the member; a copy would be a different
// lock.
PSRWLOCK srw(void*& lock) { return reinterpret_cast<PSRWLOCK>(&lock); }

}  // namespace

// Not recursive: a thread that already holds the lock deadlocks here.
void SharedMutex::lock() { ::AcquireSRWLockExclusive(srw(lock_)); }
bool SharedMutex::try_lock() { return ::TryAcquireSRWLockExclusive(srw(lock_)) != 0; }
void SharedMutex::unlock() { ::ReleaseSRWLockExclusive(srw(lock_)); }
void SharedMutex::lock_shared() { ::AcquireSRWLockShared(srw(lock_)); }
bool SharedMutex::try_lock_shared() { return ::TryAcquireSRWLockShared(srw(lock_)) != 0; }
void SharedMutex::unlock_shared() { ::ReleaseSRWLockShared(srw(lock_)); }

}  // namespace qh

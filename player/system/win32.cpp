/*
 * Windows versions of the priority and semaphore calls: each priority level maps onto the system's
 * own thread level, the process goes to the above-normal class, and Semaphore wraps a kernel
 * semaphore object created in the constructor and closed in the destructor.
 */
#include "threads.h"

#include <windows.h>

#include <climits>
#include <system_error>

namespace quenda::system {
namespace {

int windowsLevel(ThreadPriority priority) {
    switch (priority) {
        case ThreadPriority::BelowNormal: return THREAD_PRIORITY_BELOW_NORMAL;
        case ThreadPriority::Normal: return THREAD_PRIORITY_NORMAL;
        case ThreadPriority::AboveNormal: return THREAD_PRIORITY_ABOVE_NORMAL;
        case ThreadPriority::TimeCritical: return THREAD_PRIORITY_TIME_CRITICAL;
    }
    // Reached only for a value outside the enumeration, which then gets the normal level.
    return THREAD_PRIORITY_NORMAL;
}

}  // namespace

// Windows grants every level to any user: the levels are the system's own.
bool setCurrentThreadPriority(ThreadPriority priority) {
    return SetThreadPriority(GetCurrentThread(), windowsLevel(priority)) != 0;
}

bool raiseProcessPriority() { return SetPriorityClass(GetCurrentProcess(), ABOVE_NORMAL_PRIORITY_CLASS) != 0; }

// A failed creation throws, so a constructed Semaphore always holds a handle.
Semaphore::Semaphore(int initial) : handle_(CreateSemaphoreW(nullptr, initial, LONG_MAX, nullptr)) {
    if (handle_ == nullptr) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateSemaphoreW");
    }
}

Semaphore::~Semaphore() { CloseHandle(handle_); }

// ReleaseSemaphore fails only past LONG_MAX counts, which the pump's single
// hand-off never reaches.
void Semaphore::release() { ReleaseSemaphore(handle_, 1, nullptr); }

void Semaphore::acquire() { WaitForSingleObject(handle_, INFINITE); }

bool Semaphore::tryAcquireFor(std::chrono::milliseconds timeout) {
    // Negative timeouts become a zero-wait poll; counts at or above INFINITE are cut to INFINITE -
    // 1, so a long timeout never turns into an endless wait.
    const auto ms = timeout.count() <= 0 ? 0 : timeout.count() >= INFINITE ? INFINITE - 1 : timeout.count();
    // A timeout or a failed wait both return false.
    return WaitForSingleObject(handle_, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

}  // namespace quenda::system

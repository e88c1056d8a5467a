// Threads, scheduling levels and the counting semaphore the player's threads
// share. A thin layer over the C++ standard library and the system's own
// thread services: posix.cpp on Linux, win32.cpp on Windows.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#ifndef _WIN32
#include <semaphore>
#endif
#include <stop_token>
#include <string>
#include <thread>

namespace quenda::system {

// The scheduling levels the player asks for, from lowest to highest. Windows
// has them as they are; on Linux they map to the nearest levels: real-time
// where the system permits, otherwise nice values.
enum class ThreadPriority { BelowNormal, Normal, AboveNormal, TimeCritical };

// Sets the calling thread's scheduling level. A refused change is ignored: the
// thread keeps the level it had, or, asking for normal or more, goes as far
// toward it as the system allows. Below normal is refused unless the thread
// could come back to normal afterwards (root, CAP_SYS_NICE or a large enough
// RLIMIT_NICE): Linux never lets an ordinary thread lower its nice value again,
// and the threads it starts would inherit the lower level too. Returns whether
// the change took.
bool setCurrentThreadPriority(ThreadPriority priority);

// Raises the whole process to the above-normal class: every thread's nice value
// drops by the class step now, and the levels set later keep that offset; a
// refusal is ignored. Returns whether every running thread took the change.
bool raiseProcessPriority();

#ifndef _WIN32
// The nice value a level maps to while no real-time policy applies, with the
// process class offset included. Exposed so tests can check the mapping.
int niceValueFor(ThreadPriority priority);
#endif

#ifndef _WIN32
// What the output thread got when it asked to play in real time. (On Windows
// the output registers its thread with the multimedia class scheduler
// itself, which any user may.)
struct RealtimeGrant {
    enum class Way {
        Fifo,         // SCHED_FIFO, set by the process itself
        RealtimeKit,  // real time granted by the desktop's broker
        Nice,         // no real time: the best nice value the process may have
    };
    Way way = Way::Nice;
    // The real-time priority, or the nice value.
    int level = 0;
    // One sentence for the user: what the thread got and why, naming the
    // failing calls and their reasons where real time was refused.
    std::string report;
};

// Makes the calling thread the output thread: real time above every other
// level of the player, so that the pump and the convolution workers, whatever
// they were granted, never run above it. In this order: SCHED_FIFO where the
// process may set it (root, CAP_SYS_NICE, RLIMIT_RTPRIO); else the desktop's
// real-time broker (RealtimeKit on Linux); else the strongest nice value the
// process may have. Blocks for at most a few seconds while a broker answers.
RealtimeGrant makeCurrentThreadRealtime();
#endif

// A joinable thread that is asked, not forced, to stop: the body receives a
// stop token and checks it at points where it holds no lock, so stopping it
// at teardown leaves nothing locked. Destruction asks it to stop and joins.
class Thread {
public:
    Thread() = default;
    explicit Thread(std::function<void(std::stop_token)> body)
        : finished_(std::make_shared<std::atomic<bool>>(false)),
          thread_([body = std::move(body), finished = finished_](std::stop_token token) {
              body(token);
              finished->store(true, std::memory_order_release);
          }) {}
    Thread(Thread&&) = default;
    Thread& operator=(Thread&&) = default;
    ~Thread() = default;

    // Whether a body was started and has not returned yet.
    bool running() const { return finished_ && !finished_->load(std::memory_order_acquire); }
    bool joinable() const { return thread_.joinable(); }
    void requestStop() { thread_.request_stop(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    // Shared with the body so that a moved Thread still sees its end.
    std::shared_ptr<std::atomic<bool>> finished_;
    std::jthread thread_;
};

// A counting semaphore with the largest count the platform allows. Releasing
// never blocks, so the output thread may release from its real-time path.
// Windows has its own semaphore object: MinGW's std::counting_semaphore loses
// wake-ups there.
class Semaphore {
public:
    explicit Semaphore(int initial = 0);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void release();
    void acquire();
    // Waits at most `timeout`; true when a count was taken.
    bool tryAcquireFor(std::chrono::milliseconds timeout);

private:
#ifdef _WIN32
    void* handle_;  // the semaphore object's HANDLE
#else
    std::counting_semaphore<INT_MAX> sem_;
#endif
};

#ifndef _WIN32
inline Semaphore::Semaphore(int initial) : sem_(initial) {}
inline Semaphore::~Semaphore() = default;
inline void Semaphore::release() { sem_.release(); }
inline void Semaphore::acquire() { sem_.acquire(); }
inline bool Semaphore::tryAcquireFor(std::chrono::milliseconds timeout) { return sem_.try_acquire_for(timeout); }
#endif

}  // namespace quenda::system

// The buffer between a stream's network thread, which writes decoded float
// stereo into it, and pull(), which reads it out: a ring of fixed size with one
// writer and one reader, whose bytes are copied outside the lock. It also
// tells how the reader came to the end, since the end is seen where the bytes
// run out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace quenda::station {

class SampleRing {
public:
    // What the reader met first: the writer's end after the last byte, or stop().
    enum class End { None, Finished, Stopped };

    // Takes `capacity` bytes, not value-initialised: pages are touched only as
    // audio arrives. False when memory ran out.
    bool allocate(std::size_t capacity);
    std::size_t capacity() const { return capacity_; }

    // Writer: copies all `bytes`, waiting while the ring is full. `waited` is
    // set when it had to wait for room. False once the ring is stopped.
    bool write(const std::uint8_t* src, std::size_t bytes, bool& waited);
    // Writer: nothing more comes; the reader gets -1 once it has read the rest.
    void finish();
    // Writer: waits `pause` or until the ring is stopped; true when stopped.
    bool waitForStop(std::chrono::steady_clock::duration pause);

    // Reader: waits up to `wait` for bytes, then copies up to `length` of them
    // to `dst` and returns how many (0 when none came in time), or -1 once the
    // ring is stopped, or finished with nothing left. One reader at a time.
    std::int32_t read(void* dst, std::uint32_t length, std::chrono::milliseconds wait);

    // Either side: later writes fail and later reads return -1; wakes both.
    void stop();

    // How reading ended; None until read() returned -1 or stop() was called.
    End end() const;

private:
    std::int32_t endOfData();  // with mutex_ held

    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_ = 0;
    std::mutex readerMutex_;
    mutable std::mutex mutex_;
    std::condition_variable dataReady_;
    std::condition_variable spaceReady_;  // also wakes the writer's pauses on stop
    std::size_t readPos_ = 0;  // guarded by mutex_
    std::size_t held_ = 0;     // guarded by mutex_
    bool finished_ = false;    // guarded by mutex_
    bool stopped_ = false;     // guarded by mutex_
    End end_ = End::None;      // guarded by mutex_
};

}  // namespace quenda::station

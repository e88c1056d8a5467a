/*
 * A fixed-size byte ring shared by one writer and one reader under mutex_. Each side reserves its
 * span under the lock and copies it without the lock, then publishes the change by moving held_ or
 * readPos_. The writer wakes the reader through dataReady_ and the reader wakes the writer through
 * spaceReady_. finish() and stop() set flags that both waits check, and end_ keeps whichever
 * ending the reader met first.
 */
#include "station/sample_ring.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace quenda::station {

bool SampleRing::allocate(std::size_t capacity) {
    // nothrow turns an allocation failure into a null pointer, so capacity_ drops to 0 instead of
    // an exception escaping.
    bytes_.reset(new (std::nothrow) std::uint8_t[capacity]);
    capacity_ = bytes_ ? capacity : 0;
    return bytes_ != nullptr;
}

bool SampleRing::write(const std::uint8_t* src, std::size_t bytes, bool& waited) {
    while (bytes > 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Set only when the ring is already full on entry to this pass, that is, when the wait
        // below really blocks.
        if (held_ == capacity_) waited = true;
        spaceReady_.wait(lock, [this] { return held_ < capacity_ || stopped_; });
        if (stopped_) return false;
        // The free space starts just past the held bytes, wrapping around: with capacity 8,
        // readPos_ 6 and held_ 3, writing starts at 1.
        const std::size_t writePos = (readPos_ + held_) % capacity_;
        // Capped by the request, the free room and the bytes left before the wrap, so that each
        // pass is one contiguous memcpy.
        const std::size_t n = std::min({bytes, capacity_ - held_, capacity_ - writePos});
        lock.unlock();
        // The reader never touches the free bytes after its `held_` ones.
        std::memcpy(bytes_.get() + writePos, src, n);
        lock.lock();
        held_ += n;
        lock.unlock();
        dataReady_.notify_one();
        src += n;
        bytes -= n;
    }
    return true;
}

void SampleRing::finish() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    dataReady_.notify_all();
}

bool SampleRing::waitForStop(std::chrono::steady_clock::duration pause) {
    std::unique_lock<std::mutex> lock(mutex_);
    return spaceReady_.wait_for(lock, pause, [this] { return stopped_; });
}

std::int32_t SampleRing::read(void* dst, std::uint32_t length, std::chrono::milliseconds wait) {
    const std::lock_guard<std::mutex> oneReader(readerMutex_);
    // Keeps n within what the int32 return value can carry.
    length = std::min<std::uint32_t>(length, INT32_MAX);
    std::unique_lock<std::mutex> lock(mutex_);
    // On timeout the predicate is false and the code falls through with nothing held, which
    // returns 0.
    dataReady_.wait_for(lock, wait, [this] { return held_ > 0 || finished_ || stopped_; });
    // stop() wins over bytes still held: they are dropped and not read.
    if (stopped_) return endOfData();
    if (held_ == 0) return finished_ ? endOfData() : 0;
    const std::size_t n = std::min<std::size_t>(length, held_);
    if (n == 0) return 0;
    const std::size_t start = readPos_;
    lock.unlock();
    // The writer never touches the `held_` bytes after readPos_, so they are
    // copied without the lock.
    const std::size_t first = std::min(n, capacity_ - start);
    std::memcpy(dst, bytes_.get() + start, first);
    // Copies the part that wrapped to the ring's start. n - first is 0 when the span does not
    // wrap.
    std::memcpy(static_cast<std::uint8_t*>(dst) + first, bytes_.get(), n - first);
    lock.lock();
    readPos_ = (readPos_ + n) % capacity_;
    held_ -= n;
    lock.unlock();
    spaceReady_.notify_one();
    return static_cast<std::int32_t>(n);
}

void SampleRing::stop() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        // Marked only if the reader has not already met the end, so end() reports whichever came
        // first.
        if (end_ == End::None) end_ = End::Stopped;
    }
    dataReady_.notify_all();
    spaceReady_.notify_all();
}

SampleRing::End SampleRing::end() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return end_;
}

std::int32_t SampleRing::endOfData() {
    // Called under mutex_ from read(); an earlier stop() keeps End::Stopped.
    if (end_ == End::None) end_ = End::Finished;
    return -1;
}

}  // namespace quenda::station

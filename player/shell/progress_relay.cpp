#include "shell/progress_relay.h"

#include <algorithm>
#include <limits>

namespace quenda::shell {

BarLevel barLevel(std::int64_t value, std::int64_t maximum)
{
    maximum = std::max<std::int64_t>(maximum, 1);
    value = std::clamp<std::int64_t>(value, 0, maximum);
    // Bars count in int; larger ranges are scaled down together.
    constexpr std::int64_t limit = std::numeric_limits<int>::max();
    if (maximum > limit) {
        const std::int64_t divisor = maximum / limit + 1;
        value /= divisor;
        maximum /= divisor;
    }
    return BarLevel{static_cast<int>(value), static_cast<int>(maximum)};
}

void ProgressRelay::set(std::int64_t value, std::int64_t maximum)
{
    // A value and a maximum from two different calls may meet in one take;
    // the next take, a read later, has the pair that belongs together.
    value_.store(value, std::memory_order_relaxed);
    maximum_.store(maximum, std::memory_order_relaxed);
    changed_.store(true, std::memory_order_release);
}

void ProgressRelay::streamEnded() { ended_.store(true, std::memory_order_release); }

std::optional<BarLevel> ProgressRelay::takeLevel()
{
    if (!changed_.exchange(false, std::memory_order_acquire)) return std::nullopt;
    return barLevel(value_.load(std::memory_order_relaxed), maximum_.load(std::memory_order_relaxed));
}

bool ProgressRelay::takeStreamEnded()
{
    if (endTaken_ || !ended_.load(std::memory_order_acquire)) return false;
    endTaken_ = true;
    return true;
}

}  // namespace quenda::shell

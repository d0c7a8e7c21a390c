#include "run/elapsed.h"

namespace loadgen {

int64_t nanosecondsBetween(std::chrono::steady_clock::time_point from,
                           std::chrono::steady_clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

double elapsedSeconds(int64_t nanoseconds) {
    constexpr int64_t perSecond = 1'000'000'000;
    return static_cast<double>(nanoseconds / perSecond) +
           static_cast<double>(nanoseconds % perSecond) / 1e9;
}

}  // namespace loadgen

/*
 * Computes the pause between cycles from the caller's count of failures and its fraction, keeping
 * no state.
 */
#include "backoff.h"

#include <algorithm>

namespace {

// The longest back-off: the larger of check_interval and this.
const int kMaxBackOffSeconds = 300;

}  // namespace

long long backOffSeconds(int interval, int failedInRow) {
    if (failedInRow <= 0) return interval;
    long long ceiling = std::max(interval, kMaxBackOffSeconds);
    long long pause = interval > 0 ? interval : 1;
    // With interval 60 and 3 failures the pause goes 120, 240, 480 and is cut to 300; stopping at
    // the ceiling prevents overflow.
    for (int i = 0; i < failedInRow && pause < ceiling; ++i) pause *= 2;
    return std::min(pause, ceiling);
}

long long spreadMillis(long long seconds, double fraction) {
    long long millis = seconds * 1000;
    fraction = std::clamp(fraction, 0.0, 1.0);
    return millis - static_cast<long long>(static_cast<double>(millis) / 10 * fraction);
}

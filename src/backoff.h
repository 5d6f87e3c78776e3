// The pause after cycles in which the server failed: a fleet whose server is down waits longer
// and longer instead of asking again every check_interval.
#pragma once

// The pause in whole seconds after failedInRow cycles in a row in which the server failed:
// interval when there was none; else interval (1 s when it is 0) doubled for each such cycle,
// at most the larger of interval and 300 s.
long long backOffSeconds(int interval, int failedInRow);

// seconds in milliseconds, made shorter by up to 10 %: fraction (in [0, 1)) of that tenth.
// Agents that failed together do not all ask again in the same second.
long long spreadMillis(long long seconds, double fraction);

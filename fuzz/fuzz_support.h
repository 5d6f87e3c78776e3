// What every fuzz target shares: a quiet log, and a scratch directory on tmpfs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzing {

// Sends the agent's log to /dev/null and its debug echo (standard output) there too, so a
// run prints only libFuzzer's own lines. Called from LLVMFuzzerInitialize.
void quietAgent();

// A fresh directory under /dev/shm (tmpfs: fsync costs nothing), created once per process.
const std::string& scratchDir();

// Removes everything inside dir, leaving dir itself.
void emptyDirectory(const std::string& dir);

// Stops the run with a message: libFuzzer records the input as a crash.
[[noreturn]] void fail(const std::string& what, const std::string& input);

}  // namespace fuzzing

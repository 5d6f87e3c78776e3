/*
 * Silences a fuzz process's log and standard output, lends it one lazily made scratch directory
 * that is removed at normal exit, and aborts with the input on a failed check.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "log.h"

namespace fuzzing {

void quietAgent() {
    logFilePath = "/dev/null";
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
}

namespace {

std::string& scratchPath() {
    static std::string path;
    return path;
}

void removeScratch() {
    std::error_code ec;
    if (!scratchPath().empty()) std::filesystem::remove_all(scratchPath(), ec);
}

}  // namespace

const std::string& scratchDir() {
    if (scratchPath().empty()) {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char pattern[] = "/dev/shm/kestro-fuzz-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        scratchPath() = pattern;
        // Registered after the static path is constructed, so at exit the removal runs before that
        // string is destroyed.
        std::atexit(removeScratch);
    }
    return scratchPath();
}

void emptyDirectory(const std::string& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::filesystem::remove_all(entry.path(), ec);
    }
}

void fail(const std::string& what, const std::string& input) {
    // The text stops at 400 bytes or the first NUL; the count is the full size.
    std::fprintf(stderr, "\nFUZZ CHECK FAILED: %s\ninput (%zu bytes): %.400s\n", what.c_str(),
                 input.size(), input.c_str());
    std::abort();
}

}  // namespace fuzzing

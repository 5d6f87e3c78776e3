// Whole-file and whole-buffer input and output that the modules share.
#pragma once

#include <optional>
#include <string>

// Writes all of data to fd, again after EINTR and short writes; false on a write error (errno
// tells which).
bool writeAll(int fd, const std::string& data);

// The whole content of the file at path; nullopt when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path);

// Whole-file and whole-buffer input and output that the modules share.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

// Writes all of data to fd, again after EINTR and short writes; false on a write error (errno
// tells which).
bool writeAll(int fd, const std::string& data);
bool writeAll(int fd, const char* data, size_t size);

// strerror(error) as a string.
std::string systemError(int error);

// A name no other file in a directory is likely to have: prefix, then the process and a counter
// and a random number, so that two agents (or an agent and the one that crashed before it)
// never write to the same temporary file.
std::string temporaryName(const std::string& prefix);

// How replaceFileAt makes the new file.
struct FileReplacement {
    mode_t mode = 0644;
    // The content is flushed before the rename and the directory after it, so that a crash
    // leaves the old file or the new one on disk too, not only to readers.
    bool durable = false;
    // The start of the temporary file's name; with a dot first, and no suffix of the file's at
    // the end, neither a reader globbing "*.prom" nor one opening the name sees it half-written.
    std::string temporaryPrefix = ".tmp-";
};

// Where replaceFileAt failed.
enum class ReplaceFailure { None, Create, Write };

// The one atomic write: replaces name in the directory open as dirFd with content through a
// temporary file in that directory and a rename, so a reader sees the old file or the new one
// (a link at name is replaced, never followed). None on success; otherwise whether the
// temporary file could not be made or the content not put in place, errno telling why, and no
// temporary file left behind.
ReplaceFailure replaceFileAt(int dirFd, const std::string& name, const std::string& content,
                             const FileReplacement& how);

// The content of the file open as fd, read from its start; nullopt on a read error or when it
// holds more than limit bytes.
std::optional<std::string> readDescriptor(int fd, size_t limit);

// The whole content of the file at path; nullopt when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path);

// The text with every control byte and DEL as \xNN, so that a string from the server or the
// file system cannot act on a terminal or split a line-based file. Bytes in kept stay as they
// are (a diff keeps tab and line feed); bytes in alsoEscaped are escaped too (the backslash,
// for text that must read back unambiguously).
std::string printable(const std::string& text, const char* kept = "", const char* alsoEscaped = "");

// False for a path open(2) cannot name as written: empty, or with a zero byte in it (the C
// string would name a different, shorter path).
bool isUsablePath(const std::string& path);

// The bytes as lower-case hex digits, two per byte.
std::string hexDigest(const unsigned char* bytes, size_t size);

// Standard base64 with padding; decoding is strict (no blanks, no missing or extra padding) and
// gives nullopt for anything else.
std::string encodeBase64(const std::string& bytes);
std::optional<std::string> decodeBase64(const std::string& text);

// Files that tell a root agent what to do (its configuration, the certificates it trusts) or
// that it appends to (its log): opened without following a final link, a link above it that
// root does not own, or waiting on a FIFO, and judged on the open descriptor, so that no file
// swapped in between a look and the open is ever read or written.
#pragma once

#include <sys/stat.h>

#include <string>

// The largest configuration or certificate file the agent reads.
constexpr long long kMaxTrustedFileSize = 1 << 20;

// Opens path for reading and checks the file opened: it must be a regular file of at most
// 1 MiB and, when the agent runs as root, owned by root and writable by no group or other
// user (and no symbolic link, nor reached through a link in its directories that root does not
// own). Returns the descriptor. On a file that is there but may not be used: -1 and the reason
// in refusal ("not a regular file", "owned by uid <n>, not root", "writable by group or others
// (mode <octal>)", "larger than 1 MiB", "refusing to follow a symbolic link owned by uid
// <n>"). On a file that cannot be
// opened: -1, refusal empty and errno set.
int openTrustedFile(const std::string& path, std::string& refusal);

// The whole content of such a file into content (and what fstat told of it into seen, when
// given); false as openTrustedFile fails (a read error gives refusal empty and errno set; a
// file that grew past 1 MiB meanwhile is refused too).
bool readTrustedFile(const std::string& path, std::string& content, std::string& refusal,
                     struct stat* seen = nullptr);

// "Refusing <what> <path>: <reason>", the one line every refusal is reported with.
std::string refusalLine(const std::string& what, const std::string& path,
                        const std::string& reason);

// refusalLine for the file at path when openTrustedFile refuses it; "" when it may be used,
// cannot be opened at all (the reader reports that) or path is empty.
std::string trustRefusal(const std::string& what, const std::string& path);

// Opens the log at path to append (creating it with mode) and, when the agent runs as root,
// checks the file opened: no symbolic link (nor reached through a link in its directories that
// root does not own), a regular file, owned by root, one link. Returns the descriptor; -1 with
// the reason in refusal ("a symbolic link", "not a regular file", "owned by uid <n>, not root",
// "has <n> hard links", "refusing to follow a symbolic link owned by uid <n>"), or -1 with
// refusal empty and errno set
// when it cannot be opened.
int openTrustedLog(const std::string& path, unsigned mode, std::string& refusal);

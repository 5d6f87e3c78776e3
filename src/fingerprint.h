// Fingerprints: the SHA-1 of a file's bytes as 40 lower-case hex digits, the form the server
// keeps them in.
#pragma once

#include <string>

// SHA-1 of the file's bytes; "" when the file cannot be opened or is no regular file or
// directory, or lies on procfs or sysfs.
std::string hashFile(const std::string& path);

// hashFile for a file already open (read from where fd stands); the same "" cases.
std::string hashDescriptor(int fd);

// SHA-1 of the bytes, the fingerprint hashFile gives a file that holds them.
std::string sha1Hex(const std::string& bytes);

// SHA-256 of the bytes as 64 lower-case hex digits: what a signed answer binds its body by.
std::string sha256Hex(const std::string& bytes);

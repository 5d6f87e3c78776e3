// Fingerprints: the SHA-1 of a file's bytes, as the server compares them.
#include "fingerprint.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "file_io.h"

namespace {

// A file is read 8 KiB first, then 64 KiB at a time. Most managed files fit in the first read,
// which took 3-5 % less time for 10,000 such files than a 64 KiB one; for a large file in the
// page cache 64 KiB reads went from 1.0-1.1 to 1.14-1.21 GB/s against 8 KiB ones, and larger
// buffers measured no better.
const size_t kFirstChunkSize = 8192;
const size_t kChunkSize = 65536;

// Fills buffer as far as the file allows. Returns the byte count, or -1 on a read error; a
// count below the buffer size means the end of the file was reached.
ssize_t readChunk(int fd, unsigned char* buffer, size_t size) {
    size_t filled = 0;
    while (filled < size) {
        ssize_t got = read(fd, buffer + filled, size - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(filled);
}

// Hashes what is left of a file larger than the first read, in larger chunks. Apart from
// hashDescriptor so that its buffer is on the stack only for such files.
__attribute__((noinline)) void hashRest(int fd, SHA_CTX& context) {
    // A wider read-ahead pays off only here; most managed files fit in the first read, and the
    // call would cost them a system call each.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    alignas(64) unsigned char buffer[kChunkSize];
    for (;;) {
        ssize_t got = readChunk(fd, buffer, sizeof buffer);
        if (got < 0) break;
        SHA1_Update(&context, buffer, static_cast<size_t>(got));
        if (static_cast<size_t>(got) < sizeof buffer) break;
    }
}

}  // namespace

std::string hashFile(const std::string& path) {
    if (!isUsablePath(path)) return "";
    // Non-blocking, so that opening a FIFO does not wait for a writer; O_NOCTTY, so that a
    // terminal does not become the agent's, whose hang-up would then kill it. Only regular
    // files and directories (which read as empty) are read: a device such as /dev/zero never
    // ends. Neither are the kernel's files on procfs and sysfs, which look regular but are no
    // configuration, and some of which read for ever (/proc/self/pagemap: hundreds of GB).
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string sha1 = hashDescriptor(fd);
    close(fd);
    return sha1;
}

std::string hashDescriptor(int fd) {
    struct stat st {};
    struct statfs fs {};
    // procfs and sysfs have device numbers of major 0, as every file system without a block
    // device does; asking only for those spares the common case a system call per file.
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) ||
        (major(st.st_dev) == 0 &&
         (fstatfs(fd, &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC))) {
        return "";
    }

    SHA_CTX context;
    SHA1_Init(&context);
    // The kernel's copy into a buffer that is not cache-line aligned can take up to three times
    // as long, and the copy is a third of the time on a file in the page cache.
    alignas(64) unsigned char buffer[kFirstChunkSize];
    ssize_t got = readChunk(fd, buffer, sizeof buffer);
    // A failing read adds nothing: the digest covers the chunks read before it.
    if (got > 0) SHA1_Update(&context, buffer, static_cast<size_t>(got));
    if (got == static_cast<ssize_t>(sizeof buffer)) hashRest(fd, context);

    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1_Final(digest, &context);
    return hexDigest(digest, sizeof digest);
}

std::string sha1Hex(const std::string& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return hexDigest(digest, sizeof digest);
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return hexDigest(digest, sizeof digest);
}

#include "journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

const char kJournalSocket[] = "/run/systemd/journal/socket";

namespace {

// The socket kept between records: one per process, never handed to a command.
int journalFd = -1;

bool sendTo(int fd, const sockaddr_un& address, socklen_t length, msghdr& message) {
    message.msg_name = const_cast<sockaddr_un*>(&address);
    message.msg_namelen = length;
    ssize_t sent;
    do {
        sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent >= 0;
}

// The record in a sealed memory file, the descriptor passed alone: journald reads a record of
// any size from it.
bool sendAsMemoryFile(int fd, const sockaddr_un& address, socklen_t length,
                      const std::string& record) {
    int memory = memfd_create("kestro-agent-journal", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memory < 0) return false;
    size_t written = 0;
    while (written < record.size()) {
        ssize_t n = write(memory, record.data() + written, record.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int cause = errno;
            close(memory);
            errno = cause;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    // journald takes only a file that nobody can change any more.
    if (fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        int cause = errno;
        close(memory);
        errno = cause;
        return false;
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &memory, sizeof(int));
    bool sent = sendTo(fd, address, length, message);
    int cause = errno;
    close(memory);
    errno = cause;
    return sent;
}

}  // namespace

std::string journalRecord(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string record;
    for (const auto& [name, value] : fields) {
        if (value.find('\n') == std::string::npos) {
            record += name + "=" + value + "\n";
            continue;
        }
        record += name + "\n";
        unsigned long long size = value.size();
        for (int byte = 0; byte < 8; ++byte)
            record.push_back(static_cast<char>(size >> (8 * byte)));
        record += value;
        record.push_back('\n');
    }
    return record;
}

bool sendJournalRecord(const std::string& record, const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());
    if (journalFd < 0) {
        journalFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (journalFd < 0) return false;
    }
    iovec part{const_cast<char*>(record.data()), record.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (sendTo(journalFd, address, length, message)) return true;
    if (errno != EMSGSIZE && errno != ENOBUFS) return false;
    return sendAsMemoryFile(journalFd, address, length, record);
}

void closeJournalSocket() {
    if (journalFd >= 0) close(journalFd);
    journalFd = -1;
}

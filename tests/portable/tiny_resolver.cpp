// A DNS server of a few dozen lines for the portable binary's test: on 127.0.0.1:53 (UDP) it
// answers the A query for one name with one address, and every other question with no
// address, so that the agent in the empty root resolves the server's name over DNS the way
// a host's resolver would have it resolved, inside the test's own network namespace.
//
//   tiny_resolver NAME IPV4
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The question's name as dotted lower-case text and the offset after QTYPE and QCLASS;
// false for a packet that holds no plain question.
bool readQuestion(const unsigned char* packet, size_t size, std::string& name, size_t& end,
                  int& type) {
    size_t at = 12;
    while (at < size && packet[at] != 0) {
        size_t length = packet[at++];
        if (length > 63 || at + length > size) return false;
        if (!name.empty()) name.push_back('.');
        for (size_t i = 0; i < length; ++i) {
            name.push_back(static_cast<char>(std::tolower(packet[at + i])));
        }
        at += length;
    }
    if (at + 5 > size) return false;
    type = packet[at + 1] << 8 | packet[at + 2];
    end = at + 5;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tiny_resolver NAME IPV4\n");
        return 2;
    }
    std::string wanted = argv[1];
    for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    in_addr address{};
    if (inet_pton(AF_INET, argv[2], &address) != 1) {
        std::fprintf(stderr, "tiny_resolver: %s is no IPv4 address\n", argv[2]);
        return 2;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(53);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::fprintf(stderr, "tiny_resolver: cannot listen on 127.0.0.1:53: %s\n",
                     std::strerror(errno));
        return 1;
    }
    std::printf("tiny_resolver: %s is %s\n", argv[1], argv[2]);
    std::fflush(stdout);
    for (;;) {
        unsigned char packet[512];
        sockaddr_in peer{};
        socklen_t peerSize = sizeof peer;
        ssize_t got =
            recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&peer), &peerSize);
        if (got < 12) continue;
        std::string name;
        size_t end = 0;
        int type = 0;
        if (!readQuestion(packet, static_cast<size_t>(got), name, end, type)) continue;
        std::printf("asked %s type %d\n", name.c_str(), type);
        std::fflush(stdout);
        unsigned char answer[512];
        std::memcpy(answer, packet, end);
        bool known = name == wanted;
        answer[2] = 0x84 | (packet[2] & 0x01);  // a response, authoritative, RD echoed
        answer[3] = known ? 0x00 : 0x03;        // NOERROR, or NXDOMAIN for any other name
        answer[4] = 0, answer[5] = 1;           // one question
        answer[6] = 0, answer[7] = known && type == 1 ? 1 : 0;
        std::memset(answer + 8, 0, 4);
        size_t size = end;
        if (known && type == 1) {
            const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
            std::memcpy(answer + size, record, sizeof record);
            size += sizeof record;
            std::memcpy(answer + size, &address, 4);
            size += 4;
        }
        sendto(fd, answer, size, 0, reinterpret_cast<sockaddr*>(&peer), peerSize);
    }
}

// Records every TCP connection attempt to a port on the loopback interface of this network
// namespace, whether or not anything listens there: one line "<seconds since the epoch>" per
// SYN (without ACK) to the port, IPv4 and IPv6. With the server stopped its own request log is
// silent, yet the clients' attempts still arrive as SYNs answered by a reset; this is how
// scripts/bench-fleet.sh counts what a fleet sends during an outage.
//
//   bench_connection_log <port> <seconds> [bytes]
//       runs for at most that many seconds (or until SIGTERM/SIGINT), lines on standard output;
//       with "bytes", also one line "<seconds since the epoch> <payload bytes>" per TCP segment
//       to or from the port that carries data (both directions: what the wire carries)
//
// Needs root (a packet socket) and is meant for a private network namespace (unshare -n).
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

volatile sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

double nowSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The TCP header of an IPv4 or IPv6 packet carrying TCP (no IPv6 extension headers: the
// kernel's own SYNs carry none); null otherwise.
const unsigned char* tcpHeader(const unsigned char* packet, ssize_t size, unsigned short protocol) {
    if (protocol == ETH_P_IP && size >= 20 && (packet[0] >> 4) == 4 && packet[9] == IPPROTO_TCP) {
        ssize_t headerBytes = (packet[0] & 0x0f) * 4;
        return size >= headerBytes + 20 ? packet + headerBytes : nullptr;
    }
    if (protocol == ETH_P_IPV6 && size >= 60 && (packet[0] >> 4) == 6 && packet[6] == IPPROTO_TCP) {
        return packet + 40;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    bool bytes = argc == 4 && std::strcmp(argv[3], "bytes") == 0;
    if (argc != 3 && !bytes) {
        std::fprintf(stderr, "usage: %s <port> <seconds> [bytes]\n", argv[0]);
        return 2;
    }
    int port = std::atoi(argv[1]);
    double seconds = std::atof(argv[2]);
    if (port <= 0 || port > 65535 || seconds <= 0) {
        std::fprintf(stderr, "%s: a port of 1-65535 and a positive number of seconds\n", argv[0]);
        return 2;
    }

    struct sigaction stop {};
    stop.sa_handler = requestStop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot open a packet socket: %s\n", argv[0],
                     std::strerror(errno));
        return 1;
    }
    sockaddr_ll lo{};
    lo.sll_family = AF_PACKET;
    lo.sll_protocol = htons(ETH_P_ALL);
    lo.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (lo.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&lo), sizeof lo) != 0) {
        std::fprintf(stderr, "%s: cannot bind to lo: %s\n", argv[0], std::strerror(errno));
        return 1;
    }
    // Packets on lo are up to 64 KiB, and a full buffer drops them unseen: room for a burst.
    int room = 64 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    // The caller waits for this line before it starts the clients, so no attempt is missed.
    std::fprintf(stderr, "listening on lo for SYNs to port %d\n", port);

    double deadline = nowSeconds(CLOCK_MONOTONIC) + seconds;
    unsigned char packet[256];
    long seen = 0;
    while (!stopRequested) {
        double left = deadline - nowSeconds(CLOCK_MONOTONIC);
        if (left <= 0) break;
        pollfd ready{fd, POLLIN, 0};
        int polled = poll(&ready, 1, static_cast<int>(left * 1000) + 1);
        if (polled < 0 && errno != EINTR) {
            std::fprintf(stderr, "%s: poll: %s\n", argv[0], std::strerror(errno));
            return 1;
        }
        if (polled <= 0) continue;
        sockaddr_ll from{};
        socklen_t fromSize = sizeof from;
        ssize_t size = recvfrom(fd, packet, sizeof packet, MSG_TRUNC,
                                reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (size < 0) continue;
        // Each packet on lo passes twice, leaving and arriving; count its arrival.
        if (from.sll_pkttype == PACKET_OUTGOING) continue;
        ssize_t whole = size;
        if (size > static_cast<ssize_t>(sizeof packet)) size = sizeof packet;
        const unsigned char* tcp = tcpHeader(packet, size, ntohs(from.sll_protocol));
        if (!tcp) continue;
        int destination = (tcp[2] << 8) | tcp[3];
        int source = (tcp[0] << 8) | tcp[1];
        if (bytes && (destination == port || source == port)) {
            ssize_t payload = whole - (tcp - packet) - (tcp[12] >> 4) * 4;
            if (payload > 0) std::printf("%.6f %zd\n", nowSeconds(CLOCK_REALTIME), payload);
        }
        bool syn = tcp[13] & 0x02, ack = tcp[13] & 0x10;
        if (destination != port || !syn || ack) continue;
        std::printf("%.6f\n", nowSeconds(CLOCK_REALTIME));
        ++seen;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "%ld SYNs to port %d\n", seen, port);
    tpacket_stats stats{};
    socklen_t statsSize = sizeof stats;
    if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &statsSize) == 0 &&
        stats.tp_drops > 0) {
        std::fprintf(stderr, "warning: %u packets dropped unseen\n", stats.tp_drops);
    }
    return 0;
}

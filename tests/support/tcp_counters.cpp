#include "support/tcp_counters.h"

// The kernel's own struct: glibc's <netinet/tcp.h> (which the HTTP library's header brings)
// stops short of the segment counters, so this file includes no HTTP header.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace testing_support {

unsigned dataSegmentsIn(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in) {
        return 0;
    }
    return info.tcpi_data_segs_in;
}

}  // namespace testing_support

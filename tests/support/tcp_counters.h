// What the kernel counted on a TCP connection, for tests of how an answer goes on the wire.
#pragma once

namespace testing_support {

// Segments that carried data received on the connected socket fd so far; 0 when it cannot
// be read.
unsigned dataSegmentsIn(int fd);

}  // namespace testing_support

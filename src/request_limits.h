// The time limits of one request, shared by the request frame and the exchange it runs.
#pragma once

// How long a request may take, in seconds: all of it (every redirect hop included), the
// connection of one hop (TCP and TLS handshake), and one wait for data on an open connection.
struct RequestTimeLimits {
    int total = 600;
    int connect = 60;
    int read = 300;
};

// The answers of an HTTP library server over TLS go out whole: the library writes an answer's
// head and its body in two writes, which with TCP_NODELAY leave as two segments (the head alone
// first). Corking the connection's socket from just before the head until the body is written
// lets the kernel send them together, in as few segments as they fit; the server's and the
// tests' kept connections then look on the wire as a web server's do.
#pragma once

#include <httplib.h>

namespace mgmt {

// Installs server's post-routing handler (the cork, on a TLS connection) and its logger (the
// cork taken off, then logger, when given): call it instead of set_logger. A connection whose
// cork cannot be set is answered as before.
void sendAnswersWhole(httplib::Server& server, httplib::Logger logger = nullptr);

}  // namespace mgmt

#include "stop_request.h"

#include <signal.h>

namespace {

volatile sig_atomic_t stopSignals = 0;

void onStop(int signal) {
    if (stopSignals > 0) {
        // The signal is blocked while its handler runs: it ends the process as soon as this
        // returns, as it did before any handler was installed.
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        sigaction(signal, &byDefault, nullptr);
        raise(signal);
        return;
    }
    stopSignals = 1;
}

void setAction(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls go on: each wait that must end at a stop looks at the flag
    // itself, at most a fraction of a second late.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

}  // namespace

void installStopHandler() { setAction(onStop); }

bool stopRequested() { return stopSignals != 0; }

void resetStopHandler() {
    setAction(SIG_DFL);
    stopSignals = 0;
}

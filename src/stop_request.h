// The stop asked for by SIGTERM or SIGINT: the first lets the work in hand finish (the
// command that runs, nothing new after it), the second ends the agent at once.
#pragma once

// Takes SIGTERM and SIGINT from now on: the first of them marks the stop as asked for, the
// next one ends the process by that signal's default action.
void installStopHandler();

// True once a stop was asked for.
bool stopRequested();

// Forgets an asked-for stop and gives both signals back their default action (for tests that
// run the agent's loop in their own process).
void resetStopHandler();

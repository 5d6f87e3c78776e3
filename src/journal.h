// The journal's native protocol: one record per message, as a datagram of fields to journald's
// socket, so that no length or byte of a message can start a record of its own (on a stream,
// journald cuts a line at LineMax and reads a "<N>" prefix again at the start of the rest).
#pragma once

#include <string>
#include <utility>
#include <vector>

// journald's socket for native records.
extern const char kJournalSocket[];

// The fields as the protocol carries them: "NAME=value\n", or, for a value with a line break,
// "NAME\n", its length as 64 bits little-endian, the value and "\n".
std::string journalRecord(const std::vector<std::pair<std::string, std::string>>& fields);

// Sends the record to the journal's socket (kJournalSocket outside the tests) in one datagram,
// or, when it is too large for one, in a sealed memory file passed with SCM_RIGHTS as the
// protocol allows. False with errno set when the journal cannot be reached.
bool sendJournalRecord(const std::string& record, const std::string& socketPath = kJournalSocket);

// Lets go of the socket kept for sending (for tests that bind their own).
void closeJournalSocket();

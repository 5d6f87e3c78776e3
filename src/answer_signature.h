// Signed answers (instruction_key): the one room between the request frame and the stages that
// decides whether an answer the agent would act on was signed by the owner's offline key. It
// holds the public keys and the host name of the run, checks the four X-Kestro-* headers and the
// exact body bytes before any stage parses them, and keeps in one small crash-safe file what a
// replay must not get past: the highest sequence accepted per path and key, and the digests of
// the documents already acted on. The canonical text is written down in
// docs/signed-instructions.md.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "server_api.h"

// The context line the canonical text starts with; a new version of the text gets a new line.
extern const char kAnswerSignatureContext[];

// The answer headers, by the names the server sends them with.
extern const char kAudienceHeader[];
extern const char kSequenceHeader[];
extern const char kNotAfterHeader[];
extern const char kSignatureHeader[];

// Where the sequences and the digests are kept unless a test names another directory.
extern const char kAnswerStateDirectory[];

// The clock skew allowed past an answer's expiry, in seconds (5 minutes).
constexpr std::time_t kAllowedClockSkew = 300;

// The text the signature covers: the context line, then path, audience, sequence, expiry and
// the body's SHA-256 (64 lower-case hex digits), one "name=value" line each, every line ending
// in a line feed.
std::string canonicalAnswerText(const std::string& path, const std::string& audience,
                                const std::string& sequence, const std::string& notAfter,
                                const std::string& bodySha256);

// A sequence as it may stand in a header: decimal digits, no sign, no leading zero, below
// 2^63; nullopt otherwise.
std::optional<std::uint64_t> parseSequence(const std::string& text);

// An expiry as it may stand in a header: RFC 3339 in UTC to the second, "2027-01-09T00:00:00Z";
// nullopt for any other form or a date that does not exist.
std::optional<std::time_t> parseNotAfter(const std::string& text);

// when in the form parseNotAfter reads (UTC, to the second): what kestro-sign writes.
std::string formatNotAfter(std::time_t when);

// The four signature headers of an answer as they came.
struct AnswerSignature {
    std::string audience, sequence, notAfter, signature;
};

// Reads the four headers from headers (names compared without case). Nullopt with reason "no
// signature" when one is missing, "signature does not verify" when one is repeated or holds a
// control byte.
std::optional<AnswerSignature> readAnswerSignature(const HeaderList& headers, std::string& reason);

// True when the host's name is in the audience: a comma-separated list of names (blanks around
// them ignored, case ignored), or "*" for every host.
bool audienceHolds(const std::string& audience, const std::string& hostName);

// The machine's fully qualified name (the canonical name of gethostname's), or the bare host
// name when it has none; the default of host_name.
std::string machineHostName();

// The problem of an instruction_key file for --check-config and a reload: refused by the trust
// rules, unreadable, holding no public key or one that is not Ed25519; "" when it can be used.
std::string instructionKeyProblem(const std::string& path);

// Turns signed answers on with the keys of path for the host hostName, or off when path is
// empty; the answer state is read from stateDirectory. Returns the problem (then nothing has
// changed), or "".
std::string useInstructionKey(const std::string& path, const std::string& hostName,
                              const std::string& stateDirectory = kAnswerStateDirectory);

// Whether instruction_key is in force.
bool signedAnswers();

// How a stage uses an accepted answer: a document it acts on whenever it is served (the
// tracked-file list, the updates), one it acts on at most once per host (the executions, the
// unblocks), or one it only looks at (the dry run), which changes no kept state.
enum class AnswerUse { Act, ActOnce, Look };

// What became of an answer.
struct AnswerVerdict {
    enum class Kind { Accepted, AlreadyActedOn, Refused } kind = Kind::Refused;
    std::string reason;          // why it was refused
    std::uint64_t sequence = 0;  // its sequence, once the signature verified
};

// Checks the answer of path (the path the stage asked for, whatever redirect served it) at the
// time now: the signature under any of the keys, the host in the audience, the expiry (with
// the allowed clock skew), the sequence against the highest accepted for that path and key
// and, for a document acted on once, whether it already was. An accepted answer's sequence and
// digest are kept, on disk before the call returns, so a crash cannot let a replay through; a
// state that cannot be written refuses the answer.
AnswerVerdict checkAnswer(const std::string& path, const HeaderList& headers,
                          const std::string& body, AnswerUse use, std::time_t now);

/*
 * Checks that a server's answer was signed by a key in a local PEM file, is meant for this host,
 * has not expired and is not older than one already taken. useInstructionKey must succeed first:
 * it loads the keys, the host name and the state kept on disk into variables that checkAnswer then
 * reads. checkAnswer rebuilds the signed text from the path, the header strings and the body's
 * hash, and tests the other fields only after a signature has verified. The highest sequence per
 * key and path, and the digests of answers acted on, go to disk before they change in memory, so a
 * restart remembers them.
 */
#include "answer_signature.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "config.h"
#include "file_io.h"
#include "fingerprint.h"
#include "trusted_file.h"

// First line of every signed text, so changing one byte here makes every signature made over the
// old text fail.
const char kAnswerSignatureContext[] = "kestro-agent signed answer v1";
const char kAudienceHeader[] = "X-Kestro-Audience";
const char kSequenceHeader[] = "X-Kestro-Sequence";
const char kNotAfterHeader[] = "X-Kestro-Not-After";
const char kSignatureHeader[] = "X-Kestro-Signature";
const char kAnswerStateDirectory[] = "/var/lib/kestro-agent";

namespace {

const char kStateFile[] = "answer-state";
// Compared as a whole line by readState: a state file that begins with anything else is refused,
// not treated as empty.
const char kStateHeader[] = "# kestro-agent answer state 1";
// Enough for months of scheduled documents; the oldest digest goes first. A document older than
// the ones kept is still held back by its sequence.
const size_t kMaxActedDigests = 1024;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

struct PublicKey {
    Key key;
    std::string id;  // SHA-256 of the key's DER form: what the sequences are kept under
};

// acted holds the digests oldest first so that the front can be dropped, and actedSet holds the
// same digests for lookup. Add to and remove from both together, or a dropped digest would still
// count as acted on.
struct AnswerState {
    std::map<std::pair<std::string, std::string>, std::uint64_t> sequences;  // (key id, path)
    std::deque<std::string> acted;
    std::set<std::string> actedSet;
};

// These five are one configuration. useInstructionKey replaces them together, and only after every
// check has passed, so a failed call leaves the former keys and state in force. checkAnswer
// changes state alone.
bool enabled = false;
std::vector<PublicKey> keys;
std::string host;
std::string stateDirectory;
AnswerState state;

// Header names match without regard to case. When a header is repeated the last value is returned,
// and count lets the caller refuse the repetition.
std::string headerValue(const HeaderList& headers, const char* name, int& count) {
    std::string value;
    count = 0;
    for (const auto& [key, text] : headers) {
        if (strcasecmp(key.c_str(), name) != 0) continue;
        ++count;
        value = text;
    }
    return value;
}

// The signed text has one field per line, so a line break inside a value could pass for another
// field, as in an audience of "a\nsequence=9". The unsigned loop variable keeps bytes from 0x80
// up, as in UTF-8, from comparing as negative and counting as control bytes.
bool hasControlByte(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// The keys of the PEM text; the problem in problem when there is none or one is no Ed25519 key.
std::vector<PublicKey> readPublicKeys(const std::string& text, std::string& problem) {
    std::vector<PublicKey> found;
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(text.data(), int(text.size())),
                                                 BIO_free);
    for (;;) {
        Key key(PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr));
        if (!key) break;
        if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
            problem = "holds a public key that is not Ed25519";
            return {};
        }
        // A null pointer makes i2d_PUBKEY allocate the buffer itself, which is why it is released
        // with OPENSSL_free once the id is made.
        unsigned char* der = nullptr;
        int size = i2d_PUBKEY(key.get(), &der);
        if (size <= 0) {
            problem = "holds a public key that cannot be read";
            return {};
        }
        std::string id = sha256Hex(std::string(reinterpret_cast<char*>(der), size_t(size)));
        OPENSSL_free(der);
        found.push_back({std::move(key), std::move(id)});
    }
    // The loop ends at the first block that is no public key: the end of the text, or text
    // the operator meant as a key.
    ERR_clear_error();
    // Counting the BEGIN lines shows whether a block was passed over: two blocks with one key read
    // gives 2 != 1, and the whole file is refused rather than used with fewer keys than it seems
    // to hold.
    size_t blocks = 0;
    for (size_t at = text.find("-----BEGIN "); at != std::string::npos;
         at = text.find("-----BEGIN ", at + 1))
        ++blocks;
    if (found.empty()) {
        problem = "holds no Ed25519 public key (PEM, as openssl pkey -pubout writes it)";
    } else if (blocks != found.size()) {
        problem = "holds a block that is no public key";
        found.clear();
    }
    return found;
}

std::vector<PublicKey> loadPublicKeys(const std::string& path, std::string& problem) {
    std::string text, refusal;
    // An empty refusal means the read itself failed and errno has the cause, so nothing may come
    // between the call and the use of errno.
    if (!readTrustedFile(path, text, refusal)) {
        problem = refusal.empty() ? "cannot be read: " + systemError(errno) : refusal;
        return {};
    }
    return readPublicKeys(text, problem);
}

std::string statePath(const std::string& directory) { return directory + "/" + kStateFile; }

// The state kept for the keys of the file; what a key no longer in it had is dropped.
bool readState(const std::string& directory, const std::vector<PublicKey>& current,
               AnswerState& read, std::string& problem) {
    std::string text, refusal;
    std::string path = statePath(directory);
    if (!readTrustedFile(path, text, refusal)) {
        // With no file yet, read stays empty and the call succeeds. Any other failure to read is
        // an error, since starting from nothing would forget the sequences already reached.
        if (refusal.empty() && errno == ENOENT) return true;  // the first signed answer yet
        problem = path + (refusal.empty() ? ": " + systemError(errno) : ": " + refusal);
        return false;
    }
    std::set<std::string> ids;
    for (const PublicKey& key : current) ids.insert(key.id);
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kStateHeader) {
        problem = path + ": not an answer state file";
        return false;
    }
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind, first, second, third;
        fields >> kind >> first >> second >> third;
        if (kind == "sequence" && first.size() == 64 && parseSequence(second) && !third.empty()) {
            // A well-formed line of a key no longer in the file is skipped without an error, so
            // removing a key does not make the state unreadable.
            if (ids.count(first)) read.sequences[{first, third}] = *parseSequence(second);
        } else if (kind == "acted" && first.size() == 64 && second.empty()) {
            if (read.actedSet.insert(first).second) read.acted.push_back(first);
        } else {
            // One bad line, even an empty one, refuses the whole file: a state read in part could
            // let an older sequence through again.
            problem = path + ": a line that is neither a sequence nor a digest";
            return false;
        }
    }
    while (read.acted.size() > kMaxActedDigests) {
        read.actedSet.erase(read.acted.front());
        read.acted.pop_front();
    }
    return true;
}

// Puts next on disk in place of the kept state (durably, before an answer is acted on); false
// with the cause in problem.
bool writeState(const AnswerState& next, std::string& problem) {
    std::string text = std::string(kStateHeader) + "\n";
    for (const auto& [where, sequence] : next.sequences)
        text +=
            "sequence " + where.first + " " + std::to_string(sequence) + " " + where.second + "\n";
    for (const std::string& digest : next.acted) text += "acted " + digest + "\n";
    // mkdir makes only the last name of the path; its parent must exist already.
    if (mkdir(stateDirectory.c_str(), 0700) != 0 && errno != EEXIST) {
        problem = stateDirectory + ": " + systemError(errno);
        return false;
    }
    int dir = open(stateDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        problem = stateDirectory + ": " + systemError(errno);
        return false;
    }
    FileReplacement how;
    how.mode = 0600;
    how.durable = true;
    ReplaceFailure failure = replaceFileAt(dir, kStateFile, text, how);
    // close may overwrite errno, so the cause of a failed replacement is saved first.
    int cause = errno;
    close(dir);
    if (failure != ReplaceFailure::None) {
        problem = statePath(stateDirectory) + ": " + systemError(cause);
        return false;
    }
    return true;
}

// Ed25519 takes no separate digest, hence the null digest type, and verifies the whole text in one
// call. That call can also return a negative number on error, so only exactly 1 counts as
// verified. The error queue is emptied because entries left in it could be taken for the failure
// of a later OpenSSL call.
bool verifiesUnder(EVP_PKEY* key, const std::string& text, const std::string& signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) {
        ERR_clear_error();
        return false;
    }
    int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                              signature.size(), reinterpret_cast<const unsigned char*>(text.data()),
                              text.size());
    ERR_clear_error();
    return ok == 1;
}

// Sets only the reason and leaves kind at its default, so that default must stay one that callers
// treat as a refusal.
AnswerVerdict refused(std::string reason) {
    AnswerVerdict verdict;
    verdict.reason = std::move(reason);
    return verdict;
}

}  // namespace

// The fields go in as the very strings received, not as parsed and printed again, because the
// signature covers their bytes. Order, names and the final line break are all part of what is
// signed.
std::string canonicalAnswerText(const std::string& path, const std::string& audience,
                                const std::string& sequence, const std::string& notAfter,
                                const std::string& bodySha256) {
    return std::string(kAnswerSignatureContext) + "\npath=" + path + "\naudience=" + audience +
           "\nsequence=" + sequence + "\nnot-after=" + notAfter + "\nbody-sha256=" + bodySha256 +
           "\n";
}

// Accepts 0 to 9223372036854775807 in plain decimal. "0" is fine but "007" is not, so each number
// has one spelling.
std::optional<std::uint64_t> parseSequence(const std::string& text) {
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Cannot overflow: at most 19 digits get here, and 9999999999999999999 still fits in 64
        // unsigned bits. The signed limit is tested after the loop.
        value = value * 10 + std::uint64_t(c - '0');
    }
    if (value > std::uint64_t(INT64_MAX)) return std::nullopt;
    return value;
}

std::optional<std::time_t> parseNotAfter(const std::string& text) {
    // YYYY-MM-DDTHH:MM:SSZ
    const char shape[] = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != sizeof shape - 1) return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return std::nullopt;
    }
    // stoi cannot throw here, since the shape check has proved that each of these positions holds
    // a digit.
    auto number = [&](size_t at, size_t size) { return std::stoi(text.substr(at, size)); };
    std::tm fields{};
    // Before the epoch no answer was ever signed; refusing it keeps one text per time.
    if (number(0, 4) < 1970) return std::nullopt;
    fields.tm_year = number(0, 4) - 1900;
    fields.tm_mon = number(5, 2) - 1;
    fields.tm_mday = number(8, 2);
    fields.tm_hour = number(11, 2);
    fields.tm_min = number(14, 2);
    fields.tm_sec = number(17, 2);
    // timegm rewrites its argument in normal form, so a copy of what was asked is kept to compare
    // with. A second of 60 is refused this way too: 23:59:60 comes back as 00:00:00 of the next
    // day.
    std::tm asked = fields;
    std::time_t when = timegm(&fields);
    // timegm carries a 31st of April into May: such a date is no date.
    if (fields.tm_year != asked.tm_year || fields.tm_mon != asked.tm_mon ||
        fields.tm_mday != asked.tm_mday || fields.tm_hour != asked.tm_hour ||
        fields.tm_min != asked.tm_min || fields.tm_sec != asked.tm_sec)
        return std::nullopt;
    return when;
}

// Writes the form parseNotAfter reads; the empty string, for a time that cannot be broken down, is
// one that parseNotAfter refuses.
std::string formatNotAfter(std::time_t when) {
    std::tm fields{};
    if (!gmtime_r(&when, &fields)) return "";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
    return text;
}

std::optional<AnswerSignature> readAnswerSignature(const HeaderList& headers, std::string& reason) {
    AnswerSignature read;
    // Each header is paired with the member it fills, so the loop writes straight into read.
    std::pair<const char*, std::string*> fields[] = {{kSignatureHeader, &read.signature},
                                                     {kAudienceHeader, &read.audience},
                                                     {kSequenceHeader, &read.sequence},
                                                     {kNotAfterHeader, &read.notAfter}};
    bool malformed = false;
    for (auto& [name, value] : fields) {
        int count = 0;
        *value = headerValue(headers, name, count);
        if (count == 0) {
            reason = "no signature";
            return std::nullopt;
        }
        // Only noted here, so that a header missing further on still gives "no signature": a
        // repeated sequence with no expiry header is reported as unsigned, not as a bad signature.
        if (count > 1 || hasControlByte(*value)) malformed = true;
    }
    if (malformed) {
        reason = "signature does not verify";
        return std::nullopt;
    }
    return read;
}

// Entries are compared whole and without regard to case. "*" counts only as an entry of its own,
// so "*.example.org" is no pattern.
bool audienceHolds(const std::string& audience, const std::string& hostName) {
    for (const std::string& entry : splitList(audience)) {
        if (entry == "*") return true;
        if (!hostName.empty() && strcasecmp(entry.c_str(), hostName.c_str()) == 0) return true;
    }
    return false;
}

std::string machineHostName() {
    char name[256] = {};
    // The size passed leaves the last zero byte of name untouched, so a name cut to fit still ends
    // properly.
    if (gethostname(name, sizeof name - 1) != 0) return "";
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    std::string fqdn = name;
    // When the lookup fails, the plain name from gethostname is returned instead.
    if (getaddrinfo(name, nullptr, &hints, &found) == 0) {
        if (found && found->ai_canonname) fqdn = found->ai_canonname;
        freeaddrinfo(found);
    }
    return fqdn;
}

// Reads the file as useInstructionKey would but drops the keys, so the configuration in force does
// not change. An empty result means the keys can be used.
std::string instructionKeyProblem(const std::string& path) {
    std::string problem;
    loadPublicKeys(path, problem);
    return problem;
}

std::string useInstructionKey(const std::string& path, const std::string& hostName,
                              const std::string& directory) {
    if (path.empty()) {
        enabled = false;
        keys.clear();
        host.clear();
        stateDirectory.clear();
        state = AnswerState{};
        return "";
    }
    std::string problem;
    std::vector<PublicKey> loaded = loadPublicKeys(path, problem);
    // The returns from here to the assignments leave the old configuration untouched; an error
    // does not switch checking off.
    if (!problem.empty()) return problem;
    if (hostName.empty()) return "no host name to find in the audience; set host_name";
    AnswerState read;
    if (!readState(directory, loaded, read, problem)) return "the answer state " + problem;
    enabled = true;
    keys = std::move(loaded);
    host = hostName;
    stateDirectory = directory;
    state = std::move(read);
    return "";
}

bool signedAnswers() { return enabled; }

AnswerVerdict checkAnswer(const std::string& path, const HeaderList& headers,
                          const std::string& body, AnswerUse use, std::time_t now) {
    std::string reason;
    std::optional<AnswerSignature> signature = readAnswerSignature(headers, reason);
    if (!signature) return refused(reason);
    const char kBadSignature[] = "signature does not verify";
    // An Ed25519 signature is 64 bytes, so any other decoded length is refused before a key is
    // tried.
    std::optional<std::string> raw = decodeBase64(signature->signature);
    std::optional<std::uint64_t> sequence = parseSequence(signature->sequence);
    std::optional<std::time_t> notAfter = parseNotAfter(signature->notAfter);
    // Fields that cannot be what a signer wrote are refused like a wrong signature: nothing of
    // an answer is believed before the signature is.
    if (!raw || raw->size() != 64 || !sequence || !notAfter) return refused(kBadSignature);
    // The path comes from the caller, not from the answer, so an answer signed for one path does
    // not verify for another.
    std::string text = canonicalAnswerText(path, signature->audience, signature->sequence,
                                           signature->notAfter, sha256Hex(body));
    const PublicKey* signer = nullptr;
    // Any key of the file may have signed. The one that verifies also decides which stored
    // sequence applies, as each key counts on its own.
    for (const PublicKey& key : keys) {
        if (verifiesUnder(key.key.get(), text, *raw)) {
            signer = &key;
            break;
        }
    }
    if (!signer) return refused(kBadSignature);
    if (!audienceHolds(signature->audience, host))
        return refused("not for this host (" + host + ")");
    // The limit itself still passes: an answer is refused only from the first second after expiry
    // plus the allowed skew.
    if (now > *notAfter + kAllowedClockSkew) return refused("expired at " + signature->notAfter);
    auto where = std::make_pair(signer->id, path);
    auto highest = state.sequences.find(where);
    // An equal sequence passes, so the same answer can be fetched again. With 7 stored, 6 is
    // refused, 7 goes on and 8 raises the stored value.
    if (highest != state.sequences.end() && *sequence < highest->second) {
        return refused("sequence " + signature->sequence + " is older than " +
                       std::to_string(highest->second));
    }
    AnswerVerdict verdict;
    verdict.sequence = *sequence;
    // The digest covers the whole signed text, not just the body: the same body signed again with
    // a higher sequence is a new answer and can be acted on again.
    std::string digest = sha256Hex(text);
    if (use == AnswerUse::ActOnce && state.actedSet.count(digest)) {
        verdict.kind = AnswerVerdict::Kind::AlreadyActedOn;
        return verdict;
    }
    verdict.kind = AnswerVerdict::Kind::Accepted;
    // Merely looking records nothing, so it neither raises the sequence nor marks the answer as
    // acted on.
    if (use == AnswerUse::Look) return verdict;
    bool raises = highest == state.sequences.end() || highest->second < *sequence;
    // With an equal sequence and no digest to add, the state would not change, so the disk write
    // is spared.
    if (!raises && use != AnswerUse::ActOnce) return verdict;
    // Changes are made to a copy, so a failed write leaves the state in memory equal to what was
    // last kept.
    AnswerState next = state;
    next.sequences[where] = *sequence;
    // Only the keys of the file keep sequences: one that left it took its own with it.
    for (auto it = next.sequences.begin(); it != next.sequences.end();) {
        bool known = false;
        for (const PublicKey& key : keys) known = known || key.id == it->first.first;
        it = known ? std::next(it) : next.sequences.erase(it);
    }
    if (use == AnswerUse::ActOnce) {
        // The digest cannot be in the queue already, since a known one returned above as
        // AlreadyActedOn.
        next.acted.push_back(digest);
        next.actedSet.insert(digest);
        while (next.acted.size() > kMaxActedDigests) {
            next.actedSet.erase(next.acted.front());
            next.acted.pop_front();
        }
    }
    std::string problem;
    // Written before the caller learns that it may act: if the process dies in between, the answer
    // is skipped after a restart rather than acted on twice. When it cannot be written the answer
    // is refused.
    if (!writeState(next, problem))
        return refused("the answer state cannot be kept (" + problem + ")");
    state = std::move(next);
    return verdict;
}

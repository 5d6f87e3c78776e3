// kestro-sign: signs one document for kestro-agent's instruction_key, offline, with the owner's
// Ed25519 private key, and writes the four header values beside it (DOCUMENT.sig). The
// management server serves the document and those headers and never sees the key.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "answer_signature.h"
#include "config.h"
#include "file_io.h"
#include "fingerprint.h"

namespace {

// Signs one document and writes the resulting headers to a file. main has the command line
// checked, works out the expiry, reads the key and the document, and joins path, audience,
// sequence, expiry and a hash of the document into one text. sign makes the Ed25519 signature of
// that text, and the headers carry it together with the same audience, sequence and expiry
// strings. The output is opened last, so a key or document that cannot be used leaves an existing
// signature file as it was.
const char kHelp[] = R"(Usage: kestro-sign --key FILE --path PATH --audience HOSTS --sequence N
                   (--valid-for DURATION | --not-after TIME) [--output FILE] DOCUMENT

Signs DOCUMENT (the exact bytes the management server will send as the answer of PATH) for
kestro-agent's instruction_key and writes the answer's four headers to DOCUMENT.sig (or
FILE), one "Name: value" line each:
  X-Kestro-Audience, X-Kestro-Sequence, X-Kestro-Not-After, X-Kestro-Signature

  --key FILE          the Ed25519 private key (PEM), made with
                        openssl genpkey -algorithm ed25519 -out owner.key
                      and its public half for the agents' instruction_key with
                        openssl pkey -in owner.key -pubout -out owner.pub
  --path PATH         the request path the document answers, e.g. /api/agent/execution-check,
                      /api/blocklist/pending-unblocks, /api/agent/list-files,
                      /api/agent/get-updates
  --audience HOSTS    comma-separated host names (as each agent's host_name), or '*'
  --sequence N        0 to 2^63-1; an agent refuses a document older than the newest it
                      accepted for the path, and acts on an execution or unblock document
                      once: sign the same commands again with a higher sequence
  --valid-for D       validity from now: a number with s, m, h or d (e.g. 7d)
  --not-after TIME    or the expiry itself, RFC 3339 in UTC: 2027-01-09T00:00:00Z
  --output FILE       where the headers go (default DOCUMENT.sig)

Exit status: 0 signed, 1 the key or the document cannot be used, 2 a wrong command line.
)";

// Thrown by parseOptions and caught in main, which prints the message and returns 2.
struct UsageError {
    std::string message;
};

// Values stay the text that was typed: sequence and notAfter are signed and written as given, and
// parsing them serves only as a check. After parseOptions exactly one of notAfter and validFor is
// filled.
struct Options {
    std::string key, path, audience, sequence, notAfter, validFor, output, document;
};

// Values are accepted only as the following word, so --key=FILE is an unknown option. The first
// --help reached prints the text and exits before later words are looked at, while an error in an
// earlier word is reported instead.
Options parseOptions(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // Advances i through the reference capture, so the loop does not read the value again as
        // an option or a document.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError{word + " needs a value"};
            return argv[++i];
        };
        if (word == "-h" || word == "--help") {
            std::fputs(kHelp, stdout);
            std::exit(0);
        } else if (word == "--key") {
            options.key = value();
        } else if (word == "--path") {
            options.path = value();
        } else if (word == "--audience") {
            options.audience = value();
        } else if (word == "--sequence") {
            options.sequence = value();
        } else if (word == "--not-after") {
            options.notAfter = value();
        } else if (word == "--valid-for") {
            options.validFor = value();
        } else if (word == "--output") {
            options.output = value();
        } else if (word.size() > 1 && word[0] == '-') {
            // The size test lets a lone dash pass as the DOCUMENT argument; longer words starting
            // with a dash are refused here.
            throw UsageError{"unknown option " + word};
        } else {
            positional.push_back(word);
        }
    }
    if (positional.size() != 1) throw UsageError{"give exactly one DOCUMENT"};
    options.document = positional[0];
    if (options.key.empty()) throw UsageError{"--key is required"};
    if (options.path.empty() || options.path[0] != '/')
        throw UsageError{"--path must be a request path starting with '/'"};
    // The second test catches text that is not empty but yields no entry when split.
    if (options.audience.empty() || splitList(options.audience).empty())
        throw UsageError{"--audience must name at least one host, or '*'"};
    // The audience is written as one header line, so a line end in it would begin another header.
    // With the unsigned type, bytes from 0x80 up are not mistaken for control bytes.
    for (unsigned char c : options.audience + options.path) {
        if (c < 0x20 || c == 0x7f) throw UsageError{"--path and --audience hold a control byte"};
    }
    if (!parseSequence(options.sequence))
        throw UsageError{"--sequence must be a number from 0 to 9223372036854775807"};
    // The two sides are equal when both options or neither were given, and each of these is an
    // error.
    if (options.notAfter.empty() == options.validFor.empty())
        throw UsageError{"give one of --valid-for and --not-after"};
    // Only --not-after is checked here; --valid-for gets its check in main, where parseDuration
    // converts it.
    if (!options.notAfter.empty() && !parseNotAfter(options.notAfter))
        throw UsageError{"--not-after must be RFC 3339 in UTC, as 2027-01-09T00:00:00Z"};
    if (options.output.empty()) options.output = options.document + ".sig";
    return options;
}

// Turns a count and a unit letter into seconds: 7d becomes 7 * 86400 = 604800. A number without a
// unit, a unit without a number or an unknown unit gives nullopt; 0s is accepted and gives 0.
std::optional<std::time_t> parseDuration(const std::string& text) {
    if (text.size() < 2) return std::nullopt;
    long long unit = 0;
    switch (text.back()) {
        case 's':
            unit = 1;
            break;
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'd':
            unit = 86400;
            break;
        default:
            return std::nullopt;
    }
    std::string digits = text.substr(0, text.size() - 1);
    // Six digits at most keep stoll and the product in range: the largest, 999999d, is 86399913600
    // seconds. Allowing digits only also keeps out signs and leading blanks, which stoll would
    // accept.
    if (digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::time_t(std::stoll(digits) * unit);
}

// Lets a unique_ptr release the key on each way out of sign, early returns included.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The Ed25519 signature of text under the private key in keyText; "" with the problem set.
std::string sign(const std::string& keyText, const std::string& text, std::string& problem) {
    // The memory BIO reads straight from keyText without a copy, so keyText has to outlive it, as
    // the caller's string does.
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(keyText.data(), int(keyText.size())), BIO_free);
    // With neither a callback nor a passphrase given, OpenSSL asks for the passphrase of an
    // encrypted key on the terminal.
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key) {
        problem = "holds no private key (PEM, as openssl genpkey writes it)";
        return "";
    }
    // PEM can hold other key types that load just as well, but the 64-byte buffer and the signing
    // call below are made for Ed25519.
    if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
        problem =
            "holds a key that is not Ed25519 (make one with openssl genpkey -algorithm ed25519)";
        return "";
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    // Goes in as the room available and comes back as the number of bytes written, which is 64 for
    // Ed25519.
    size_t size = sizeof signature;
    // The digest argument is null because Ed25519 does its own hashing. For the same reason the
    // whole text goes into a single EVP_DigestSign call, as this algorithm does not take its input
    // in pieces.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &size,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        problem = std::string("cannot sign: ") + reason;
        return "";
    }
    // The raw bytes may include zeros, so the length is passed explicitly; main encodes them as
    // base64 for the header.
    return std::string(reinterpret_cast<char*>(signature), size);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parseOptions(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "kestro-sign: %s\nTry 'kestro-sign --help'.\n", e.message.c_str());
        return 2;
    }
    std::string notAfter = options.notAfter;
    if (notAfter.empty()) {
        std::optional<std::time_t> validity = parseDuration(options.validFor);
        if (!validity) {
            std::fprintf(stderr,
                         "kestro-sign: --valid-for must be a number with s, m, h or d (7d)\n");
            return 2;
        }
        // Gives the expiry as text, as --not-after does, so the rest of main handles one string
        // whichever option was used.
        notAfter = formatNotAfter(std::time(nullptr) + *validity);
    }
    std::optional<std::string> keyText = readWholeFile(options.key);
    if (!keyText) {
        std::fprintf(stderr, "kestro-sign: cannot read %s: %s\n", options.key.c_str(),
                     std::strerror(errno));
        return 1;
    }
    struct stat st {};
    // The mask 077 picks the permission bits of group and others: 0640 leaves 040 and warns, 0600
    // leaves 0 and stays silent. Signing goes on in both cases.
    if (stat(options.key.c_str(), &st) == 0 && (st.st_mode & 077)) {
        std::fprintf(stderr,
                     "kestro-sign: warning: others can read the private key %s; chmod 600 it\n",
                     options.key.c_str());
    }
    std::optional<std::string> document = readWholeFile(options.document);
    if (!document) {
        std::fprintf(stderr, "kestro-sign: cannot read %s: %s\n", options.document.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // The signature covers these exact strings, so the headers below must repeat them unchanged.
    // The document enters through its hash, so changing even a line end in it after signing breaks
    // the match.
    std::string text = canonicalAnswerText(options.path, options.audience, options.sequence,
                                           notAfter, sha256Hex(*document));
    std::string problem;
    std::string signature = sign(*keyText, text, problem);
    // An empty string is sign's mark of failure. The problem text is worded to follow the key
    // file's name, as in "owner.key holds no private key".
    if (signature.empty()) {
        std::fprintf(stderr, "kestro-sign: %s %s\n", options.key.c_str(), problem.c_str());
        return 1;
    }
    std::string headers = std::string(kAudienceHeader) + ": " + options.audience + "\n" +
                          kSequenceHeader + ": " + options.sequence + "\n" + kNotAfterHeader +
                          ": " + notAfter + "\n" + kSignatureHeader + ": " +
                          encodeBase64(signature) + "\n";
    FILE* out = std::fopen(options.output.c_str(), "w");
    // The test of out comes first, so fputs is not called when the file could not be opened.
    bool written = out && std::fputs(headers.c_str(), out) >= 0;
    // fclose writes out what is still buffered, so a full disk may show only here; its result
    // therefore counts. It also runs after a failed fputs, so the stream is closed in either case.
    if (out && std::fclose(out) != 0) written = false;
    if (!written) {
        std::fprintf(stderr, "kestro-sign: cannot write %s: %s\n", options.output.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::printf("signed %s as the answer of %s for %s, sequence %s, valid until %s: %s\n",
                options.document.c_str(), options.path.c_str(), options.audience.c_str(),
                options.sequence.c_str(), notAfter.c_str(), options.output.c_str());
    return 0;
}

// The signed-answer headers on any bytes: the input is up to four header values and a body, one
// per line. Reading them never crashes; every field a reader accepts reads back as the very text
// it came from (one text per value, so no two headers sign alike); and no answer the fuzzer
// makes up is ever accepted under the key of the run, whose private half it never sees.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "answer_signature.h"
#include "file_io.h"
#include "fuzz_support.h"

namespace {}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quietAgent();
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    std::string path = fuzzing::scratchDir() + "/key.pub";
    BIO* out = BIO_new_file(path.c_str(), "w");
    if (!key || !out || PEM_write_bio_PUBKEY(out, key) != 1) return 1;
    BIO_free(out);
    EVP_PKEY_free(key);
    return useInstructionKey(path, "web1.example", fuzzing::scratchDir()).empty() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> fields;
    size_t at = 0;
    while (fields.size() < 4) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos) break;
        fields.push_back(input.substr(at, end - at));
        at = end + 1;
    }
    std::string body = at <= input.size() ? input.substr(at) : "";
    const char* names[] = {kAudienceHeader, kSequenceHeader, kNotAfterHeader, kSignatureHeader};
    HeaderList headers;
    for (size_t i = 0; i < fields.size(); ++i) headers.emplace_back(names[i], fields[i]);
    // A repeated header when the body starts with '+': the readers must refuse the pair.
    if (!body.empty() && body[0] == '+' && !fields.empty()) headers.emplace_back(names[0], body);

    for (const std::string& field : fields) {
        if (auto sequence = parseSequence(field); sequence && std::to_string(*sequence) != field)
            fuzzing::fail("a sequence that reads back otherwise", field);
        if (auto when = parseNotAfter(field); when && formatNotAfter(*when) != field)
            fuzzing::fail("an expiry that reads back otherwise", field);
        if (auto bytes = decodeBase64(field); bytes && encodeBase64(*bytes) != field)
            fuzzing::fail("base64 that reads back otherwise", field);
    }
    std::string reason;
    auto read = readAnswerSignature(headers, reason);
    if (!read && reason != "no signature" && reason != "signature does not verify")
        fuzzing::fail("an unknown reason: " + reason, input);
    AnswerVerdict verdict =
        checkAnswer("/api/agent/execution-check", headers, body, AnswerUse::Look, 0);
    if (verdict.kind != AnswerVerdict::Kind::Refused)
        fuzzing::fail("a forged answer accepted", input);
    return 0;
}

// The stages' stream reader against the library's parser on any text: the same document,
// number kinds included, or the same error, word for word.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "json_stream_reference.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quietAgent();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (json_reference::outcome(text, true) != json_reference::outcome(text, false)) {
        fuzzing::fail("the stream and the library read the text differently", text);
    }
    return 0;
}

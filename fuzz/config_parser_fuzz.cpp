// The configuration file reader against the file's rules written out independently here: lines
// end at a line feed; each is trimmed of blanks, tabs, CRs and LFs; empty lines and lines that
// start with '#' are skipped; the first '=' splits key from value, both trimmed of blanks and
// tabs; an empty value stores nothing; the last line for a key wins.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "config.h"
#include "fuzz_support.h"

namespace {

std::string trim(const std::string& text, const char* blanks) {
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

struct Model {
    std::map<std::string, std::string> stored;
    std::map<std::string, bool> seenKeys;  // every key a line named, stored or not
};

Model readByTheRules(const std::string& text) {
    Model model;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = trim(text.substr(start, end - start), " \t\r\n");
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(line.substr(0, eq), " \t");
        std::string value = trim(line.substr(eq + 1), " \t");
        model.seenKeys[key] = true;
        if (!value.empty()) model.stored[key] = value;
    }
    return model;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quietAgent();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    static const std::string path = fuzzing::scratchDir() + "/kestro-agent.conf";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        fuzzing::fail("cannot write the scratch file", text);
    }
    close(fd);

    ConfigParser config;
    if (!config.loadConfig(path)) fuzzing::fail("loadConfig refused a readable file", text);

    const std::string absent =
        "\x01"
        "absent"
        "\x02";
    Model model = readByTheRules(text);
    for (const auto& [key, seen] : model.seenKeys) {
        auto it = model.stored.find(key);
        std::string want = it == model.stored.end() ? absent : it->second;
        if (config.get(key, absent) != want) fuzzing::fail("get(\"" + key + "\") differs", text);
    }
    return 0;
}

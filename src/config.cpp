#include "config.h"

#include <fstream>

namespace {

const char kLocalConfig[] = "kestro-agent.conf";
const char kSystemConfig[] = "/etc/kestro-agent.conf";

std::string trim(const std::string& text, const char* blanks) {
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string findConfigFile(int argc, char** argv, bool& debug) {
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if ((word == "-c" || word == "--config") && i + 1 < argc) return argv[i + 1];
        if (word == "-d" || word == "--debug") debug = true;
    }
    std::ifstream probe(kLocalConfig);
    if (probe.is_open()) return kLocalConfig;
    return kSystemConfig;
}

bool ConfigParser::loadConfig(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return false;

    std::string line;
    while (std::getline(in, line)) {
        line = trim(line, " \t\r\n");
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(line.substr(0, eq), " \t");
        std::string value = trim(line.substr(eq + 1), " \t");
        if (value.empty()) {
            emptied_.insert(key);
            continue;
        }
        emptied_.erase(key);
        entries_[key] = value;
    }
    return true;
}

std::string ConfigParser::get(const std::string& key, const std::string& defaultValue) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? defaultValue : it->second;
}

bool ConfigParser::isEmptied(const std::string& key) const { return emptied_.count(key) > 0; }

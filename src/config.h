// The configuration file: key=value lines, read once at start-up.
#pragma once

#include <map>
#include <set>
#include <string>

// Scans the command line for "-c"/"--config" <path> and "-d"/"--debug". Returns the path of the
// pair, else "kestro-agent.conf" when that file opens in the working directory, else
// "/etc/kestro-agent.conf". Sets debug when the flag comes before any pair; never clears it.
std::string findConfigFile(int argc, char** argv, bool& debug);

// The configuration store: one value per key, last line wins.
class ConfigParser {
  public:
    // Reads key=value lines from path; false only when the file cannot be opened.
    bool loadConfig(const std::string& path);

    // The stored value for key, or defaultValue when there is none.
    std::string get(const std::string& key, const std::string& defaultValue) const;

    // True when the last line for key gives it no value ("key="), which get() treats as unset.
    bool isEmptied(const std::string& key) const;

  private:
    std::map<std::string, std::string> entries_;
    std::set<std::string> emptied_;
};

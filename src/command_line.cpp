// The command line: the forms and the options are two tables, and both the parser and the
// usage text are driven by them, so that a new form or option is one row (and one field of
// Invocation or one value of Mode) and cannot be documented differently from how it parses.
#include "command_line.h"

#include <algorithm>
#include <set>
#include <utility>

namespace {

constexpr unsigned modeBit(Mode mode) { return 1u << static_cast<unsigned>(mode); }

// The forms that run the agent with its configuration.
constexpr unsigned kConfiguredModes = modeBit(Mode::Service) | modeBit(Mode::Once) |
                                      modeBit(Mode::CheckConfig) | modeBit(Mode::Status) |
                                      modeBit(Mode::Backups) | modeBit(Mode::Restore) |
                                      modeBit(Mode::Block) | modeBit(Mode::Unblock);
// The forms that write log lines, which the debug flag echoes.
constexpr unsigned kLoggingModes = modeBit(Mode::Service) | modeBit(Mode::Once) |
                                   modeBit(Mode::Restore) | modeBit(Mode::Block) |
                                   modeBit(Mode::Unblock);

// One form of the command line.
struct FormRow {
    Mode mode;
    const char* word;       // the word that selects it ("--once", "block"); null: no word
    char shortName;         // the one-letter spelling after "-", or 0
    const char* arguments;  // the words it takes, as the usage text names them
    int minArguments;
    int maxArguments;
    const char* summary;
    // Words after the last argument are dropped, not refused: a firewall hook that passes on
    // all of its own arguments must still get its report through. Options among them count.
    bool ignoresExtraWords = false;
};

const FormRow kForms[] = {
    {Mode::Service, nullptr, 0, "", 0, 0,
     "Run as the service: a check cycle every check_interval seconds."},
    {Mode::Once, "--once", 0, "", 0, 0, "Run one check cycle, then exit."},
    {Mode::CheckConfig, "--check-config", 0, "", 0, 0,
     "Check the configuration file, show the values in use; exit 1 on a problem that stops a "
     "start."},
    {Mode::Status, "--status", 0, "", 0, 0,
     "Show the outcome of the last check cycle; exit 0 good, 1 failed, 3 no status or ended."},
    {Mode::Backups, "--backups", 0, "<path>", 1, 1,
     "List the kept versions of a managed file, newest first."},
    {Mode::Restore, "--restore", 0, "<path> [<sha1>]", 1, 2,
     "Write a kept version of a managed file back (default: the newest)."},
    {Mode::Block, "block", 0, "<IP> <Description>", 2, 2,
     "Report a blocked IP to the management server.", true},
    {Mode::Unblock, "unblock", 0, "<IP>", 1, 1, "Report an unblocked IP to the management server.",
     true},
    {Mode::Help, "--help", 'h', "", 0, 0, "Show this text."},
    {Mode::Version, "--version", 'V', "", 0, 0, "Show the version."},
};

// One option: a flag (flag set) or an option with a value (value set).
struct OptionRow {
    char shortName;         // 0: a long name only
    const char* longName;   // without its "--"
    const char* valueName;  // null for a flag
    bool Invocation::*flag;
    std::string Invocation::*value;
    unsigned modes;  // the forms it may be given with
    const char* summary;
};

const OptionRow kOptions[] = {
    {'c', "config", "PATH", nullptr, &Invocation::configPath, kConfiguredModes,
     "Read PATH instead of ./kestro-agent.conf, or else /etc/kestro-agent.conf."},
    {'d', "debug", nullptr, &Invocation::debug, nullptr, kLoggingModes,
     "Also write every log line to standard output, and add the DEBUG lines."},
    {0, "dry-run", nullptr, &Invocation::dryRun, nullptr, modeBit(Mode::Once),
     "With --once: fetch and show what the cycle would do; change, run and confirm nothing."},
    {0, "diff", nullptr, &Invocation::diff, nullptr, modeBit(Mode::Once),
     "With --dry-run: also show a unified diff of every file it would change."},
    {'q', "quiet", nullptr, &Invocation::quiet, nullptr, modeBit(Mode::CheckConfig),
     "With --check-config: print the problems only, nothing when there is none."},
    {0, "strict", nullptr, &Invocation::strict, nullptr, modeBit(Mode::CheckConfig),
     "With --check-config: exit 1 on warnings too."},
};

const FormRow* formByWord(const std::string& word) {
    for (const FormRow& form : kForms) {
        if (form.word && word == form.word) return &form;
    }
    return nullptr;
}

const FormRow* formByShortName(char name) {
    for (const FormRow& form : kForms) {
        if (form.shortName != 0 && form.shortName == name) return &form;
    }
    return nullptr;
}

const OptionRow* optionByLongName(const std::string& name) {
    for (const OptionRow& option : kOptions) {
        if (name == option.longName) return &option;
    }
    return nullptr;
}

const OptionRow* optionByShortName(char name) {
    for (const OptionRow& option : kOptions) {
        if (option.shortName != 0 && option.shortName == name) return &option;
    }
    return nullptr;
}

std::string quoted(const std::string& word) { return "'" + word + "'"; }

// How a form is named in a message: its word, or "the service mode".
std::string formName(const FormRow& form) {
    return form.word ? quoted(form.word) : std::string("the service mode");
}

// The usage line of a form: its words, then the options it takes.
std::string synopsis(const FormRow& form) {
    std::string line = "kestro-agent";
    if (form.word) line += std::string(" ") + form.word;
    if (form.shortName) line += std::string(" | -") + form.shortName;
    if (*form.arguments) line += std::string(" ") + form.arguments;
    for (const OptionRow& option : kOptions) {
        if (!(option.modes & modeBit(form.mode))) continue;
        if (option.shortName == 0) {
            line += std::string(" [--") + option.longName + "]";
            continue;
        }
        line += std::string(" [-") + option.shortName;
        if (option.valueName) line += std::string(" ") + option.valueName;
        line += "]";
    }
    return line;
}

// The parse in progress: which form was chosen and which options were seen.
struct ParseState {
    ParseState(Invocation& invocation, std::string& error) : invocation(invocation), error(error) {}

    Invocation& invocation;
    std::string& error;
    const FormRow* form = nullptr;
    std::string formSpelling;
    std::set<const OptionRow*> seen;
    std::vector<std::pair<const OptionRow*, std::string>> given;  // option and its spelling

    bool fail(const std::string& message) {
        error = message;
        return false;
    }

    bool selectForm(const FormRow& chosen, const std::string& spelling) {
        if (form)
            return fail(quoted(spelling) + " cannot be combined with " + quoted(formSpelling));
        form = &chosen;
        formSpelling = spelling;
        invocation.mode = chosen.mode;
        return true;
    }

    // Sets the option; a value comes from attached (when has) or else the next word.
    bool applyOption(const OptionRow& option, const std::string& spelling, bool hasAttached,
                     const std::string& attached, const std::vector<std::string>& words,
                     size_t& index) {
        if (!seen.insert(&option).second) {
            return fail(quoted(spelling) + " is given more than once");
        }
        given.emplace_back(&option, spelling);
        if (!option.valueName) {
            if (hasAttached) return fail(quoted(spelling) + " takes no value");
            invocation.*option.flag = true;
            return true;
        }
        std::string value;
        if (hasAttached) {
            value = attached;
        } else if (index + 1 < words.size()) {
            value = words[++index];
        } else {
            return fail(quoted(spelling) + " needs a " + option.valueName);
        }
        if (value.empty()) {
            return fail(quoted(spelling) + " needs a " + option.valueName + ", not an empty word");
        }
        invocation.*option.value = value;
        return true;
    }

    bool readLongWord(const std::vector<std::string>& words, size_t& index) {
        const std::string& word = words[index];
        size_t equals = word.find('=');
        std::string name = word.substr(0, equals);
        bool hasValue = equals != std::string::npos;
        std::string value = hasValue ? word.substr(equals + 1) : "";
        if (const OptionRow* option = optionByLongName(name.substr(2))) {
            return applyOption(*option, name, hasValue, value, words, index);
        }
        if (const FormRow* chosen = formByWord(name)) {
            if (hasValue) return fail(quoted(name) + " takes no value");
            return selectForm(*chosen, name);
        }
        return fail("unknown option " + quoted(name));
    }

    // "-d", "-c PATH", "-cPATH", "-dc PATH": getopt's grouping of short options.
    bool readShortWord(const std::vector<std::string>& words, size_t& index) {
        const std::string word = words[index];
        for (size_t at = 1; at < word.size(); ++at) {
            std::string spelling = std::string("-") + word[at];
            if (const OptionRow* option = optionByShortName(word[at])) {
                bool rest = option->valueName && at + 1 < word.size();
                if (!applyOption(*option, spelling, rest, rest ? word.substr(at + 1) : "", words,
                                 index)) {
                    return false;
                }
                if (option->valueName) return true;
            } else if (const FormRow* chosen = formByShortName(word[at])) {
                if (!selectForm(*chosen, spelling)) return false;
            } else {
                return fail("unknown option " + quoted(spelling));
            }
        }
        return true;
    }

    bool readPlainWord(const std::string& word) {
        if (form) {
            invocation.arguments.push_back(word);
            return true;
        }
        const FormRow* chosen = formByWord(word);
        if (chosen && chosen->word[0] != '-') return selectForm(*chosen, word);
        std::string message = "unknown command " + quoted(word);
        if (formByWord("--" + word)) message += " (did you mean " + quoted("--" + word) + "?)";
        return fail(message);
    }

    // What can only be judged once every word is read.
    bool finish() {
        if (!form) {
            form = &kForms[0];
            invocation.mode = form->mode;
        }
        for (const auto& [option, spelling] : given) {
            if (!(option->modes & modeBit(form->mode))) {
                return fail(quoted(spelling) + " cannot be used with " + formName(*form));
            }
        }
        if (invocation.diff && !invocation.dryRun) {
            return fail("'--diff' cannot be used without '--dry-run'");
        }
        int count = static_cast<int>(invocation.arguments.size());
        if (count < form->minArguments) {
            return fail(formName(*form) + " needs " + form->arguments);
        }
        if (count > form->maxArguments && form->ignoresExtraWords) {
            invocation.arguments.resize(form->maxArguments);
        } else if (count > form->maxArguments) {
            const std::string& extra = invocation.arguments[form->maxArguments];
            if (form->maxArguments == 0) {
                return fail(formName(*form) + " takes no arguments, but got " + quoted(extra));
            }
            return fail("unexpected word " + quoted(extra) + " after " +
                        quoted(std::string(form->word) + " " + form->arguments));
        }
        return true;
    }
};

}  // namespace

bool parseCommandLine(const std::vector<std::string>& words, Invocation& invocation,
                      std::string& error) {
    invocation = Invocation{};
    ParseState state(invocation, error);
    bool optionsEnded = false;
    for (size_t index = 0; index < words.size(); ++index) {
        const std::string& word = words[index];
        bool ok;
        if (optionsEnded || word == "-" || word.empty() || word[0] != '-') {
            ok = state.readPlainWord(word);
        } else if (word == "--") {
            optionsEnded = true;
            ok = true;
        } else if (word[1] == '-') {
            ok = state.readLongWord(words, index);
        } else {
            ok = state.readShortWord(words, index);
        }
        if (!ok) return false;
    }
    return state.finish();
}

std::string usageText() {
    std::string text = "Usage:\n";
    for (const FormRow& form : kForms) {
        text += "  " + synopsis(form) + "\n      " + form.summary + "\n";
    }
    text += "\nOptions:\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const OptionRow& option : kOptions) {
        std::string names =
            option.shortName ? std::string("-") + option.shortName + ", --" : std::string("    --");
        names += option.longName;
        if (option.valueName) names += std::string(" ") + option.valueName;
        rows.emplace_back(names, option.summary);
    }
    rows.emplace_back("--", "End of the options: the words after it are arguments.");
    size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    for (const auto& [names, summary] : rows) {
        text += "  " + names + std::string(width + 2 - names.size(), ' ') + summary + "\n";
    }
    text += "\nMore in man kestro-agent.\n";
    return text;
}

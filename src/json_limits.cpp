#include "json_limits.h"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

namespace {

[[noreturn]] void refuseDepth() {
    throw std::runtime_error("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
}

// The library's own document builder, told each time a level opens or closes. The parser
// itself keeps its levels on the heap; only the depth needs watching.
struct DepthLimitedBuilder : nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
    using json_sax_dom_parser::json_sax_dom_parser;

    bool start_object(std::size_t elements) {
        enterLevel();
        return json_sax_dom_parser::start_object(elements);
    }
    bool end_object() {
        --depth;
        return json_sax_dom_parser::end_object();
    }
    bool start_array(std::size_t elements) {
        enterLevel();
        return json_sax_dom_parser::start_array(elements);
    }
    bool end_array() {
        --depth;
        return json_sax_dom_parser::end_array();
    }

    void enterLevel() {
        if (++depth > kMaxJsonDepth) refuseDepth();
    }

    int depth = 0;
};

// The library's event interface turned into JsonEvents, with the depth counted here and a
// parse error thrown as the document builder throws it.
struct EventRelay {
    using json = nlohmann::json;

    bool null() { return scalar(json()); }
    bool boolean(bool value) { return scalar(json(value)); }
    bool number_integer(json::number_integer_t value) { return scalar(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return scalar(json(value)); }
    bool number_float(json::number_float_t value, const json::string_t&) {
        return scalar(json(value));
    }
    bool string(json::string_t& value) { return scalar(json(std::move(value))); }
    bool binary(json::binary_t&) { return true; }  // JSON text has none
    bool key(json::string_t& name) {
        events.key(depth, name);
        return true;
    }
    bool start_object(std::size_t) { return openLevel(true); }
    bool start_array(std::size_t) { return openLevel(false); }
    bool end_object() { return closeLevel(); }
    bool end_array() { return closeLevel(); }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

    bool scalar(json&& value) {
        events.value(depth, std::move(value));
        return true;
    }
    bool openLevel(bool object) {
        if (depth + 1 > kMaxJsonDepth) refuseDepth();
        events.open(depth++, object);
        return true;
    }
    bool closeLevel() {
        events.close(--depth);
        return true;
    }

    JsonEvents& events;
    int depth = 0;
};

// Events to nowhere: what the library's own parser is run with to find where and why a text
// that the reader below refused is no JSON.
struct NoEvents : JsonEvents {
    void value(int, nlohmann::json&&) override {}
    void key(int, std::string&) override {}
    void open(int, bool) override {}
    void close(int) override {}
};

struct Refused {};

// The reader of the stream: the library's grammar, values and depth refusal, without its
// lexer, which keeps a copy of every byte between two scalars (a body of brackets costs twice
// its size) and of each string twice. It only says yes or no: whatever it refuses is read
// again by the library, whose error is the one thrown.
class StreamReader {
  public:
    StreamReader(const std::string& text, JsonEvents& events) : text(text), events(events) {}

    void read() {
        // The library skips a byte-order mark at the start.
        if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) at = 3;
        readValue(0);
        skipSpace();
        // A zero byte ends the input for the library, as the end of a C string would.
        if (at != text.size() && text[at] != '\0') throw Refused{};
    }

  private:
    void skipSpace() {
        while (at < text.size()) {
            char c = text[at];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++at;
        }
    }

    char next() {
        skipSpace();
        if (at == text.size()) throw Refused{};
        return text[at];
    }

    void expect(char c) {
        if (next() != c) throw Refused{};
        ++at;
    }

    void readValue(int depth) {
        char c = next();
        if (c == '{' || c == '[') {
            readContainer(depth, c == '{');
        } else if (c == '"') {
            std::string value = readString();
            events.value(depth, nlohmann::json(std::move(value)));
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            events.value(depth, readNumber());
        } else {
            events.value(depth, readLiteral());
        }
    }

    void readContainer(int depth, bool object) {
        if (depth + 1 > kMaxJsonDepth) refuseDepth();
        ++at;
        events.open(depth, object);
        char close = object ? '}' : ']';
        if (next() == close) {
            ++at;
            events.close(depth);
            return;
        }
        for (;;) {
            if (object) {
                if (next() != '"') throw Refused{};
                std::string name = readString();
                events.key(depth + 1, name);
                expect(':');
            }
            readValue(depth + 1);
            char c = next();
            ++at;
            if (c == close) break;
            if (c != ',') throw Refused{};
        }
        events.close(depth);
    }

    unsigned hexDigits() {
        if (text.size() - at < 4) throw Refused{};
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text[at++];
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= c - '0';
            else if (c >= 'a' && c <= 'f')
                code |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                code |= c - 'A' + 10;
            else
                throw Refused{};
        }
        return code;
    }

    static void appendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // One well-formed UTF-8 sequence of two to four bytes (RFC 3629), appended as it is.
    void copyMultiByte(std::string& out) {
        auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
        unsigned char lead = byte(0);
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead == 0xE0)
            length = 3, low = 0xA0;
        else if (lead >= 0xE1 && lead <= 0xEC)
            length = 3;
        else if (lead == 0xED)
            length = 3, high = 0x9F;
        else if (lead >= 0xEE && lead <= 0xEF)
            length = 3;
        else if (lead == 0xF0)
            length = 4, low = 0x90;
        else if (lead >= 0xF1 && lead <= 0xF3)
            length = 4;
        else if (lead == 0xF4)
            length = 4, high = 0x8F;
        else
            throw Refused{};
        if (text.size() - at < length) throw Refused{};
        if (byte(1) < low || byte(1) > high) throw Refused{};
        for (size_t i = 2; i < length; ++i) {
            if (byte(i) < 0x80 || byte(i) > 0xBF) throw Refused{};
        }
        out.append(text, at, length);
        at += length;
    }

    std::string readString() {
        ++at;  // the opening quote
        std::string out;
        for (;;) {
            // The plain run up to the next quote, escape, control or non-ASCII byte at once.
            size_t start = at;
            while (at < text.size()) {
                auto c = static_cast<unsigned char>(text[at]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++at;
            }
            out.append(text, start, at - start);
            if (at == text.size()) throw Refused{};
            auto c = static_cast<unsigned char>(text[at]);
            if (c == '"') {
                ++at;
                return out;
            }
            if (c < 0x20) throw Refused{};
            if (c >= 0x80) {
                copyMultiByte(out);
                continue;
            }
            if (++at == text.size()) throw Refused{};
            char escape = text[at++];
            switch (escape) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned code = hexDigits();
                    if (code >= 0xDC00 && code <= 0xDFFF) throw Refused{};
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        if (text.compare(at, 2, "\\u") != 0) throw Refused{};
                        at += 2;
                        unsigned second = hexDigits();
                        if (second < 0xDC00 || second > 0xDFFF) throw Refused{};
                        code = 0x10000 + ((code - 0xD800) << 10) + (second - 0xDC00);
                    }
                    appendUtf8(out, code);
                    break;
                }
                default:
                    throw Refused{};
            }
        }
    }

    bool digitAt(size_t i) const { return i < text.size() && text[i] >= '0' && text[i] <= '9'; }

    // A number as the library reads it: an integer that fits as a signed or unsigned 64-bit
    // one, else a finite double.
    nlohmann::json readNumber() {
        size_t start = at;
        bool negative = text[at] == '-';
        if (negative) ++at;
        if (!digitAt(at)) throw Refused{};
        if (text[at] == '0') {
            ++at;
        } else {
            while (digitAt(at)) ++at;
        }
        bool integer = true;
        if (at < text.size() && text[at] == '.') {
            integer = false;
            if (!digitAt(++at)) throw Refused{};
            while (digitAt(at)) ++at;
        }
        if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
            integer = false;
            ++at;
            if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
            if (!digitAt(at)) throw Refused{};
            while (digitAt(at)) ++at;
        }
        std::string token = text.substr(start, at - start);
        char* end = nullptr;
        if (integer) {
            errno = 0;
            if (negative) {
                long long value = std::strtoll(token.c_str(), &end, 10);
                if (errno == 0)
                    return nlohmann::json(static_cast<nlohmann::json::number_integer_t>(value));
            } else {
                unsigned long long value = std::strtoull(token.c_str(), &end, 10);
                if (errno == 0)
                    return nlohmann::json(static_cast<nlohmann::json::number_unsigned_t>(value));
            }
        }
        double value = std::strtod(token.c_str(), &end);
        if (!std::isfinite(value)) throw Refused{};
        return nlohmann::json(value);
    }

    nlohmann::json readLiteral() {
        for (const auto& [word, value] : {std::pair<const char*, nlohmann::json>{"true", true},
                                          {"false", false},
                                          {"null", nullptr}}) {
            size_t length = std::strlen(word);
            if (text.compare(at, length, word) == 0) {
                at += length;
                return value;
            }
        }
        throw Refused{};
    }

    const std::string& text;
    JsonEvents& events;
    size_t at = 0;
};

}  // namespace

nlohmann::json parseJsonDocument(const std::string& text) {
    nlohmann::json document;
    DepthLimitedBuilder builder(document, true);
    nlohmann::json::sax_parse(text, &builder);
    return document;
}

void streamJsonDocument(const std::string& text, JsonEvents& events) {
    try {
        StreamReader(text, events).read();
        return;
    } catch (const Refused&) {
    }
    // The library's parser finds the same fault and says where it is, in its own words.
    NoEvents nowhere;
    EventRelay relay{nowhere};
    nlohmann::json::sax_parse(text, &relay);
    throw std::runtime_error("unreadable JSON");  // both readers disagree: never acted on
}

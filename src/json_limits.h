// Reading the server's JSON with a bound on nesting: every later walk of a document (the
// indented dump, a copy, a comparison) recurses once per level and must not run out of stack.
// The stages read their answers as a stream of events into the little they need, so that an
// answer's memory is its body and what the stage keeps of it, whatever its shape.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

// Deepest nesting of arrays and objects accepted in a document from the server.
constexpr int kMaxJsonDepth = 512;

// nlohmann::json::parse(text), except that a document nested deeper than kMaxJsonDepth throws
// std::runtime_error "nested deeper than 512 levels" as soon as the parser reaches that level.
// Text that is no JSON throws the library's own parse error, as before.
nlohmann::json parseJsonDocument(const std::string& text);

// What a stage is told of a document as it is read. depth is that of the container the event
// lies in: 0 for the document itself, 1 for the members or elements of the outermost one.
class JsonEvents {
  public:
    virtual ~JsonEvents() = default;
    // A null, boolean, number or string; a string may be moved from.
    virtual void value(int depth, nlohmann::json&& scalar) = 0;
    // An object member's name; the next event is its value.
    virtual void key(int depth, std::string& name) = 0;
    // An object or array opens at depth; its members are at depth + 1.
    virtual void open(int depth, bool object) = 0;
    // The container opened at depth closes.
    virtual void close(int depth) = 0;
};

// Reads text through events, holding nothing of the document itself. Throws as
// parseJsonDocument does, at the same places: the library's parse error for text that is no
// JSON (after the events up to it), "nested deeper than 512 levels" past kMaxJsonDepth.
void streamJsonDocument(const std::string& text, JsonEvents& events);

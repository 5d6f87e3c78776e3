// Reading the server's JSON with a bound on nesting: every later walk of a document (the
// indented dump, a copy, a comparison) recurses once per level and must not run out of stack.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

// Deepest nesting of arrays and objects accepted in a document from the server.
constexpr int kMaxJsonDepth = 512;

// nlohmann::json::parse(text), except that a document nested deeper than kMaxJsonDepth throws
// std::runtime_error "nested deeper than 512 levels" as soon as the parser reaches that level.
// Text that is no JSON throws the library's own parse error, as before.
nlohmann::json parseJsonDocument(const std::string& text);

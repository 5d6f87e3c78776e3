// What a text reads as, by the stages' stream reader or by the library's parser: the document
// with the kind of each value, or the error's words. The fuzz target and the tests hold the
// two against each other.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "json_limits.h"

namespace json_reference {

// The document the events describe, built again.
struct Rebuild : JsonEvents {
    void value(int, nlohmann::json&& scalar) override { place(std::move(scalar)); }
    void key(int, std::string& name) override { pendingKey = name; }
    void open(int, bool object) override {
        open_.push_back(place(object ? nlohmann::json::object() : nlohmann::json::array()));
    }
    void close(int) override { open_.pop_back(); }

    nlohmann::json* place(nlohmann::json&& value) {
        if (open_.empty()) return &(document = std::move(value));
        nlohmann::json& parent = *open_.back();
        if (parent.is_object()) return &(parent[pendingKey] = std::move(value));
        parent.push_back(std::move(value));
        return &parent.back();
    }

    nlohmann::json document;
    std::vector<nlohmann::json*> open_;
    std::string pendingKey;
};

inline void appendKinds(const nlohmann::json& value, std::string& out) {
    out += std::to_string(static_cast<int>(value.type()));
    if (value.is_structured()) {
        for (const auto& element : value) appendKinds(element, out);
    }
}

// The outcome of text by the stream reader (stream) or by parseJsonDocument.
inline std::string outcome(const std::string& text, bool stream) {
    try {
        nlohmann::json document;
        if (stream) {
            Rebuild rebuild;
            streamJsonDocument(text, rebuild);
            document = std::move(rebuild.document);
        } else {
            document = parseJsonDocument(text);
        }
        std::string out =
            document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " ";
        appendKinds(document, out);
        return out;
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
}

}  // namespace json_reference

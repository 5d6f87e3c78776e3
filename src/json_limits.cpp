#include "json_limits.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace {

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
        if (++depth > kMaxJsonDepth) {
            throw std::runtime_error("nested deeper than " + std::to_string(kMaxJsonDepth) +
                                     " levels");
        }
    }

    int depth = 0;
};

}  // namespace

nlohmann::json parseJsonDocument(const std::string& text) {
    nlohmann::json document;
    DepthLimitedBuilder builder(document, true);
    nlohmann::json::sax_parse(text, &builder);
    return document;
}

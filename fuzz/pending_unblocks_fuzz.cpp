// The pending-unblocks stage on any body: it must never throw, and the requests it hands on
// must be the document's well-formed "unblock" entries, in order, with their ids read as
// signed 64-bit numbers (fraction dropped, true/false as 1/0), up to the first entry whose
// "id", "ip" or "action" has a type that ends the stage.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "remote_actions.h"

namespace {

using Request = std::pair<std::int64_t, std::string>;
using nlohmann::json;

// What the id reads as: a number, none (a malformed entry, skipped), or an error that ends the
// stage (a value that is no number).
enum class IdKind { Number, Skip, Stop };

IdKind readId(const json& value, std::int64_t& id) {
    if (value.is_boolean()) {
        id = value.get<bool>() ? 1 : 0;
        return IdKind::Number;
    }
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        id = value.get<std::int64_t>();
        return IdKind::Number;
    }
    if (value.is_number_unsigned()) {
        std::uint64_t number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(INT64_MAX)) return IdKind::Skip;
        id = static_cast<std::int64_t>(number);
        return IdKind::Number;
    }
    if (value.is_number_float()) {
        double number = value.get<double>();
        if (!(std::fabs(number) < 9223372036854775808.0)) return IdKind::Skip;
        id = static_cast<std::int64_t>(number);
        return IdKind::Number;
    }
    return IdKind::Stop;
}

std::vector<Request> expectedRequests(const json& document) {
    std::vector<Request> expected;
    if (!document.is_object()) return expected;
    auto pending = document.find("pending_unblocks");
    if (pending == document.end() || !pending->is_array()) return expected;
    for (const auto& entry : *pending) {
        if (!entry.is_object() || !entry.contains("id") || !entry.contains("ip") ||
            !entry.contains("action")) {
            continue;
        }
        std::int64_t id = 0;
        IdKind kind = readId(entry.at("id"), id);
        if (kind == IdKind::Stop) break;
        if (kind == IdKind::Skip) continue;
        if (!entry.at("ip").is_string() || !entry.at("action").is_string()) break;
        if (entry.at("action") == "unblock") expected.emplace_back(id, entry.at("ip"));
    }
    return expected;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quietAgent();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    bool debug = data[0] & 1;
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::vector<Request> handed;
    try {
        handlePendingUnblocks(body, debug, [&](std::int64_t id, const std::string& ip) {
            handed.emplace_back(id, ip);
        });
    } catch (...) {
        fuzzing::fail("handlePendingUnblocks threw", body);
    }

    json document = json::parse(body, nullptr, false);
    if (document.is_discarded()) {
        if (!handed.empty()) fuzzing::fail("requests handed on from a body that is no JSON", body);
        return 0;
    }
    if (debug) {
        try {
            (void)document.dump(4);
        } catch (const json::exception&) {
            if (!handed.empty()) fuzzing::fail("requests handed on after a failed dump", body);
            return 0;
        }
    }
    if (handed != expectedRequests(document)) {
        fuzzing::fail("the requests handed on differ from the document's", body);
    }
    return 0;
}

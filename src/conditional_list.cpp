#include "conditional_list.h"

#include <strings.h>

#include <utility>

namespace {

const size_t kMaxEntityTag = 256;

bool enabled = false;
std::string keptTag;
std::string keptList;
HeaderList keptHeaders;

// A tag that can go back in a header as it came: no blank or control byte that could end or
// split the header line.
bool usableTag(const std::string& tag) {
    if (tag.empty() || tag.size() > kMaxEntityTag) return false;
    for (unsigned char c : tag) {
        if (c < 0x21 || c > 0x7e) return false;
    }
    return true;
}

}  // namespace

void setConditionalList(bool on) {
    enabled = on;
    forgetList();
}

bool conditionalList() { return enabled; }

HeaderList listRequestHeaders() {
    if (!enabled || keptTag.empty()) return {};
    return {{"If-None-Match", keptTag}};
}

const std::string* notModifiedList(const RequestResult& result) {
    if (!enabled || keptTag.empty() || !result || result->status != 304) return nullptr;
    return &keptList;
}

void keepListAnswer(const HeaderList& headers, std::string body) {
    forgetList();
    if (!enabled) return;
    for (const auto& [name, value] : headers) {
        if (strcasecmp(name.c_str(), "ETag") != 0) continue;
        if (!usableTag(value)) return;
        keptTag = value;
        keptList = std::move(body);
        keptHeaders = headers;
        return;
    }
}

const HeaderList& keptListHeaders() { return keptHeaders; }

void forgetList() {
    keptTag.clear();
    keptHeaders.clear();
    keptList.clear();
    keptList.shrink_to_fit();
}

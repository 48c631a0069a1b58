// backends/shure/replies.cpp: reading what units answer discovery: the control-port check reply
// and the datagrams the SLP probe hears.
#include "backends/shure/replies.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "backends/shure/net.hpp"
#include "backends/shure/shure_internal.hpp"
#include "base/text.hpp"

namespace qv::backends::shure {

namespace {

constexpr std::size_t UUID_CHARS = 36;

// Returns the bytes of `raw` that are ASCII (a device's text with the rest dropped).
std::string _ascii(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        if (static_cast<unsigned char>(c) < 0x80) out += c;
    }
    return out;
}

// ---- The control-port check. ----

// Returns the trimmed text in braces after the first `key` that has braces after it.
std::optional<std::string> _braced(std::string_view text, std::string_view key) {
    for (std::size_t at = text.find(key); at != std::string_view::npos;
         at = text.find(key, at + 1)) {
        std::size_t open = at + key.size();
        while (open < text.size() && std::isspace(static_cast<unsigned char>(text[open]))) ++open;
        if (open >= text.size() || text[open] != '{') continue;
        const std::size_t close = text.find('}', open + 1);
        if (close == std::string_view::npos) continue;
        return std::string(trim(text.substr(open + 1, close - open - 1)));
    }
    return std::nullopt;
}

// Returns the word (up to a blank or ">") after the first `key` followed by blanks and a word.
std::optional<std::string> _word_after(std::string_view text, std::string_view key) {
    for (std::size_t at = text.find(key); at != std::string_view::npos;
         at = text.find(key, at + 1)) {
        std::size_t start = at + key.size();
        if (start >= text.size() || !std::isspace(static_cast<unsigned char>(text[start]))) {
            continue;
        }
        while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) {
            ++start;
        }
        std::size_t end = start;
        while (end < text.size() && text[end] != '>' &&
               !std::isspace(static_cast<unsigned char>(text[end]))) {
            ++end;
        }
        if (end > start) return std::string(text.substr(start, end - start));
    }
    return std::nullopt;
}

// ---- SLP. ----

// What an SLP reply says; a field the reply lacks stays empty.
struct SlpFields {
    std::string model;
    std::string device_id;
    std::string cid;
};

// Returns the text after `key` up to ")", "," or a control character, trimmed.
std::string _slp_field(std::string_view text, std::string_view key) {
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) return {};
    std::size_t end = at + key.size();
    while (end < text.size() && text[end] != ')' && text[end] != ',' &&
           static_cast<unsigned char>(text[end]) >= 0x20) {
        ++end;
    }
    return std::string(trim(text.substr(at + key.size(), end - at - key.size())));
}

bool _hex_or_dash(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '-'; }

// True when a UUID (8-4-4-4-12 hexadecimal digits) starts at `at`.
bool _uuid_at(std::string_view text, std::size_t at) {
    if (at + UUID_CHARS > text.size()) return false;
    for (std::size_t i = 0; i < UUID_CHARS; ++i) {
        const char c = text[at + i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Returns the component ID: the 36 characters after "cid=" when they are hexadecimal digits
// and dashes, else the first UUID anywhere; upper-cased; "" when there is none.
std::string _slp_cid(std::string_view text) {
    std::string cid;
    for (std::size_t at = text.find("cid="); at != std::string_view::npos && cid.empty();
         at = text.find("cid=", at + 1)) {
        const std::string_view rest = text.substr(at + 4);
        if (rest.size() >= UUID_CHARS &&
            std::all_of(rest.begin(), rest.begin() + UUID_CHARS, _hex_or_dash)) {
            cid = rest.substr(0, UUID_CHARS);
        }
    }
    for (std::size_t at = 0; cid.empty() && at + UUID_CHARS <= text.size(); ++at) {
        if (_uuid_at(text, at)) cid = text.substr(at, UUID_CHARS);
    }
    return upper(cid);
}

SlpFields _read_slp(std::string_view text) {
    SlpFields fields;
    const std::string model = _slp_field(text, "acn-fctn=");
    const std::string up = upper(model);
    if (_contains(up, "PSM1000") || _contains(up, "P10T")) {
        fields.model = "P10T";
    } else if (_contains(up, "AD4Q")) {
        fields.model = "AD4Q";
    } else if (up.ends_with("_RX") || up.ends_with("_TX")) {
        fields.model = model.substr(0, model.size() - 3);
    } else {
        fields.model = model;
    }
    fields.device_id = _slp_field(text, "acn-uacn=");
    fields.cid = _slp_cid(text);
    return fields;
}

}  // namespace

Found read_check_reply(const std::string& ip, std::string_view bytes) {
    const std::string text = _ascii(bytes);
    Found found{.ip = ip};
    std::optional<std::string> name = _braced(text, "DEVICE_NAME");
    if (!name) name = _word_after(text, "DEVICE_NAME");
    const std::string device_name = name && !name->empty() ? *name : std::string(MODEL_UNKNOWN);
    const std::optional<std::string> model = _braced(text, "MODEL");
    if (model && !model->empty()) {
        found.model = *model;
    } else {
        const std::string up_name = upper(device_name);
        const bool iem =
            _contains(up_name, "P10T") || _contains(up_name, "P10R") || _contains(up_name, "IEM");
        found.model = iem ? "P10T" : std::string(MODEL_SWEEP_DEFAULT);
    }
    const std::optional<std::string> id = _braced(text, "DEVICE_ID");
    found.device_id = id && !id->empty() ? *id : device_name;
    found.num_bays = _bays(found.model, found.device_id, 2);
    return found;
}

std::optional<SlpFind> read_slp_datagram(std::string_view bytes, std::string_view sender) {
    std::string ip;
    bool slp_reply = false;
    if (bytes.size() == 8) {
        in_addr named{};
        std::memcpy(&named, bytes.data(), 4);
        ip = _address_text(named);
    } else if (bytes.size() >= 12 && bytes[0] == 2 && bytes[1] != 1) {
        // Version 2 and not a service request (another host probing, not a unit).
        ip = sender;
        slp_reply = true;
    } else {
        return std::nullopt;
    }
    const std::string text = _ascii(bytes);
    const SlpFields fields = _read_slp(text);
    const bool says_shure = _contains(lower(text), "shure");
    if (slp_reply && fields.model.empty() && fields.device_id.empty() && !says_shure) {
        return std::nullopt;
    }
    SlpFind find{
        .found = Found{
            .ip = std::move(ip),
            .model = fields.model.empty() ? std::string(MODEL_UNKNOWN) : fields.model,
            .device_id = fields.device_id.empty() ? std::string(MODEL_UNKNOWN) : fields.device_id,
            .cid = fields.cid}};
    find.needs_port = !_looks_shure(find.found.model) && !says_shure;
    return find;
}

}  // namespace qv::backends::shure

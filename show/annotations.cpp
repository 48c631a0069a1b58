// show/annotations.cpp: the annotation stores, the IEM-linked view of labels and photos, the
// person swap and the clear for a new show.
#include "show/annotations.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "base/changes.hpp"
#include "base/dbglog.hpp"
#include "base/stores.hpp"
#include "show/photos.hpp"

namespace qv::show {

namespace {

// Hands back an empty object when the file cannot be read or holds something else, such as an
// array, so the map functions below can go straight to its entries.
Json _load(std::string_view file) {
    const std::optional<Json> stored = read_store(store_path(file));
    return stored && stored->is_object() ? *stored : Json::object();
}

// Returns the first NOTES_MAX_ENTRIES entries of a map.
Json _capped(const Json& map) {
    if (!map.is_object() || map.size() <= NOTES_MAX_ENTRIES) return map;
    Json out = Json::object();
    for (const auto& [key, value] : map.items()) {
        if (out.size() >= NOTES_MAX_ENTRIES) break;
        out[key] = value;
    }
    return out;
}

// Expects a map that is already normalised, so entries the normaliser dropped use up no room under
// the cap. _changed() follows the write: when write_store throws, no change is announced. The
// calling thread may hold STORE_LOCK already, as swap_person does.
void _save(std::string_view file, const Json& value) {
    const std::scoped_lock hold(STORE_LOCK);
    write_store(store_path(file), _capped(value));
    _changed();
}

// Returns a JSON value as text: strings as they are, numbers and booleans as JSON writes them.
std::optional<std::string> _as_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    // 12 becomes "12" and true becomes "true"; null, arrays and objects have no text form here.
    if (is_number(value) || value.is_boolean()) return value.dump();
    return std::nullopt;
}

// Returns the whole number a console-channel value holds, if it holds one.
std::optional<long long> _whole(const Json& value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_unsigned()) {
        const auto n = value.get<unsigned long long>();
        return n > 1'000'000ULL ? std::optional<long long>(1'000'000) : static_cast<long long>(n);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Refuses NaN, infinities and fractions; the 1e9 limit keeps the cast below in range. 12.0
        // gives 12, while 12.5 gives nothing.
        if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 1e9) return std::nullopt;
        return static_cast<long long>(d);
    }
    if (!value.is_string()) return std::nullopt;
    const std::string text(trim(value.get_ref<const std::string&>()));
    // `i` is where the digits start: 1 in "+12", 0 in "12". A lone sign or empty text leaves no
    // digits and is refused, as are more than nine digits, so std::stoll below can neither
    // overflow nor throw.
    std::size_t i = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
    if (i >= text.size() || text.size() - i > 9) return std::nullopt;
    for (std::size_t k = i; k < text.size(); ++k) {
        if (text[k] < '0' || text[k] > '9') return std::nullopt;
    }
    return std::stoll(text);
}

// Returns the mic's name for a link: its label, else the name the status map reports.
std::string _mic_name(const Json& labels, const std::string& mic,
                      const backends::StatusMap& devices) {
    if (const auto it = labels.find(mic); it != labels.end() && it->is_string()) {
        return it->get<std::string>();
    }
    const std::size_t colon = mic.rfind(':');
    if (colon == std::string::npos) return {};
    const backends::Device* device = backends::find_device(devices, mic.substr(0, colon));
    const std::string channel = mic.substr(colon + 1);
    // At most six characters, digits only, so std::stoi below gets a number that fits an int.
    if (device == nullptr || channel.empty() || channel.size() > 6 ||
        channel.find_first_not_of("0123456789") != std::string::npos) {
        return {};
    }
    const auto card = device->channels.find(std::stoi(channel));
    return card == device->channels.end() ? std::string() : card->second.name;
}

}  // namespace

// --- Stores ------------------------------------------------------------------------------

bool card_key_ok(std::string_view key) {
    const std::size_t colon = key.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view address = key.substr(0, colon);
    const std::string_view channel = key.substr(colon + 1);
    // One to three digits that do not start with 0 can only mean 1 to 999, so the number needs no
    // parsing: "0", "01" and "1000" fail here.
    if (channel.empty() || channel.size() > 3 || channel[0] == '0' ||
        channel.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    if (address.empty() || address.size() > 15 ||
        address.find_first_not_of("0123456789.") != std::string_view::npos) {
        return false;
    }
    std::uint8_t bytes[4];
    return inet_pton(AF_INET, std::string(address).c_str(), bytes) == 1;  // no leading zeros
}

Json _text_map(const Json& raw) {
    Json out = Json::object();
    if (!raw.is_object()) return out;
    for (const auto& [key, value] : raw.items()) {
        if (std::optional<std::string> text = _as_text(value)) out[key] = std::move(*text);
    }
    return out;
}

Json _group_map(const Json& raw) {
    Json out = Json::object();
    if (!raw.is_object()) return out;
    for (const auto& [key, value] : raw.items()) {
        const std::optional<std::string> text = _as_text(value);
        // Empty text means no group, so the entry goes instead of being stored blank. Characters
        // are not filtered here; _clean_group does that.
        if (!text || text->empty()) continue;
        out[key] = cut_chars(*text, GROUP_MAX_CHARS);
    }
    return out;
}

Json _ch_map(const Json& raw) {
    Json out = Json::object();
    if (!raw.is_object()) return out;
    for (const auto& [key, value] : raw.items()) {
        const std::optional<long long> n = _whole(value);
        // "7" and 7.0 are both kept as the integer 7, while 0, 1000 and "7a" drop the entry.
        if (!n || *n < CONSOLE_CH_MIN || *n > CONSOLE_CH_MAX) continue;
        out[cut_chars(key, KEY_MAX_CHARS)] = *n;
    }
    return out;
}

Json _link_map(const Json& raw) {
    Json out = Json::object();
    if (!raw.is_object()) return out;
    std::vector<std::string> claimed;
    for (const auto& [key, value] : raw.items()) {
        const std::string iem = cut_chars(key, KEY_MAX_CHARS);
        // A value without a text form becomes "" here and falls to the empty test below.
        const std::string mic = cut_chars(_as_text(value).value_or(""), KEY_MAX_CHARS);
        if (iem.empty() || mic.empty() || iem == mic) continue;
        // Gives a mic one follower at most: {"A": "M", "B": "M"} keeps A's link and drops B's. The
        // comparison uses the cut text because that is what gets stored.
        if (std::find(claimed.begin(), claimed.end(), mic) != claimed.end()) continue;
        claimed.push_back(mic);
        out[iem] = mic;
    }
    return out;
}

bool _color_ok(std::string_view colour) {
    const auto all = [&](std::string_view text, auto test) {
        // The cast is needed because std::isxdigit is undefined for negative values, which a plain
        // char above 127 can have.
        return std::all_of(text.begin(), text.end(),
                           [&](char c) { return test(static_cast<unsigned char>(c)); });
    };
    const auto hex = [](unsigned char c) { return std::isxdigit(c) != 0; };
    const auto letter = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    if (!colour.empty() && colour[0] == '#') {
        const std::string_view digits = colour.substr(1);
        // "#fff" and "#ff8800cc" pass, "#ff" does not. The length is tested separately because
        // all_of is true for empty text, which would let a bare "#" through.
        return digits.size() >= 3 && digits.size() <= 8 && all(digits, hex);
    }
    return !colour.empty() && colour.size() <= 16 && all(colour, letter);
}

std::string _clean_group(std::string_view group) { return keep_name_chars(group, GROUP_MAX_CHARS); }

Json _cut_values(const Json& map, std::size_t max_chars) {
    Json out = Json::object();
    // Held in a named variable because items() refers to the map it is called on, which must
    // outlive the loop. Values are text by now, so get<std::string>() below meets no other type.
    const Json texts = _text_map(map);
    for (const auto& [key, value] : texts.items()) {
        out[key] = cut_chars(value.get<std::string>(), max_chars);
    }
    return out;
}

Json _clean_groups(const Json& map) {
    Json out = Json::object();
    const Json texts = _text_map(map);
    for (const auto& [key, value] : texts.items()) {
        std::string group = _clean_group(value.get<std::string>());
        // Tested after cleaning: a group such as "!!!" has text going in and none left.
        if (!group.empty()) out[key] = std::move(group);
    }
    return out;
}

// Each loader and saver pair here shares one normaliser, so a file edited by hand is read under
// the same rules that a save applies.
Json load_labels() { return _text_map(_load(LABELS_FILE)); }
void save_labels(const Json& labels) { _save(LABELS_FILE, _text_map(labels)); }

Json load_colors() { return _text_map(_load(COLORS_FILE)); }
void save_colors(const Json& colors) { _save(COLORS_FILE, _text_map(colors)); }

Json load_groups() { return _group_map(_load(GROUPS_FILE)); }
void save_groups(const Json& groups) { _save(GROUPS_FILE, _group_map(groups)); }

Json load_consolech() { return _ch_map(_load(CONSOLECH_FILE)); }
void save_consolech(const Json& consolech) { _save(CONSOLECH_FILE, _ch_map(consolech)); }

Json load_iemlinks() { return _link_map(_load(IEMLINKS_FILE)); }
void save_iemlinks(const Json& links) { _save(IEMLINKS_FILE, _link_map(links)); }

// --- Views and operations ----------------------------------------------------------------

Linked _linked(const Json& labels, const Json& photos, const Json& links,
               const backends::StatusMap& devices) {
    // A map that is not an object starts as an empty one, so the assignments by key below work.
    Linked view{labels.is_object() ? labels : Json::object(),
                photos.is_object() ? photos : Json::object()};
    if (!links.is_object()) return view;
    for (const auto& [iem, mic_value] : links.items()) {
        if (!mic_value.is_string()) continue;
        const std::string& mic = mic_value.get_ref<const std::string&>();
        // Looks in the `labels` passed in, not in the view being built, so links do not chain and
        // their order does not matter: if A follows B and B follows C, A shows B's own name, not
        // C's.
        if (std::string name = _mic_name(labels, mic, devices); !name.empty()) {
            view.labels[iem] = std::move(name);
        }
        if (photos.is_object()) {
            // Photo keys go through safe_key, unlike label keys. When the mic has no photo, the
            // pack keeps its own stamp.
            if (const auto it = photos.find(safe_key(mic)); it != photos.end()) {
                view.photos[safe_key(iem)] = *it;
            }
        }
    }
    return view;
}

bool swap_person(std::string_view a_view, std::string_view b_view) {
    const std::string a(a_view);
    const std::string b(b_view);
    if (a.empty() || b.empty() || a == b) return false;
    // Links, labels and photos change under one hold, so no other store write can slip in between
    // a load and its save. The savers below take the lock again.
    const std::scoped_lock hold(STORE_LOCK);

    Json links = load_iemlinks();
    bool relink = false;
    for (auto& [iem, mic] : links.items()) {
        if (mic == a) {
            // The second test must be an else: without it, a link just moved from `a` to `b` would
            // be moved straight back. Links P to a and Q to b become P to b and Q to a.
            mic = b;
            relink = true;
        } else if (mic == b) {
            mic = a;
            relink = true;
        }
    }
    if (relink) save_iemlinks(links);

    Json labels = load_labels();
    const auto la = labels.find(a);
    const auto lb = labels.find(b);
    // Copies, because the erase calls below destroy the entries these iterators point to.
    const std::optional<Json> label_a =
        la != labels.end() ? std::optional<Json>(*la) : std::nullopt;
    const std::optional<Json> label_b =
        lb != labels.end() ? std::optional<Json>(*lb) : std::nullopt;
    if (label_a || label_b) {
        // Both go first, so a missing label is swapped as well: with "Ann" on `a` and nothing on
        // `b`, `b` ends with "Ann" and `a` with no entry.
        labels.erase(a);
        labels.erase(b);
        if (label_b) labels[a] = *label_b;
        if (label_a) labels[b] = *label_a;
        save_labels(labels);
    }

    try {
        swap_photos(a, b);
    } catch (...) {
        dbg("swap photos");
    }
    // Needed even though the savers announce their own changes: when neither links nor labels
    // changed, no saver ran, yet the photos may have moved.
    _changed();
    return true;
}

void clear_annotations() {
    const std::scoped_lock hold(STORE_LOCK);
    for (const std::string_view file :
         {LABELS_FILE, COLORS_FILE, GROUPS_FILE, CONSOLECH_FILE, IEMLINKS_FILE}) {
        // Uses write_store instead of the savers, so the change is announced once, after the
        // photos are gone, and not after each file.
        write_store(store_path(file), Json::object());
    }
    remove_all_photos();
    _changed();
}

}  // namespace qv::show

// show/annotations.hpp: the host's own notes on each card: name, tape colour, group, console
// channel, the mic an in-ear pack follows, and the view that pairs them with the photos.
//
// Every map is a JSON object keyed by card address ("10.0.0.9:1"), kept in one store file of
// the data folder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "backends/backend.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
// A card's photo belongs to its notes: the swap and the clear below move and delete photos, and
// most readers of the notes read the photos too.
#include "show/photos.hpp"

namespace qv::show {

inline constexpr std::string_view LABELS_FILE = "labels.json";
inline constexpr std::string_view COLORS_FILE = "colors.json";
inline constexpr std::string_view GROUPS_FILE = "groups.json";
inline constexpr std::string_view CONSOLECH_FILE = "consolech.json";
inline constexpr std::string_view IEMLINKS_FILE = "iemlinks.json";

constexpr std::size_t KEY_MAX_CHARS = 64;    // card keys of every request
constexpr std::size_t LABEL_MAX_CHARS = 60;  // a name set by a request
constexpr std::size_t COLOR_MAX_CHARS = 16;
constexpr std::size_t GROUP_MAX_CHARS = 24;
constexpr int CONSOLE_CH_MIN = 1;
constexpr int CONSOLE_CH_MAX = 999;
constexpr std::size_t NOTES_MAX_ENTRIES = 1024;  // entries of each annotation map

// --- The five annotation stores ----------------------------------------------------------
// A loader returns the whole map, normalised (below); a missing or unreadable file reads as an
// empty map. Loaders do not take the store lock (writes replace files whole). A saver
// normalises the map, keeps its first NOTES_MAX_ENTRIES entries, writes the whole file under
// STORE_LOCK (".tmp", flush, rename), then raises the static revision and marks the show
// changed. Savers throw when the write fails.

// Labels: card address -> name. Only text values are kept.
Json load_labels();
void save_labels(const Json& labels);

// Tape colours: card address -> colour text, stored as given. Only text values are kept.
Json load_colors();
void save_colors(const Json& colors);

// Groups: card address -> group name (_group_map).
Json load_groups();
void save_groups(const Json& groups);

// Console channels: card address -> channel 1..999 (_ch_map).
Json load_consolech();
void save_consolech(const Json& consolech);

// IEM links: IEM card address -> the mic card address it follows (_link_map).
Json load_iemlinks();
void save_iemlinks(const Json& links);

// True for a card address a request may annotate: a dotted IPv4 address, ":" and a channel
// number from 1 to 999 without leading zeros ("10.0.0.9:1").
bool card_key_ok(std::string_view key);

// Returns the map with keys and text values only: numbers and booleans become their text,
// other values are dropped.
Json _text_map(const Json& raw);

// Returns the group map: keys and values as text, values cut to 24 characters, empty values
// dropped.
Json _group_map(const Json& raw);

// Returns the console-channel map: keys cut to 64 characters; values that are whole numbers
// (a JSON integer, an integral real, or text of digits with an optional sign) from 1 to 999
// kept as integers; everything else dropped.
Json _ch_map(const Json& raw);

// Returns the link map: keys and values as text cut to 64 characters; an entry survives only
// when both are non-empty, differ, and no earlier entry (in map order) claimed the same mic.
Json _link_map(const Json& raw);

// True for a tape colour a request may store: "#" and 3 to 8 hex digits, or 1 to 16 ASCII
// letters.
bool _color_ok(std::string_view colour);

// Returns a group name as a request may store it: only letters, digits, "_", " " and "-"
// kept, trimmed, cut to 24 characters.
std::string _clean_group(std::string_view group);

// Returns the map's text values (as _text_map) cut to `max_chars`: labels and colours as a
// scene or a show file brings them.
Json _cut_values(const Json& map, std::size_t max_chars);

// Returns the map's text values cleaned as group names (_clean_group); empty ones are dropped.
Json _clean_groups(const Json& map);

// --- Views and operations ----------------------------------------------------------------

// The label and photo maps as every screen sees them.
struct Linked {
    Json labels;  // card address -> name
    Json photos;  // safe key -> stamp
};

// Returns copies of `labels` and `photos` with the IEM links applied: a linked IEM shows its
// mic's name (the mic's label, else the name `devices` reports for the mic's channel) and, when
// the mic has a photo, the mic's stamp. Stored files are never changed.
Linked _linked(const Json& labels, const Json& photos, const Json& links,
               const backends::StatusMap& devices);

// Swaps the person (label and photo) between cards `a` and `b`; an IEM following either mic
// follows the performer to the other card. Colour, group and console channel stay. Holds
// STORE_LOCK throughout. False when a key is empty or both are the same; a failure moving the
// photo files is logged and the swap still counts.
bool swap_person(std::string_view a, std::string_view b);

// Empties the five annotation maps and deletes every photo (a new show). Holds STORE_LOCK.
// Throws when a store write fails.
void clear_annotations();

}  // namespace qv::show

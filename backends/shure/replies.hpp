// backends/shure/replies.hpp: what discovery asks units and how it reads their answers: the
// control-port check (request and reply) and the SLP service requests and the datagrams that
// come back. Pure functions over outside bytes: no sockets, no locks, any thread; every input
// is read whole and bounded by its own size.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backends/shure/shure_client.hpp"

namespace qv::backends::shure {

// What the sweep writes to a unit's control port to learn its name, ID and model.
inline constexpr std::string_view CHECK_REQUEST =
    "< GET DEVICE_NAME >\r\n< GET DEVICE_ID >\r\n< GET MODEL >\r\n";

// Reads a unit's answer to CHECK_REQUEST (any bytes; those beyond ASCII are dropped). Whatever
// answered at `ip` is taken for a unit: a missing MODEL is guessed from the name (P10T for an
// in-ear name, else MODEL_SWEEP_DEFAULT), a missing name is MODEL_UNKNOWN.
Found read_check_reply(const std::string& ip, std::string_view bytes);

// SLP version 2 service requests (multicast flag set, transaction 1, language "en", scope
// DEFAULT). Their length fields read 44 and 55 for datagrams of 46 and 56 bytes; units answer
// these exact bytes, so they stay as they are. The directory-agent request gives its service
// type's true length (23): with one more, no SLP reader can find the scope behind it.
inline constexpr unsigned char SLP_REQUEST_SHURE[] = {
    0x02, 0x01, 0x00, 0x00, 0x2C, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 'e', 'n',
    0x00, 0x00, 0x00, 0x0D, 's',  'e',  'r',  'v',  'i',  'c',  'e',  ':',  's',  'h',  'u', 'r',
    'e',  0x00, 0x07, 'D',  'E',  'F',  'A',  'U',  'L',  'T',  0x00, 0x00, 0x00, 0x00};
inline constexpr unsigned char SLP_REQUEST_DA[] = {
    0x02, 0x01, 0x00, 0x00, 0x37, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02,
    'e',  'n',  0x00, 0x00, 0x00, 0x17, 's',  'e',  'r',  'v',  'i',  'c',  'e',  ':',
    'd',  'i',  'r',  'e',  'c',  't',  'o',  'r',  'y',  '-',  'a',  'g',  'e',  'n',
    't',  0x00, 0x07, 'D',  'E',  'F',  'A',  'U',  'L',  'T',  0x00, 0x00, 0x00, 0x00};
static_assert(sizeof SLP_REQUEST_SHURE == 46 && sizeof SLP_REQUEST_DA == 56);

// A unit one datagram heard by the SLP probe tells of.
struct SlpFind {
    Found found;  // bay count still the default: the probe sets it when it accepts the unit
    // Not plainly Shure gear (consoles answer SLP too): it counts only once its control port
    // answers.
    bool needs_port = false;
};

// Reads one datagram the SLP probe heard from `sender` (its dotted address). An 8-byte
// datagram names a unit's address in its first four bytes; an SLP version 2 message other
// than a service request names its sender. The model (acn-fctn, with PSM1000 read as P10T,
// AD4Q kept whole and an _RX/_TX suffix dropped), the ID (acn-uacn) and the component ID (a
// UUID, upper-cased) come from the text. Nothing for any other datagram, or for an SLP reply
// that says nothing of itself and never "shure".
std::optional<SlpFind> read_slp_datagram(std::string_view bytes, std::string_view sender);

}  // namespace qv::backends::shure

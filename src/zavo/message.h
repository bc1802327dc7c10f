// The ZAVO envelope: the JSON object carried by every "j1" message.
//
// An outgoing envelope is made by NewMessage and written by Marshal; a
// received one is read by NewMessageFromBytes, which always returns the
// envelope (possibly partly filled) together with its error outcome.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/random_source.h"
#include "common/result.h"

namespace mp::zavo {

using Tags = std::vector<std::string>;
using Props = std::map<std::string, std::string>;

// An outgoing "object" value: any JSON structure, written as given (member
// order kept).
struct JsonObject {
    nlohmann::ordered_json json;
    bool operator==(const JsonObject&) const = default;
};

// The value forms. std::monostate is "no value" (written as null); maps are
// ordered by name in ascending byte order.
using Value = std::variant<std::monostate,                       // absent
                           std::string,                          // "string"
                           std::int64_t,                         // "int"
                           double,                               // "float"
                           bool,                                 // "bool"
                           JsonObject,                           // "object" (outgoing)
                           std::vector<std::string>,             // "str_array"
                           std::vector<std::int64_t>,            // "int_array"
                           std::vector<double>,                  // "float_array"
                           std::vector<bool>,                    // "bool_array"
                           std::map<std::string, std::string>,   // "str_map"
                           std::map<std::string, std::int64_t>,  // "int_map"
                           std::map<std::string, double>,        // "float_map"
                           std::map<std::string, bool>>;         // "bool_map"

struct ZavoMessage {
    std::string Type;                 // "type"
    std::string Service;              // "serv"
    std::string ValueType;            // "val_t"
    zavo::Value Value;                // "val"
    std::string ValueObj;             // decoded "object" value as compact JSON text; never written
    std::optional<zavo::Tags> Tags;   // "tags"; absent is written as null
    std::optional<Props> Properties;  // "props"; absent is written as null
    std::string Version;              // "ver"
    std::string CorrelationID;        // "corid"
    std::string CreationTime;         // "ctime"
    std::string UID;                  // "uid"
};

// A new outgoing envelope: Version "1", the creation time now, a new random
// UID, and the request's UID as CorrelationID when a request is given.
// The value's form is not checked against the value type. Does not fail.
ZavoMessage NewMessage(std::string type, std::string service, std::string valueType, Value value,
                       std::optional<Props> props, std::optional<Tags> tags, const ZavoMessage* request);

// Decodes a received payload. The envelope comes back in every case; the
// error outcome follows the reading rules of the envelope (the last of
// type/serv/val_t, the value read, each map member, each props member).
// Only the members the envelope reads are parsed, each on its own, and the
// elements and members of an array or map value one by one: a member that is
// never read ("tags", "ver", an unknown one) cannot make the message
// unreadable whatever it holds (invalid UTF-8, a number out of range), and
// bytes after the object are ignored. A payload that is not a well-formed
// JSON object at its top level gives a parse error to every read.
// A value nested deeper than 512 levels is refused with an error before it is
// parsed. An "object" value goes to ValueObj as compact JSON text (member
// order kept). A member name given twice keeps its first place in the walk
// and its last value.
Result<ZavoMessage> NewMessageFromBytes(std::string_view bytes);

// The envelope as a JSON object with the ten keys in their fixed order.
// Fails only for a value JSON cannot hold (a NaN or infinite float).
Result<nlohmann::ordered_json> toJson(const ZavoMessage& msg);
// The compact JSON text of toJson.
Result<std::string> Marshal(const ZavoMessage& msg);

// Local time as 2026-12-14T10:06:40.12+01:00: milliseconds truncated and
// trailing zeros dropped (no fraction when they are zero), then the local
// zone's offset.
std::string formatCreationTime(std::chrono::system_clock::time_point t);

// Fills the buffer with random bytes; false when the source cannot deliver.
using RandomSource = std::function<bool(std::uint8_t* buf, std::size_t len)>;
// The system's cryptographic source: getrandom(2), then /dev/urandom
// (common/random_source.h).
bool systemRandom(std::uint8_t* buf, std::size_t len);
// A version 4 UUID (RFC 4122 variant) in its 36-character text form.
// When the source fails, the bytes come from a fallback generator (see the
// definition) so that an id is still made.
std::string newUUIDv4(const RandomSource& source = random_source::fill);

}  // namespace mp::zavo

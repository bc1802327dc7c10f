// The one attribute-set exchange that every cluster record uses.
//
// An attribute set is asked for with a three-byte request (udid low, udid
// high, endpoint) under the cluster's group byte and the set's code; the
// answer is the status byte, the capability flags where the set has them, and
// the values at fixed offsets. Each cluster file only adds its tables: an
// AttrSet row per set, a CapabilityBit table per flags field and one decoder
// chain per layout.
//
// Runs on the NCP worker only, one request at a time; records need no lock.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "ncp/byte_reader.h"
#include "ncp/frame.h"
#include "ncp/requester.h"
#include "ncp/vocabulary.h"

namespace mp::ncp {

// A capability set: names of supported attributes or features. Sorted, so it
// prints as a sorted array.
using Capabilities = std::set<std::string, std::less<>>;

struct CapabilityBit {
    std::uint16_t mask;
    const char* name;
};

// Adds the name of every listed bit that is 1 in flags. Bits that the table
// does not list are ignored; names are only added, never removed.
void addCapabilities(Capabilities& set, std::uint16_t flags, std::span<const CapabilityBit> bits);
inline bool hasCapability(const Capabilities& set, std::string_view name) { return set.find(name) != set.end(); }

// Where a set's capability flags sit: none (or bytes that are not read),
// one byte at data byte 1, or a 16-bit value at data bytes 1 and 2.
enum class FlagsField : std::uint8_t { None, U8, U16 };

// One row of a cluster's attribute-set table.
struct AttrSet {
    std::uint8_t group;           // group byte sent: 0x20 | the cluster's group number
    std::uint8_t code;            // index of the set within its cluster
    std::uint8_t timeoutSeconds;  // response timeout given to sendSync
    std::uint8_t minLength;       // response data bytes, status included, that validateResponse demands
    const char* rejectMessage;    // warning when the response is rejected; nullptr: no line
    const char* failMessage;      // the constructor's warning when this set fails for any reason
    FlagsField flags = FlagsField::None;
    std::span<const CapabilityBit> bits = {};
};

// The three request data bytes: udid low byte, udid high byte, endpoint.
Bytes attrSetData(std::uint16_t udid, std::uint8_t endpoint);

// Sends the set's request with the given data and checks the response.
// A transport error comes back unchanged without a line; a rejected response
// (status byte or shorter than minLength) logs rejectMessage, where the set
// has one, with the field "error", and comes back as that status error.
Result<Frame> exchangeAttrSet(Requester& requester, const AttrSet& set, const Bytes& data);

// The capability flags of a validated response, 0 for FlagsField::None.
std::uint16_t capabilityFlags(const AttrSet& set, const Bytes& data);

// One attribute-set request of a record: exchange, then `decode(reader, values)`
// reads the set's table from data byte 1 (skipping the flags field itself);
// only when every read stayed inside the response are the values stored in
// `out` and the flags' names added to `caps` (when given). A read past the
// end, which the minimum length rules out, gives "MALFORMED_COMMAND".
template <class Values, class Decode>
Err requestAttrSet(Requester& requester, const AttrSet& set, std::uint16_t udid, std::uint8_t endpoint,
                   Capabilities* caps, Values& out, Decode&& decode) {
    auto response = exchangeAttrSet(requester, set, attrSetData(udid, endpoint));
    if (!response.ok()) return response.err;
    const Bytes& data = response.value.Data;
    ByteReader reader(data, 1);
    Values values = out;
    decode(reader, values);
    if (!reader.ok()) return statusError(status::MalformedCommand);
    out = std::move(values);
    if (caps) addCapabilities(*caps, capabilityFlags(set, data), set.bits);
    return {};
}

// A constructor's step: on an error logs the set's constructor line with the
// field "error" and returns false. Constructors chain their sets with &&, so
// the first failure stops the discovery.
bool setDiscovered(const Err& err, const AttrSet& set);

// JSON helpers shared by the records' toJson.
nlohmann::ordered_json capabilitiesJson(const Capabilities& set);
// Device texts are taken as the device sent them; the JSON form replaces byte
// sequences that are not UTF-8 with U+FFFD so that printing never fails.
std::string jsonText(std::string_view raw);

}  // namespace mp::ncp

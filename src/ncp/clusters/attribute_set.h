// The one attribute-set exchange that every cluster record uses, and the
// description of an attribute set that drives it.
//
// An attribute set is asked for with a three-byte request (udid low, udid
// high, endpoint) under the cluster's group byte and the set's code; the
// answer is the status byte, the capability flags where the set has them, and
// the values at fixed offsets. A cluster header describes each of its sets
// once (an AttributeSet: the request row, the attribute table of
// attribute_table.h and where the values land in the record) and lists them
// in attrSetsOf; decoding, capability names, the constructor's run over the
// sets and the JSON form all follow from that description.
//
// Runs on the NCP worker only, one request at a time; records need no lock.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "ncp/clusters/attribute_table.h"
#include "ncp/link/frame.h"
#include "ncp/link/requester.h"
#include "ncp/link/vocabulary.h"

namespace mp::ncp {

// Where a set's capability flags sit: none (or bytes that are not read),
// one byte at data byte 1, or a 16-bit value at data bytes 1 and 2.
enum class FlagsField : std::uint8_t { None, U8, U16 };

// The request of one attribute set and its failure lines.
struct AttrSetRequest {
    std::uint8_t group;           // group byte sent: 0x20 | the cluster's group number
    std::uint8_t code;            // index of the set within its cluster
    std::uint8_t timeoutSeconds;  // response timeout given to sendSync
    std::uint8_t minLength;       // response data bytes, status included, that validateResponse demands
    const char* rejectMessage;    // warning when the response is rejected; nullptr: no line
    const char* failMessage;      // the constructor's warning when this set fails for any reason
    FlagsField flags = FlagsField::None;

    constexpr std::uint16_t signature() const { return signatureOf(group, code); }
};

// One attribute set of a record: its request, its attribute table and where
// the values land. `key` and `values` name the record's member that holds
// the set's values (its JSON key and the member itself); a set whose rows are
// the record's own fields (Values is the record) has neither.
template <class Record, class Values = Record>
struct AttributeSet {
    AttrSetRequest request;
    std::span<const Field<Values>> fields;
    const char* key = nullptr;
    Values Record::*values = nullptr;
    void (*decoded)(Record&) = nullptr;  // a step after the values are stored, if any
};

// The attribute sets of a record type, in the order its constructor asks for
// them; each cluster header lists its own.
template <class Record>
inline constexpr std::tuple<> attrSetsOf{};

// The three request data bytes: udid low byte, udid high byte, endpoint.
Bytes attrSetData(std::uint16_t udid, std::uint8_t endpoint);

// Sends the set's request with the given data and checks the response.
// A transport error comes back unchanged without a line; a rejected response
// (status byte or shorter than minLength) logs rejectMessage, where the set
// has one, with the field "error", and comes back as that status error.
Result<Frame> exchangeAttrSet(Requester& requester, const AttrSetRequest& set, const Bytes& data);

// The capability flags of a validated response, 0 for FlagsField::None.
std::uint16_t capabilityFlags(const AttrSetRequest& set, const Bytes& data);

// A constructor's step: on an error logs the set's constructor line with the
// field "error" and returns false.
bool setDiscovered(const Err& err, const AttrSetRequest& set);

// The record's values of a set (the record itself for its own fields).
template <class R, class Record, class Values>
auto& valuesIn(R& record, const AttributeSet<Record, Values>& set) {
    if constexpr (std::is_same_v<Record, Values>)
        return record;
    else
        return record.*set.values;
}

// Records with capability flags hold the capability set `capabilities`.
template <class Record>
concept HasCapabilitySet = requires(Record& r) {
    { r.capabilities } -> std::same_as<Capabilities&>;
};

// Whether a set's description is whole: its table fits its response (see
// tableFits), flag bits only where the record has a capability set, and its
// values placed either in a named member or in the record's own fields.
template <class Record, class Values>
constexpr bool setFits(const AttributeSet<Record, Values>& set) {
    unsigned flagBits = 0;
    if (HasCapabilitySet<Record> && set.request.flags == FlagsField::U8) flagBits = 8;
    if (HasCapabilitySet<Record> && set.request.flags == FlagsField::U16) flagBits = 16;
    const bool placed = std::is_same_v<Record, Values> ? set.key == nullptr : set.key != nullptr && set.values;
    return placed && tableFits(set.fields, set.request.minLength, flagBits);
}

// One attribute-set request of a record: exchange, then the set's table is
// read from the response; only when every row lay inside the response are
// the values stored and the flags' names added to the record's capability
// set. A read past the end, which the minimum length rules out, gives
// "MALFORMED_COMMAND".
template <class Record, class Values>
Err requestAttrSet(Requester& requester, const AttributeSet<Record, Values>& set, Record& record) {
    auto response = exchangeAttrSet(requester, set.request, attrSetData(record.udid, record.endpoint));
    if (!response.ok()) return response.err;
    const Bytes& data = response.value.Data;
    Values values = valuesIn(record, set);
    if (!decodeFields(set.fields, data, values)) return statusError(status::MalformedCommand);
    valuesIn(record, set) = std::move(values);
    if constexpr (HasCapabilitySet<Record>)
        addCapabilities(record.capabilities, capabilityFlags(set.request, data), set.fields);
    if (set.decoded) set.decoded(record);
    return {};
}

// Runs the record's sets in order. At the first that fails, logs its
// constructor line and returns false: the later sets are not requested.
template <class Record>
bool discoverSets(Requester& requester, Record& record) {
    constexpr auto& sets = attrSetsOf<Record>;
    static_assert(std::apply([](const auto&... set) { return (setFits(set) && ...); }, sets),
                  "an attribute table does not fit its response");
    return std::apply(
        [&](const auto&... set) { return (setDiscovered(requestAttrSet(requester, set, record), set.request) && ...); },
        sets);
}

// The constructor of a record made of attribute sets only: the record with
// udid and endpoint when every set succeeded, otherwise no record.
template <class Record>
std::optional<Record> discoverRecord(Requester& requester, std::uint16_t udid, std::uint8_t endpoint) {
    Record record;
    record.udid = udid;
    record.endpoint = endpoint;
    if (!discoverSets(requester, record)) return std::nullopt;
    return record;
}

// The JSON head of every record: udid, endpoint.
template <class Record>
nlohmann::ordered_json headJson(const Record& record) {
    return {{"udid", record.udid}, {"endpoint", record.endpoint}};
}

// Each set's values in set order: under the set's key or, for the record's
// own fields, at the top level.
template <class Record>
void addSetsJson(nlohmann::ordered_json& out, const Record& record) {
    auto add = [&](const auto& set) {
        if (set.key == nullptr) return addFieldsJson(out, set.fields, valuesIn(record, set));
        auto values = nlohmann::ordered_json::object();
        addFieldsJson(values, set.fields, valuesIn(record, set));
        out[set.key] = std::move(values);
    };
    std::apply([&](const auto&... set) { (add(set), ...); }, attrSetsOf<Record>);
}

// JSON of a record made of attribute sets: the head, the capability set
// where the record has one, then the sets. Records with more parts put them
// together from headJson and addSetsJson.
template <class Record>
nlohmann::ordered_json recordJson(const Record& record) {
    auto out = headJson(record);
    if constexpr (HasCapabilitySet<Record>) out["capabilities"] = capabilitiesJson(record.capabilities);
    addSetsJson(out, record);
    return out;
}

}  // namespace mp::ncp

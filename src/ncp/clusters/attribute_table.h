// An attribute table: one row per attribute of an attribute set gives the
// record's field name, the wire type and first data byte of its value, the
// field the value lands in, and the capability flag bit (with its name) that
// says the device supports the attribute. The one row drives the decoder,
// the capability names and the JSON form, so a name cannot drift between
// them.
//
//   attr::i16("localTemp", 3, &tstatInfoAttrs::localTemp, 0, "LocalTemperature")
//
// reads a signed 16-bit value, low byte first, at data bytes 3 and 4 into
// localTemp, adds "LocalTemperature" when flag bit 0 is set, and writes the
// value as "localTemp" in JSON. The wire type is the factory's name; it only
// accepts a field of the matching C++ type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "ncp/link/byte_reader.h"
#include "ncp/link/frame.h"

namespace mp::ncp {

// A capability set: names of supported attributes or features. Sorted, so it
// prints as a sorted array.
using Capabilities = std::set<std::string, std::less<>>;

struct CapabilityBit {
    std::uint16_t mask = 0;  // 0: no flag bit
    const char* name = nullptr;
};

// Adds the name of every listed bit that is 1 in flags. Bits that the table
// does not list are ignored; names are only added, never removed.
void addCapabilities(Capabilities& set, std::uint16_t flags, std::span<const CapabilityBit> bits);
inline bool hasCapability(const Capabilities& set, std::string_view name) { return set.find(name) != set.end(); }

// Where a value lands: a field of the values record, one alternative per wire
// type (u8, i8, bool, u16, i16, u32, i32, text).
template <class Values>
using FieldSlot =
    std::variant<std::uint8_t Values::*, std::int8_t Values::*, bool Values::*, std::uint16_t Values::*,
                 std::int16_t Values::*, std::uint32_t Values::*, std::int32_t Values::*, std::string Values::*>;

template <class Values>
struct Field {
    const char* name;          // the record's field name, and its JSON key
    std::uint8_t offset;       // first data byte (byte 0 is the status)
    std::uint8_t width;        // bytes on the wire
    FieldSlot<Values> slot;    // where the value lands
    CapabilityBit capability;  // the flag bit that names the attribute, if any
};

// The rows, by wire type. `bit` and `capability` give the flag bit (0 to 15)
// and the name it adds; without them the attribute has no flag bit.
namespace attr {

constexpr CapabilityBit flagBit(int bit, const char* capability) {
    if (bit < 0) return {};
    return {static_cast<std::uint16_t>(1u << bit), capability};
}

template <class V, class T>
constexpr Field<V> row(const char* name, std::uint8_t offset, std::uint8_t width, T V::*member, int bit,
                       const char* capability) {
    return {name, offset, width, FieldSlot<V>(member), flagBit(bit, capability)};
}

// A row factory for one fixed-width wire type: it accepts only a field of
// that C++ type.
template <class T>
struct FixedWidth {
    template <class V>
    constexpr Field<V> operator()(const char* name, std::uint8_t offset, T V::*member, int bit = -1,
                                  const char* capability = nullptr) const {
        return row(name, offset, sizeof(T), member, bit, capability);
    }
};

inline constexpr FixedWidth<std::uint8_t> u8;    // the byte unchanged
inline constexpr FixedWidth<std::int8_t> i8;     // the byte as two's complement
inline constexpr FixedWidth<bool> boolean;       // true when the byte is not zero
inline constexpr FixedWidth<std::uint16_t> u16;  // two bytes, low byte first
inline constexpr FixedWidth<std::int16_t> i16;   // two bytes, low byte first, two's complement
inline constexpr FixedWidth<std::uint32_t> u32;  // four bytes, low byte first
inline constexpr FixedWidth<std::int32_t> i32;   // four bytes, low byte first, two's complement
static_assert(sizeof(bool) == 1);

// Text: a fixed-width field of `width` bytes, trimmed by trimText.
template <class V>
constexpr Field<V> text(const char* name, std::uint8_t offset, std::uint8_t width, std::string V::*member, int bit = -1,
                        const char* capability = nullptr) {
    return row(name, offset, width, member, bit, capability);
}

// A value that no exchange fills: it is in the record and its JSON form but
// is never decoded (offset and width 0).
template <class V, class T>
constexpr Field<V> unfilled(const char* name, T V::*member) {
    return {name, 0, 0, FieldSlot<V>(member), {}};
}

}  // namespace attr

// Whether a table fits its response: every decoded row lies after the status
// byte and inside the minimum length, the rows come in data-byte order
// without overlapping, each width matches its wire type, and every flag bit
// fits the set's flags field (flagBits 0, 8 or 16 bits) and is named once.
// Checked by the compiler for every attribute set.
template <class Values>
constexpr bool tableFits(std::span<const Field<Values>> fields, std::size_t minLength, unsigned flagBits) {
    constexpr std::uint8_t kWidths[] = {1, 1, 1, 2, 2, 4, 4, 0};  // by slot alternative; 0: text, any width
    std::size_t next = 1;
    std::uint32_t bitsSeen = 0;
    for (const auto& f : fields) {
        if (f.name == nullptr) return false;
        if (f.width == 0) {  // unfilled
            if (f.offset != 0 || f.capability.mask != 0) return false;
            continue;
        }
        if (f.offset < next || f.offset + f.width > minLength) return false;
        if (kWidths[f.slot.index()] != 0 && kWidths[f.slot.index()] != f.width) return false;
        next = f.offset + f.width;
        const std::uint32_t mask = f.capability.mask;
        if (mask == 0) continue;
        if (f.capability.name == nullptr || mask >= (1u << flagBits) || (bitsSeen & mask)) return false;
        bitsSeen |= mask;
    }
    return true;
}

namespace detail {
inline void readValue(ByteReader& r, std::uint8_t& v, std::size_t) { r.u8(v); }
inline void readValue(ByteReader& r, std::int8_t& v, std::size_t) { r.i8(v); }
inline void readValue(ByteReader& r, bool& v, std::size_t) { r.boolean(v); }
inline void readValue(ByteReader& r, std::uint16_t& v, std::size_t) { r.u16(v); }
inline void readValue(ByteReader& r, std::int16_t& v, std::size_t) { r.i16(v); }
inline void readValue(ByteReader& r, std::uint32_t& v, std::size_t) { r.u32(v); }
inline void readValue(ByteReader& r, std::int32_t& v, std::size_t) { r.i32(v); }
inline void readValue(ByteReader& r, std::string& v, std::size_t width) { r.text(v, width); }
}  // namespace detail

// Reads every decoded row of the table from a response's data into
// `values`. False when a row lies outside the data, which the minimum length
// rules out.
template <class Values>
bool decodeFields(std::type_identity_t<std::span<const Field<Values>>> fields, const Bytes& data, Values& values) {
    bool ok = true;
    for (const auto& f : fields) {
        if (f.width == 0) continue;  // unfilled
        ByteReader reader(data, f.offset);
        std::visit([&](auto member) { detail::readValue(reader, values.*member, f.width); }, f.slot);
        ok = ok && reader.ok();
    }
    return ok;
}

// Adds the capability name of every row whose flag bit is 1 in flags.
template <class Values>
void addCapabilities(Capabilities& set, std::uint16_t flags, std::span<const Field<Values>> fields) {
    for (const auto& f : fields)
        if (flags & f.capability.mask) set.emplace(f.capability.name);
}

// Device texts are taken as the device sent them; the JSON form replaces byte
// sequences that are not UTF-8 with U+FFFD so that printing never fails.
std::string jsonText(std::string_view raw);

// Writes every row of the table into a JSON object, under the row's name, in
// table order.
template <class Values>
void addFieldsJson(nlohmann::ordered_json& out, std::type_identity_t<std::span<const Field<Values>>> fields,
                   const Values& values) {
    for (const auto& f : fields) {
        std::visit(
            [&](auto member) {
                const auto& value = values.*member;
                if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>)
                    out[f.name] = jsonText(value);
                else
                    out[f.name] = value;
            },
            f.slot);
    }
}

nlohmann::ordered_json capabilitiesJson(const Capabilities& set);

}  // namespace mp::ncp

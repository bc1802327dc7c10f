/*
 * Names frame signatures and status codes. Two constant tables are each exposed as a span, and
 * hash indexes are built from them on the first lookup. statusName and frameTypeName use those
 * indexes to turn a key into its name, or into one shared empty string. statusError wraps that
 * name together with the code.
 */
#include "ncp/link/vocabulary.h"

#include <unordered_map>

namespace mp::ncp {
namespace {

// Keyed by signature, and each signature appears once. Several signatures share one name, so a
// name does not identify a signature.
constexpr FrameType kFrameTypes[] = {
    {0x0000, "SoC ping"},
    {0x0001, "SoC reset"},
    {0x0002, "SoC version"},
    {0x0003, "SoC set time"},
    {0x0004, "SoC factory new"},
    {0x0005, "SoC booted"},
    {0x0006, "SoC Booloader start"},
    {0x0007, "SoC DFU start"},
    {0x0008, "SoC DFU result"},
    {0x0009, "SoC Main start"},
    {0x000a, "SoC Bootloader ready"},
    {0x0100, "Network info"},
    {0x0101, "Network form"},
    {0x0102, "Network open"},
    {0x0103, "Network close"},
    {0x0104, "Network set channel"},
    {0x0105, "Network new device"},
    {0x0106, "Network closed"},
    {0x0107, "Network list ready"},
    {0x0200, "Device info"},
    {0x0201, "Endpoint info"},
    {0x0202, "Device remove"},
    {0x0203, "Device bind"},
    {0x0204, "Device ping"},
    {0x0205, "Device leave"},
    {0x0300, "Basic info"},
    {0x0301, "Basic reset"},
    {0x0400, "Identify info"},
    {0x0500, "Door lock basic"},
    {0x0501, "Door lock info"},
    {0x0502, "Door lock settings"},
    {0x0503, "Door lock security"},
    {0x0504, "Door lock alarms"},
    {0x0505, "Door lock set"},
    {0x0506, "Usercode set"},
    {0x0507, "Usercode get"},
    {0x0508, "Usercode clear"},
    {0x0509, "Usercode clear all"},
    {0x050a, "Door lock event"},
    {0x050b, "Usercode event"},
    {0x0600, "On/Off info"},
    {0x0601, "Set ON"},
    {0x0602, "Set OFF"},
    {0x0603, "On/Off Toggle"},
    {0x0604, "On/Off event"},
    {0x0605, "On/Off event"},
    {0x0606, "On/Off event"},
    {0x0700, "Level ctrl info"},
    {0x0701, "Move to level"},
    {0x0702, "Level ctrl move"},
    {0x0703, "Level ctrl stop"},
    {0x0704, "Level ctrl event"},
    {0x0800, "Thermostat info"},
    {0x0801, "Thermostat settings"},
    {0x0802, "Thermostat schedule"},
    {0x0803, "Thermostat setpoint"},
    {0x0804, "Thermostat AC info"},
    {0x0805, "Setpoint set"},
    {0x0806, "Setpoint get"},
    {0x0807, "Mode set (thr)"},
    {0x0808, "Mode get (thr)"},
    {0x0809, "State get (thr)"},
    {0x080a, "Thermostat event"},
    {0x0a00, "Color info"},
    {0x0a01, "Color enhanced"},
    {0x0a02, "Color primaries"},
    {0x0a03, "Color add primary"},
    {0x0a04, "Color point set"},
    {0x0a05, "Move to color"},
    {0x0a06, "Color event"},
    {0x0b00, "Groups info"},
    {0x0b01, "Add group"},
    {0x0b02, "View group"},
    {0x0b03, "Get group"},
    {0x0b04, "Remove group"},
    {0x0b05, "Remove all groups"},
    {0x0b06, "Add group identifying"},
};

// Not in code order; the lookup goes through a hash index, so order does not matter. An entry
// whose text joins several names with '|' still maps one code to one string.
constexpr StatusName kStatuses[] = {
    {0x00, "Success"},
    {0x01, "FAILURE"},
    {0x7D, "ENDPOINT_NOT_FOUND"},
    {0x7E, "NOT_AUTHORIZED"},
    {0x7F, "RESERVED_FIELD_NOT_ZERO"},
    {0x80, "MALFORMED_COMMAND"},
    {0x81, "UNSUP_CLUSTER_COMMAND"},
    {0x82, "UNSUP_GENERAL_COMMAND"},
    {0x83, "UNSUP_MANUF_CLUSTER_COMMAND"},
    {0x84, "UNSUP_MANUF_GENERAL_COMMAND"},
    {0x85, "INVALID_FIELD"},
    {0x86, "UNSUPPORTED_ATTRIBUTE"},
    {0x87, "INVALID_VALUE"},
    {0x88, "READ_ONLY"},
    {0x89, "INSUFFICIENT_SPACE"},
    {0x8A, "DUPLICATE_EXISTS"},
    {0x8B, "NOT_FOUND"},
    {0x8C, "UNREPORTABLE_ATTRIBUTE"},
    {0x8D, "INVALID_DATA_TYPE"},
    {0x8E, "INVALID_SELECTOR"},
    {0x8F, "WRITE_ONLY"},
    {0x90, "INCONSISTENT_STARTUP_STATE"},
    {0x91, "OUT_OF_BAND"},
    {0x92, "INCONSISTENT"},
    {0x93, "ACTION_DENIED"},
    {0x94, "TIMEOUT"},
    {0x95, "ABORT"},
    {0x96, "INVALID_IMAGE"},
    {0x97, "WAIT_FOR_DATA"},
    {0x98, "NO_IMAGE_AVAILABLE"},
    {0x99, "REQUIRE_MORE_IMAGE"},
    {0x9A, "NOTIFICATION_PENDING"},
    {0xC0, "HARDWARE_FAILURE"},
    {0xC1, "SOFTWARE_FAILURE"},
    {0xC2, "CALIBRATION_ERROR"},
    {0xC3, "UNSUPPORTED_CLUSTER"},
    {0x21, "NO_FRAME_HEADER"},
    {0x22, "NO_PACKET_NUMBER_ERROR"},
    {0x23, "CHECKSUM_LOW_BYTE_ERROR"},
    {0x24, "CHECKSUM_HIGH_BYTE_ERROR"},
    {0x25, "PACKET_SEQUENCE_ERROR"},
    {0x27, "DUPLICATE_PACKET_ERROR"},
    {0x41, "FILE_VERSION_ERROR"},
    {0x43, "FILE_CHECKSUM_ERROR"},
    {0x44, "UNKNOWN_TAG_ERROR"},
    {0x4F, "FILETYPE_ERROR | UNEXPECTED_FILE_ERROR | END_OF_FILE_ERROR"},
    {0x50, "KEY_ERROR"},
};

// Look-ups built once from the tables above and only read afterwards.
template <class Key, class Entry>
const std::unordered_map<Key, std::string>& indexOf(std::span<const Entry> entries, Key Entry::*key) {
    // There is one static per instantiation of Key and Entry: the first call's entries fill it,
    // and later calls reuse it whatever span they pass. With uint8_t/StatusName and
    // uint16_t/FrameType, each instantiation only ever sees its own table. The language's rules
    // for function-local statics make this first build happen once, even with concurrent callers.
    // The map is allocated and never freed, so lookups still work during static destruction.
    static const auto* index = [&] {
        auto* m = new std::unordered_map<Key, std::string>;
        // emplace keeps the first entry of any repeated key, and each name is copied from its
        // const char* into a std::string.
        for (const auto& e : entries) m->emplace(e.*key, e.name);
        return m;
    }();
    return *index;
}

// The shared result for unknown keys. As a namespace-scope object it outlives the lookups, so the
// reference they return stays valid.
const std::string kEmpty;

}  // namespace

std::span<const FrameType> frameTypes() { return kFrameTypes; }
std::span<const StatusName> statuses() { return kStatuses; }

const std::string& statusName(std::uint8_t code) {
    const auto& index = indexOf(statuses(), &StatusName::code);
    auto it = index.find(code);
    // For code 0x87 the index yields "INVALID_VALUE"; for 0x02, which is not in the table, the
    // result is kEmpty.
    return it == index.end() ? kEmpty : it->second;
}

const std::string& frameTypeName(std::uint16_t signature) {
    const auto& index = indexOf(frameTypes(), &FrameType::signature);
    auto it = index.find(signature);
    return it == index.end() ? kEmpty : it->second;
}

// For an unknown code the error keeps the code, but its text is empty.
Err statusError(std::uint8_t code) { return Err::withCode(code, statusName(code)); }

}  // namespace mp::ncp

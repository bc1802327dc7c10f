// The typed ZAVO address and its topic text.
//
// A topic is a list of levels separated by "/"; each typed level is a
// component "key:value" ("rn:zigbee"). A value that is exactly "+" or "#" is
// written bare so that subscription filters can use the MQTT wildcards.
// Pure text operations, no state.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace mp::zavo {

inline const std::string kIncorrectAddressText = "Incorrectly formatted address";

struct Address {
    std::string GlobalPrefix;     // written before the typed components, without a key
    std::string PayloadType;      // "pt"; "j1" (the JSON envelope) is the default
    std::string MsgType;          // "mt": "cmd", "evt"
    std::string ResourceType;     // "rt": "app", "ad", "dev", "cloud"
    std::string ResourceName;     // "rn"
    std::string ResourceAddress;  // "ad"
    std::string ServiceName;      // "sv", "dev" form only
    std::string ServiceAddress;   // second "ad", "dev" form only

    // The topic text. Stores "j1" in an empty PayloadType first, so the
    // record changes on its first serialisation. An unknown ResourceType
    // gives the empty text (or the prefix and a lone "/").
    std::string Serialize();

    bool operator==(const Address&) const = default;
};

// One component: the value alone for "+" and "#", otherwise key:value.
std::string prepComp(std::string_view key, std::string_view value);

// Reads a topic back into an address. On failure the error is
// "Incorrectly formatted address" and the value is an empty address, never
// a half-read one. Component order and resource kinds are not checked;
// unknown keys are ignored; a repeated key overwrites.
Result<Address> NewAddressFromString(std::string_view topic);

// Splits a topic into its global prefix and the typed rest, at the first
// level that contains "pt:" anywhere. Both are empty when no level does.
std::pair<std::string, std::string> DetachGlobalPrefixFromTopic(std::string_view topic);

// The topic split at every "/" (the empty topic is one empty level).
std::vector<std::string> splitLevels(std::string_view topic);

}  // namespace mp::zavo

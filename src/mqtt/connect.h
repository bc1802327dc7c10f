// CONNECT (client to broker) and CONNACK (broker to client).
//
// Pure encoding and decoding, no input or output. Threads: none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mp::mqtt {

struct ConnectFields {
    std::string clientId;
    std::string user;  // empty: no user name and no password are sent
    std::string password;
    bool cleanSession = true;
    std::uint16_t keepAliveSeconds = 30;
};

// A CONNECT of protocol level 4 (MQTT 3.1.1) without a will.
std::string encodeConnect(const ConnectFields& f);

struct Connack {
    bool sessionPresent = false;
    std::uint8_t code = 0;  // 0: accepted
};

// The body of a CONNACK (2 bytes).
Result<Connack> decodeConnack(std::string_view body);

// "Connection Accepted.", "Connection Refused: not authorised.", ...
std::string connackText(std::uint8_t code);

}  // namespace mp::mqtt

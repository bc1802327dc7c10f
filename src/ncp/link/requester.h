// What the interview and SoC code need from the link: one synchronous request.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "ncp/link/frame.h"

namespace mp::ncp {

class Requester {
public:
    virtual ~Requester() = default;
    // Writes the request and waits for the response with the same signature.
    // Errors: the port's write error, or "TIMEOUT". The status byte is not checked.
    virtual Result<Frame> sendSync(const Frame& request, std::uint8_t timeoutSeconds) = 0;
};

}  // namespace mp::ncp

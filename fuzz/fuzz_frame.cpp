// fromBytes on arbitrary bytes: never reads outside them; a decoded frame
// encodes back to the same bytes.
#include <algorithm>
#include <cstdlib>

#include "ncp/link/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [frame, err] = mp::ncp::fromBytes(data, size);
    (void)mp::ncp::frameText(frame);  // also the frame that came with a checksum error
    if (!err) {
        auto again = frame.toBytes();
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
        (void)frame.validateResponse(data[size - 1]);  // any minimum length
    }
    return 0;
}

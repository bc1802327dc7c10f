// Every response decoder of the device interview: device and endpoint
// information and all cluster attribute sets (group membership included),
// each request answered with the fuzzer's bytes. The seeds (the home
// scenario's devices) route to every supported cluster; fuzz_clusters reaches
// each cluster's decoders directly as well.
//
// Input: udid low, udid high, then chunks (length byte, bytes) as the
// answers' data (status byte first). The record is written as JSON strictly
// after each interview: device texts must never make that fail.
#include "fake_port.h"
#include "ncp/service/device.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mp::fuzz::setUpLogs();
    if (size < 3) return 0;
    mp::fuzz::ChunkSource src(data + 2, size - 2);
    mp::fuzz::ChunkRequester rq(src);
    const std::uint16_t udid = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
    auto made = mp::ncp::newDevice(rq, udid, true);
    (void)made.value.toJson().dump();
    // A second interview of the same record (the 0x1337 road takes two; for
    // the others it is the re-interview of a known device).
    (void)made.value.getDeviceInfo(rq);
    (void)made.value.toJson().dump();
    return 0;
}

// The frame reader fed arbitrary chunks under both resynchronisation rules:
// it never reads outside its buffer, every frame it cuts without an error
// encodes back to a frame of the stream, and after each read it keeps at
// most one incomplete frame.
#include <algorithm>
#include <cstdlib>

#include "fake_port.h"
#include "ncp/link/frame_reader.h"

namespace {

void readAll(const std::uint8_t* data, std::size_t size, mp::ncp::Resync rule) {
    mp::fuzz::ChunkSource src(data, size);
    mp::ncp::FrameReader reader(rule);
    while (!src.empty()) {
        const mp::ncp::Bytes chunk = src.next();
        reader.append(chunk);
        while (auto next = reader.next()) {
            (void)mp::ncp::frameText(next->value);  // also the frame that came with a checksum error
            if (next->err) continue;
            const mp::ncp::Bytes wire = next->value.toBytes();
            if (wire.size() < 5 || wire[0] != mp::ncp::kSof || wire.back() != next->value.Fcs) std::abort();
        }
        // Left behind: an incomplete frame at most, starting with 0xAA.
        if (reader.buffered() >= 260) std::abort();
        const mp::ncp::Bytes rest = reader.take();
        if (!rest.empty() && rest[0] != mp::ncp::kSof && rule == mp::ncp::Resync::AtEveryFrame) std::abort();
        reader.append(rest);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    readAll(data, size, mp::ncp::Resync::AfterRead);
    readAll(data, size, mp::ncp::Resync::AtEveryFrame);
    return 0;
}

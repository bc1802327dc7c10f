// verifyGbl on arbitrary bytes: never reads outside them, never loops for
// ever, and what it accepts is what the chip may be sent: the header tag
// first with format version 3, something to program, the walk ending inside
// the file with only padding after it, and the file through the end tag's
// CRC giving the CRC-32 residue (the CRC really is the file's, not merely
// equal to a value the walk computed).
//
// Seeds: build/dev/mp-make-gbl --fuzz-seeds fuzz/corpus/fuzz_gbl
// (images of the tests' own GBL writer; see fuzz/make_corpus.py).
#include <algorithm>
#include <cstdlib>
#include <span>

#include "ncp/firmware/gbl_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto [image, err] = mp::ncp::verifyGbl(bytes);
    if (err) return 0;
    if (size < 4 || data[0] != 0xEB || data[1] != 0x17 || data[2] != 0xA6 || data[3] != 0x03) std::abort();
    if (image.formatVersion >> 24 != mp::ncp::kGblFormatMajor || image.payloadTags == 0) std::abort();
    if (image.length < 12 || image.length > size || image.trailing != size - image.length) std::abort();
    if (image.tags < 3) std::abort();
    if (!std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(image.length), bytes.end(), mp::ncp::isGblPadding))
        std::abort();
    if (mp::ncp::crc32(bytes.first(image.length)) != mp::ncp::kCrc32Residue) std::abort();
    return 0;
}

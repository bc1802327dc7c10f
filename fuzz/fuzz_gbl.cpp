// verifyGbl on arbitrary bytes: never reads outside them, never loops for
// ever, and what it accepts holds together: the walk ends inside the file,
// the padding is what follows, and the file through the end tag's CRC gives
// the CRC-32 residue (the CRC really is the file's, not merely equal to a
// value the walk computed).
//
// Seeds: build/dev/mp-make-gbl --fuzz-seeds fuzz/corpus/fuzz_gbl
// (images of the tests' own GBL writer; see fuzz/make_corpus.py).
#include <cstdlib>
#include <span>

#include "ncp/gbl_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto [image, err] = mp::ncp::verifyGbl(bytes);
    if (!mp::ncp::startsAsGbl(bytes) && !err) std::abort();
    if (!err) {
        if (image.length < 12 || image.length > size || image.trailing != size - image.length) std::abort();
        if (image.tags < 2) std::abort();
        if (mp::ncp::crc32(bytes.first(image.length)) != mp::ncp::kCrc32Residue) std::abort();
    }
    return 0;
}

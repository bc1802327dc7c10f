// mp-make-gbl: writes synthetic GBL images with the tests' writer.
//
//   mp-make-gbl FILE [PROGRAM-BYTES]   a valid image (default 40000 bytes of program data)
//   mp-make-gbl --size BYTES FILE      a valid image of exactly BYTES bytes (at least 76)
//   mp-make-gbl --fuzz-seeds DIR       the seed corpus of the fuzz_gbl target
//
// The demo and the end-to-end tests ship such images: the agent flashes
// nothing but a valid GBL image. Nothing here comes from the vendor's tools.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/firmware_dir.h"
#include "support/gbl_writer.h"

namespace {

using mp::test::GblWriter;
using Bytes = std::vector<std::uint8_t>;

// Small images of each shape the walker knows, valid and refused: it
// mutates them into the rest.
std::vector<std::pair<std::string, Bytes>> seeds() {
    const Bytes data = mp::test::FirmwareDir::pattern(64);
    const Bytes valid = GblWriter().header().appInfo(0x01, 0x07040300, 0).program(0, data).end();
    Bytes twoImages = valid;
    twoImages.insert(twoImages.end(), valid.begin(), valid.end());
    return {
        {"valid", valid},
        {"padded", GblWriter().header().appInfo(0x01, 0x07040300, 0).program(0, data).end(32)},
        {"padded_xmodem", GblWriter().header().program(0, data).end(40, 0x1A)},
        {"signed_encrypted_unknown_tags", GblWriter()
                                              .header(mp::ncp::kGblTypeEncrypted | mp::ncp::kGblTypeSigned)
                                              .appInfo(0x01, 0x07040300, 0)
                                              .tag(0xFA0606FA, data)  // a tag the walker does not know
                                              .tag(0xF90707F9, data)  // encrypted program data
                                              .tag(0xF70A0AF7, Bytes(64, 0x5A))
                                              .end()},
        {"lz4_and_bootloader", GblWriter().header().tag(0xF50909F5, data).tag(0xFD0505FD, data).end()},
        {"header_and_end", GblWriter().header().end()},
        {"version_4", GblWriter().header(0, 0x04000000).program(0, data).end()},
        {"second_header", GblWriter().header().program(0, data).header().end()},
        {"two_images", twoImages},
        {"no_end_tag", GblWriter().header().program(0, data).bytes()},
        {"end_tag_length_8", GblWriter().header().tag(mp::ncp::kGblEndTag, Bytes(8, 0)).bytes()},
        {"not_gbl", data},
    };
}

// A count of bytes: digits only, at most 2 MiB; false otherwise.
bool parseBytes(const char* text, std::size_t& out) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || text[0] == '-' || n > 2u * 1024 * 1024) return false;
    out = static_cast<std::size_t>(n);
    return true;
}

// Writes the file; false, with a message, when that fails.
bool write(const std::string& path, const Bytes& bytes) {
    if (mp::test::writeFile(path, bytes)) return true;
    std::fprintf(stderr, "mp-make-gbl: cannot write %s\n", path.c_str());
    return false;
}

int usage() {
    std::fprintf(stderr,
                 "usage: mp-make-gbl FILE [PROGRAM-BYTES]\n       mp-make-gbl --size BYTES FILE\n"
                 "       mp-make-gbl --fuzz-seeds DIR\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) return usage();
    const std::string_view first = argv[1];
    if (first == "--fuzz-seeds") {
        if (argc != 3) return usage();
        for (const auto& [name, bytes] : seeds()) {
            if (!write(std::string(argv[2]) + "/" + name, bytes)) return 1;
        }
        return 0;
    }
    if (first == "--size") {
        std::size_t total = 0;
        if (argc != 4 || !parseBytes(argv[2], total) || total < mp::test::kMinSyntheticGblSize) return usage();
        return write(argv[3], mp::test::syntheticGblOfSize(total)) ? 0 : 1;
    }
    if (argc > 3) return usage();
    std::size_t programBytes = 40000;
    if (argc == 3 && !parseBytes(argv[2], programBytes)) return usage();
    return write(argv[1], mp::test::syntheticGbl(programBytes)) ? 0 : 1;
}

// mp-make-gbl: writes synthetic GBL images with the tests' writer.
//
//   mp-make-gbl FILE [PROGRAM-BYTES]   a valid image (default 40000 bytes of program data)
//   mp-make-gbl --fuzz-seeds DIR       the seed corpus of the fuzz_gbl target
//
// The demo ships such an image, so it shows the verified path; nothing here
// comes from the vendor's tools.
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

// Small images of each shape the walker knows: it mutates them into the rest.
std::vector<std::pair<std::string, Bytes>> seeds() {
    const Bytes data = mp::test::FirmwareDir::pattern(64);
    return {
        {"valid", GblWriter().header().appInfo(0x01, 0x07040300, 0).program(0, data).end()},
        {"padded", GblWriter().header().appInfo(0x01, 0x07040300, 0).program(0, data).end(32)},
        {"signed_encrypted_unknown_tags", GblWriter()
                                              .header(mp::ncp::kGblTypeEncrypted | mp::ncp::kGblTypeSigned)
                                              .appInfo(0x01, 0x07040300, 0)
                                              .tag(0xFA0606FA, data)  // a tag the walker does not know
                                              .tag(0xF70A0AF7, Bytes(64, 0x5A))
                                              .end()},
        {"header_and_end", GblWriter().header().end()},
        {"no_end_tag", GblWriter().header().program(0, data).bytes()},
        {"end_tag_length_8", GblWriter().header().tag(mp::ncp::kGblEndTag, Bytes(8, 0)).bytes()},
        {"not_gbl", data},
    };
}

int usage() {
    std::fprintf(stderr, "usage: mp-make-gbl FILE [PROGRAM-BYTES]\n       mp-make-gbl --fuzz-seeds DIR\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) return usage();
    const std::string_view first = argv[1];
    if (first == "--fuzz-seeds") {
        if (argc != 3) return usage();
        for (const auto& [name, bytes] : seeds()) {
            const std::string path = std::string(argv[2]) + "/" + name;
            if (!mp::test::writeFile(path, bytes)) {
                std::fprintf(stderr, "mp-make-gbl: cannot write %s\n", path.c_str());
                return 1;
            }
        }
        return 0;
    }
    std::size_t programBytes = 40000;
    if (argc == 3) {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0' || n > 2u * 1024 * 1024) return usage();
        programBytes = static_cast<std::size_t>(n);
    }
    if (!mp::test::writeFile(argv[1], mp::test::syntheticGbl(programBytes))) {
        std::fprintf(stderr, "mp-make-gbl: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}

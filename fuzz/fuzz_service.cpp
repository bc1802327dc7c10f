// The service's own decoders: the SoC version answer and the network
// information (with its device list), answered with the fuzzer's bytes.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_port.h"
#include "ncp/service/network.h"
#include "ncp/service/service_parts.h"

namespace {
// A firmware directory with version 1.2.3 under $TMPDIR (or /tmp), removed
// when the process ends.
std::string firmwareDir() {
    static std::string dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "mp-fuzz-fw-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        std::string d = tmpl + "/";
        std::ofstream(d + "gecko_ncp.gbl") << "x";
        std::ofstream(d + "fw_version") << "1.2.3\n";
        static const std::string removeAtExit = tmpl;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(removeAtExit, ec);
        });
        return d;
    }();
    return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mp::fuzz::setUpLogs();
    mp::fuzz::ChunkSource src(data, size);
    mp::ncp::ServiceOptions opts;
    opts.firmwareDir = firmwareDir();
    opts.link.second = std::chrono::milliseconds(20);
    mp::ncp::ServiceParts parts(std::make_unique<mp::fuzz::FakePort>(src, true), opts);
    auto soc = std::make_shared<mp::ncp::SocInfo>();
    parts.info.setSoc(soc);
    (void)parts.soc.versionReq(*soc);
    (void)parts.network.nwkDiscovery();
    (void)parts.network.nwkDiscovery();  // a refresh of the same record
    // Closes the port and joins the reader, so the parts' end has nothing
    // left to wait for.
    parts.link.stopReader();
    return 0;
}

// A temporary firmware directory holding an image and a version file.
//
//   mp::test::FirmwareDir fw(image, "1.2.3\r\n");
//   options.firmwareDir = fw.path();
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mp::test {

class FirmwareDir {
public:
    // An empty versionText writes no version file.
    explicit FirmwareDir(const std::vector<std::uint8_t>& image, const std::string& versionText = "1.2.3\n");
    ~FirmwareDir();
    FirmwareDir(const FirmwareDir&) = delete;
    FirmwareDir& operator=(const FirmwareDir&) = delete;

    const std::string& path() const { return path_; }  // ends with "/"

    // n bytes of a fixed pseudo-random pattern (no two runs differ).
    static std::vector<std::uint8_t> pattern(std::size_t n);

private:
    std::string path_;
};

}  // namespace mp::test

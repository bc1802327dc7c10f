#include "support/temp_file.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace mp::test {

TempFile::TempFile(std::string_view content, const std::string& name) {
    char tmpl[] = "/tmp/mp-test-XXXXXX";
    if (::mkdtemp(tmpl)) dir_ = tmpl;
    path_ = dir_ + "/" + name;
    std::ofstream(path_, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

TempFile::~TempFile() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace mp::test

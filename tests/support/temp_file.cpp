/*
 * Writes the given bytes to a file of the given name inside a fresh directory from makeTempDir;
 * the destructor removes that directory with the file.
 */
#include "support/temp_file.h"

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace mp::test {

TempFile::TempFile(std::string_view content, const std::string& name) {
    dir_ = makeTempDir("mp-file-");
    path_ = dir_ + "/" + name;
    std::ofstream(path_, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

TempFile::~TempFile() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace mp::test

// A file with the given content in a temporary directory of its own; both
// are removed with the object.
//
//   mp::test::TempFile scenario(doc.dump(), "scenario.json");
//   Emulator emu({"--network", scenario.path()});
#pragma once

#include <string>
#include <string_view>

namespace mp::test {

class TempFile {
public:
    explicit TempFile(std::string_view content, const std::string& name = "file");
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

}  // namespace mp::test

#include "ncp/firmware_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/log.h"
#include "common/result.h"

namespace mp::ncp {
namespace {

// The system's text for an error number in the usual lower-case form
// ("no such file or directory"); an initial acronym keeps its case.
std::string errnoText(int e) {
    std::string s = std::strerror(e);
    if (s.size() >= 2 && std::isupper(static_cast<unsigned char>(s[0])) &&
        !std::isupper(static_cast<unsigned char>(s[1])))
        s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

Err opError(const char* op, const std::string& path, int e) {
    return error(std::string(op) + " " + path + ": " + errnoText(e));
}

// Reads a whole file. Errors read "open <path>: <reason>" or
// "read <path>: <reason>" (a directory fails on the read: "is a directory").
Result<std::vector<std::uint8_t>> readWholeFile(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {{}, opError("open", path, errno)};

    std::vector<std::uint8_t> data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        data.reserve(static_cast<std::size_t>(st.st_size));

    std::uint8_t chunk[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            data.insert(data.end(), chunk, chunk + n);
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return {{}, opError("read", path, e)};
    }
    ::close(fd);
    return {std::move(data), {}};
}

// Length of a white-space character encoded at the start of s, 0 if none.
// White space: the ASCII set (space, \t, \n, \v, \f, \r) and the Unicode
// White_Space characters above U+007F, in UTF-8.
const std::string_view kWideSpaces[] = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
    "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",
    "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
};

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::size_t leadingSpace(std::string_view s) {
    if (s.empty()) return 0;
    if (asciiSpace(s.front())) return 1;
    for (auto w : kWideSpaces)
        if (s.starts_with(w)) return w.size();
    return 0;
}

// Each wide space begins with a lead byte, so a match at the end is a whole
// character, never the tail of a longer one.
std::size_t trailingSpace(std::string_view s) {
    if (s.empty()) return 0;
    if (asciiSpace(s.back())) return 1;
    for (auto w : kWideSpaces)
        if (s.ends_with(w)) return w.size();
    return 0;
}

std::string trimVersion(std::string_view s) {
    while (std::size_t n = leadingSpace(s)) s.remove_prefix(n);
    while (std::size_t n = trailingSpace(s)) s.remove_suffix(n);
    while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

std::string GetPathBin(const std::string& dir) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path += kFirmwareImageName;

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) log::ncp().fatal("path:'" + path + "' not found");
    return path;
}

std::vector<std::uint8_t> readFileBin(const std::string& dir) {
    const std::string path = GetPathBin(dir);
    log::ncp().info("Reading firmware from file: " + path);
    auto file = readWholeFile(path);
    if (file.err) log::ncp().fatal("Can't read file Err: " + file.err.text());
    log::ncp().info("Firmware loaded to buffer from file");
    return std::move(file.value);
}

std::string getBundledFwVersion(const std::string& dir) {
    std::string path = GetPathBin(dir);
    path.replace(path.find(kFirmwareImageName), kFirmwareImageName.size(), kFirmwareVersionName);
    auto file = readWholeFile(path);
    if (file.err) log::ncp().fatal("Can't load firmware version file .Err :" + file.err.text());
    return trimVersion(std::string_view(reinterpret_cast<const char*>(file.value.data()), file.value.size()));
}

}  // namespace mp::ncp

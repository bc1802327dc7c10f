#include "ncp/firmware/firmware_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string_view>

#include "common/errno_text.h"
#include "common/fatal.h"
#include "common/log.h"

namespace mp::ncp {
namespace {

Err opError(const char* op, const std::string& path, int e) {
    return error(std::string(op) + " " + path + ": " + errnoText(e));
}

// Reads a whole file of at most maxSize bytes. Only a regular file (after
// symbolic links) is read: the open does not wait (a FIFO cannot hold it up)
// and the opened descriptor is checked, so a link to a device or a FIFO
// fails at once instead of growing memory or hanging. Errors name the file:
// "open <path>: <reason>", "read <path>: <reason>", "<path>: not a regular
// file", "<path>: larger than <n> bytes".
Result<std::vector<std::uint8_t>> readWholeFile(loop::Descriptors& fds, const std::string& path, std::size_t maxSize) {
    int fd;
    do {
        fd = fds.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {{}, opError("open", path, errno)};
    auto fail = [&fds, fd](Err err) -> Result<std::vector<std::uint8_t>> {
        (void)fds.close(fd);
        return {{}, std::move(err)};
    };

    struct stat st {};
    if (fds.fstat(fd, &st) != 0) return fail(opError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return fail(error(path + ": not a regular file"));
    const std::string tooLarge = path + ": larger than " + std::to_string(maxSize) + " bytes";
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > maxSize) return fail(error(tooLarge));

    std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size) + 1);  // one more: a file that grew
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = fds.read(fd, data.data() + got, data.size() - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            if (got > maxSize) return fail(error(tooLarge));
            if (got == data.size()) data.resize(std::min(maxSize + 1, data.size() * 2));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        return fail(opError("read", path, errno));
    }
    (void)fds.close(fd);
    data.resize(got);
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

// What a valid image says it holds is logged for the integrator.
void describeImage(const GblImage& gbl) {
    const auto& log = log::ncp();
    log::Fields fields{log::f("format", hex32(gbl.formatVersion)), log::f("encrypted", gbl.encrypted()),
                       log::f("signed", gbl.isSigned())};
    if (gbl.app) {
        fields.push_back(log::f("app_type", hex32(gbl.app->type)));
        fields.push_back(log::f("app_version", hex32(gbl.app->version)));
        fields.push_back(log::f("app_capabilities", hex32(gbl.app->capabilities)));
    } else {
        fields.push_back(log::f("app_info", "none"));
    }
    log.info("Firmware image is a valid GBL image", std::move(fields));
    if (gbl.trailing > 0)
        log.debug("Bytes after the GBL end tag, sent as they are",
                  {log::f("bytes", static_cast<std::uint64_t>(gbl.trailing))});
}

const std::string kVersionFileFatal = "Can't load firmware version file .Err :";

}  // namespace

bool isVersionText(std::string_view text) {
    for (int number = 0; number < 3; ++number) {
        if (number > 0) {
            if (text.empty() || text.front() != '.') return false;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned value = 0;
        while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9')
            value = value * 10 + static_cast<unsigned>(text[digits++] - '0');
        if (digits == 0 || value > 255 || (digits > 1 && text.front() == '0')) return false;
        text.remove_prefix(digits);
    }
    return text.empty();
}

std::string versionPathOf(std::string imagePath) {
    if (const auto at = imagePath.find(kFirmwareImageName); at != std::string::npos)
        imagePath.replace(at, kFirmwareImageName.size(), kFirmwareVersionName);
    return imagePath;
}

Result<std::string> GetPathBin(loop::Descriptors& fds, const std::string& dir) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path += kFirmwareImageName;

    struct stat st {};
    if (fds.stat(path.c_str(), &st) != 0 && errno == ENOENT)
        return {{}, fatal(log::ncp(), "path:'" + path + "' not found")};
    return {std::move(path), {}};
}

Result<FirmwareImage> readImageFile(loop::Descriptors& fds, const std::string& path, const GblTagVisitor& onTag) {
    log::ncp().info("Reading firmware from file: " + path);
    auto file = readWholeFile(fds, path, kMaxImageSize);
    // An empty image would "upload" nothing and leave the chip without firmware.
    if (file.ok() && file.value.empty()) file.err = error(path + ": empty");
    if (file.err) return {{}, fatal(log::ncp(), "Can't read file Err: " + file.err.text())};
    log::ncp().info("Firmware loaded to buffer from file");
    // Only a GBL image that passes the walk is sent to the chip.
    auto [gbl, err] = verifyGbl(file.value, onTag);
    FirmwareImage image{std::move(file.value), gbl};
    if (err)
        return {std::move(image),
                fatal(log::ncp(), "Firmware image failed its GBL check: " + path + ": " + err.text())};
    describeImage(gbl);
    return {std::move(image), {}};
}

Result<std::vector<std::uint8_t>> readFileBin(loop::Descriptors& fds, const std::string& dir) {
    auto [path, missing] = GetPathBin(fds, dir);
    if (missing) return {{}, missing};
    auto [image, err] = readImageFile(fds, path);
    if (err) return {{}, err};
    return {std::move(image.bytes), {}};
}

Result<std::string> readVersionFile(loop::Descriptors& fds, const std::string& path) {
    auto file = readWholeFile(fds, path, kMaxVersionFileSize);
    if (file.err) return {{}, fatal(log::ncp(), kVersionFileFatal + file.err.text())};
    std::string version =
        trimVersion(std::string_view(reinterpret_cast<const char*>(file.value.data()), file.value.size()));
    // An empty version or one with control characters (two lines, say) can
    // never be the chip's: taking it would send a healthy chip into its
    // bootloader. It is a broken file, not a version.
    if (version.empty()) return {{}, fatal(log::ncp(), kVersionFileFatal + path + ": no version text")};
    if (std::any_of(version.begin(), version.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7F;
        }))
        return {{}, fatal(log::ncp(), kVersionFileFatal + path + ": control characters in the version text")};
    // The chip reports its version as three numbers 0-255; any other text
    // (a "v" in front, a leading zero, a byte-order mark) never matches it,
    // and every start would send a healthy chip into its bootloader again.
    if (!isVersionText(version))
        return {{},
                fatal(log::ncp(),
                      kVersionFileFatal + path +
                          ": not a version of the form X.Y.Z (three numbers 0-255 joined by full stops, "
                          "without leading zeros, such as 1.2.3)",
                      {log::f("text", version)})};
    return {std::move(version), {}};
}

Result<std::string> getBundledFwVersion(loop::Descriptors& fds, const std::string& dir) {
    auto [path, missing] = GetPathBin(fds, dir);
    if (missing) return {{}, missing};
    return readVersionFile(fds, versionPathOf(std::move(path)));
}

// ---- the earlier form ------------------------------------------------------

namespace {

// The files are plain reads, never waits, so the steady clock's descriptors
// serve any caller.
loop::Descriptors& plainDescriptors() {
    static loop::SystemDescriptors fds;
    return fds;
}

template <class T>
T orEnd(Result<T> r) {
    if (r.err) r.err.fatalLine()->write();
    return std::move(r.value);
}

}  // namespace

std::string GetPathBin(const std::string& dir) { return orEnd(GetPathBin(plainDescriptors(), dir)); }

std::vector<std::uint8_t> readFileBin(const std::string& dir) { return orEnd(readFileBin(plainDescriptors(), dir)); }

std::string getBundledFwVersion(const std::string& dir) { return orEnd(getBundledFwVersion(plainDescriptors(), dir)); }

}  // namespace mp::ncp

/*
 * Builds firmware images as tagged records (a 32-bit id, a 32-bit value length, then the value,
 * all little-endian), either whole or damaged in one chosen way, and lays out the image file and
 * the version file under the scratch root that stands for "/". installFirmware always draws the
 * good image from the Random first, then any damaged copy, so the same seed gives the same bytes.
 * Read errors are not put into the files: they are injected on the agent's path through
 * SimDescriptors::failRead. The returned InstalledFirmware records what was meant, what is on disk
 * and which files are usable.
 */
#include "sim/firmware_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "sim/descriptors.h"

namespace mp::sim {
namespace {

constexpr std::uint32_t kHeaderTag = 0x03A617EB;
constexpr std::uint32_t kAppInfoTag = 0xF40A0AF4;
constexpr std::uint32_t kProgramTag = 0xFE0101FE;
constexpr std::uint32_t kEndTag = 0xFC0404FC;
constexpr std::size_t kProgramPerTag = 4096;

// Least significant byte first: 0x01020304 becomes 04 03 02 01.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The length word counts only the value, not the 8 bytes of id and length in front of it.
void tag(std::vector<std::uint8_t>& out, std::uint32_t id, const std::vector<std::uint8_t>& value) {
    put32(out, id);
    put32(out, static_cast<std::uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

// Pads with zeros, or cuts, to exactly `size` bytes: words({a, b, c}, 20) is 12 bytes of words and
// 8 zeros, and words({a}, 4) is just a.
std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values, std::size_t size) {
    std::vector<std::uint8_t> out;
    for (auto v : values) put32(out, v);
    out.resize(size, 0x00);
    return out;
}

// False when the file could not be opened or written; the callers here ignore it.
bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

bool writeText(const std::string& path, const std::string& text) {
    return writeFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace

std::string damageName(ImageDamage damage) {
    switch (damage) {
        case ImageDamage::None:
            return "none";
        case ImageDamage::Empty:
            return "empty";
        case ImageDamage::Zeros:
            return "zeros";
        case ImageDamage::NoHeader:
            return "no-header";
        case ImageDamage::FormatVersion:
            return "format-version";
        case ImageDamage::ShortHeader:
            return "short-header";
        case ImageDamage::SecondHeader:
            return "second-header";
        case ImageDamage::NoProgram:
            return "no-program";
        case ImageDamage::ShortAppInfo:
            return "short-app-info";
        case ImageDamage::CutShort:
            return "cut-short";
        case ImageDamage::NoEnd:
            return "no-end";
        case ImageDamage::EndLength:
            return "end-length";
        case ImageDamage::Crc:
            return "crc";
        case ImageDamage::Trailing:
            return "trailing";
    }
    return "?";
}

// The standard reflected CRC-32 (initial value and final XOR all ones, polynomial 0xEDB88320),
// computed a bit at a time; "123456789" gives 0xCBF43926.
std::uint32_t crc32Of(const std::uint8_t* data, std::size_t len) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

std::vector<std::uint8_t> gblImage(std::size_t program, std::size_t padding, ImageDamage damage, Random& random) {
    using D = ImageDamage;
    // An empty image has no padding either.
    if (damage == D::Empty) return {};
    std::vector<std::uint8_t> out;
    if (damage != D::NoHeader) {
        if (damage == D::ShortHeader)
            tag(out, kHeaderTag, words({0x03000000}, 4));
        else
            tag(out, kHeaderTag, words({damage == D::FormatVersion ? 0x04000000u : 0x03000000u, 0}, 8));
    }
    // Application info: a Zigbee application of version 7.4.3.
    tag(out, kAppInfoTag, words({1u << 2, 0x07040300, 0}, damage == D::ShortAppInfo ? 20 : 28));
    if (damage == D::SecondHeader) tag(out, kHeaderTag, words({0x03000000, 0}, 8));
    const std::size_t programStart = out.size();
    if (damage != D::NoProgram) {
        std::size_t address = 0;
        // Program bytes are split into tags of at most 4096 bytes, each value led by its 4-byte
        // start address: 10000 bytes give tags at 0, 4096 and 8192 holding 4096, 4096 and 1808
        // bytes. A program of 0 gives no program tag.
        for (std::size_t left = program; left > 0;) {
            const std::size_t n = std::min(left, kProgramPerTag);
            std::vector<std::uint8_t> value = words({static_cast<std::uint32_t>(address)}, 4);
            for (std::size_t i = 0; i < n; ++i) value.push_back(static_cast<std::uint8_t>(random.next()));
            tag(out, kProgramTag, value);
            address += n;
            left -= n;
        }
    }
    const std::size_t programEnd = out.size();
    if (damage != D::NoEnd) {
        put32(out, kEndTag);
        put32(out, damage == D::EndLength ? 8 : 4);
        // The CRC covers every byte before it, the end tag's id and length words included; with
        // EndLength the length says 8 and a zero word follows the CRC.
        put32(out, crc32Of(out.data(), out.size()));
        if (damage == D::EndLength) put32(out, 0);
    }
    // One bit flips after the CRC is taken, somewhere between the first program tag and the end
    // tag (headers and addresses included), so the stored CRC no longer matches; skipped when
    // there are no program bytes.
    if (damage == D::Crc && programEnd > programStart) out[random.between(programStart, programEnd - 1)] ^= 0x40;
    out.insert(out.end(), padding, 0xFF);
    // One extra byte goes in at a drawn position no earlier than where the padding starts.
    if (damage == D::Trailing)
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(random.between(out.size() - padding, out.size())), 0xEB);
    // Applied after the padding, so the cut drops all of it and at least one byte of the unpadded
    // image.
    if (damage == D::CutShort) out.resize(random.between(1, out.size() - padding - 1));
    if (damage == D::Zeros) std::fill(out.begin(), out.end(), 0x00);
    return out;
}

InstalledFirmware installFirmware(const std::string& root, SimDescriptors& sys, const FirmwareSetup& setup,
                                  Random& random) {
    InstalledFirmware out;
    // Makes sure the directory ends in '/': "fw" becomes "fw/", and an empty one becomes "/".
    const std::string dir = setup.dir.empty() || setup.dir.back() != '/' ? setup.dir + "/" : setup.dir;
    const std::string imagePath = dir + "gecko_ncp.gbl";
    const std::string versionPath = dir + "fw_version";
    std::filesystem::create_directories(root + dir);
    out.intended = gblImage(setup.program, setup.padding, ImageDamage::None, random);

    const std::string image = root + imagePath;
    switch (setup.image) {
        case ImageFile::Good:
            out.onDisk = out.intended;
            out.imageUsable = true;
            break;
        case ImageFile::Damaged:
            out.onDisk = gblImage(setup.program, setup.padding, setup.damage, random);
            break;
        case ImageFile::ReadError:
            out.onDisk = out.intended;
            // The file holds the good image; only the agent's reads of it fail.
            sys.failRead(imagePath, EIO);
            break;
        case ImageFile::Huge:
            // Beyond anything a chip takes, and cheap: a sparse file.
            writeFile(image, out.intended);
            // 3 GiB as a sparse file; where truncate fails, 3 MiB of 0xFF stands in. onDisk stays
            // empty, so the write below leaves it alone.
            if (::truncate(image.c_str(), 3LL << 30) != 0) writeFile(image, std::vector<std::uint8_t>(3 << 20, 0xFF));
            break;
        case ImageFile::Fifo:
            ::mkfifo(image.c_str(), 0600);
            break;
        case ImageFile::Directory:
            std::filesystem::create_directory(image);
            break;
        case ImageFile::Missing:
            break;
    }
    // A Damaged image is written even when empty, so the file exists with no bytes; Fifo,
    // Directory and Missing write nothing.
    if (!out.onDisk.empty() || setup.image == ImageFile::Damaged) writeFile(image, out.onDisk);

    std::string text;
    const std::string version = root + versionPath;
    switch (setup.version) {
        case VersionFile::Matching:
        case VersionFile::Other: {
            text = setup.versionText;
            // A version other than the set one: "9.9.9", or "9.9.8" when the set text is already
            // "9.9.9".
            if (setup.version == VersionFile::Other) text = text == "9.9.9" ? "9.9.8" : "9.9.9";
            static const char* const kAround[] = {"", "\n", "\r\n", "  ", "\n\n"};
            // Leading text is drawn from the first three entries only (nothing, "\n", "\r\n");
            // trailing text from all five.
            text = kAround[random.below(3)] + text + kAround[random.below(5)];
            out.versionUsable = true;
            writeText(version, text);
            break;
        }
        case VersionFile::Malformed: {
            static const char* const kMalformed[] = {"1.2",     "v1.2.3",     "1.02.3",       "1.2.3\n4.5.6", "1.2.3.4",
                                                     "256.0.0", "1.2.3 beta", "\x01\x02\x03", "1..3",         "-1.2.3"};
            text = kMalformed[random.below(std::size(kMalformed))];
            writeText(version, text);
            break;
        }
        case VersionFile::Empty:
            writeText(version, "");
            break;
        case VersionFile::ReadError:
            text = setup.versionText;
            writeText(version, text);
            // The version file holds the right text but is not marked usable, since the agent's
            // reads of it fail.
            sys.failRead(versionPath, EIO);
            break;
        case VersionFile::Fifo:
            ::mkfifo(version.c_str(), 0600);
            break;
        case VersionFile::Directory:
            std::filesystem::create_directory(version);
            break;
        case VersionFile::Missing:
            break;
    }
    // Empty for the Empty, Fifo, Directory and Missing cases.
    out.versionOnDisk = text;
    return out;
}

}  // namespace mp::sim

// The firmware image and its version file, read from a temporary firmware
// directory through the loop's descriptors. A missing, unreadable or broken
// file is an error that carries the agent's fatal line (service=ncp); the
// earlier form writes that line and ends the process (one death test).
#include "ncp/firmware/firmware_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fatal.h"
#include "common/log.h"
#include "ncp/firmware/gbl_image.h"
#include "support/captured_log.h"
#include "support/failing_descriptors.h"
#include "support/firmware_dir.h"
#include "support/gbl_writer.h"
#include "support/temp_dir.h"

namespace mp::ncp {
namespace {

using testing::HasSubstr;

// An error that ends the agent with this fatal line: service=ncp, the
// message, and the fields (none unless given).
testing::AssertionResult endsWith(const Err& err, const std::string& message, const log::Fields& fields = {}) {
    if (!err) return testing::AssertionFailure() << "no error";
    const FatalLine* line = err.fatalLine();
    if (!line) return testing::AssertionFailure() << "not a fatal error: " << err.text();
    if (line->context != &log::ncp()) return testing::AssertionFailure() << "not the ncp context";
    if (line->message != message) return testing::AssertionFailure() << "message: " << line->message;
    if (line->fields.size() != fields.size()) return testing::AssertionFailure() << "fields differ";
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (line->fields[i].key != fields[i].key || line->fields[i].value != fields[i].value)
            return testing::AssertionFailure() << "field " << line->fields[i].key << "=" << line->fields[i].value;
    if (err.text() != message) return testing::AssertionFailure() << "text: " << err.text();
    return testing::AssertionSuccess();
}

// A firmware directory of our own, removed with everything in it.
class FirmwareDir : public testing::Test {
protected:
    void SetUp() override {
        dir = mp::test::makeTempDir("mp-fw-") + "/";
        log::setSink([](std::string_view) {});  // the lines a test looks at, it captures itself
    }
    void TearDown() override {
        log::setSink(nullptr);
        std::filesystem::remove_all(dir);
    }

    static void makeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

    void put(const std::string& name, std::string_view content) {
        std::ofstream out(dir + name, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        ASSERT_TRUE(out.good());
    }
    std::string image() const { return dir + "gecko_ncp.gbl"; }
    std::string version() const { return dir + "fw_version"; }

    loop::SystemDescriptors fds;
    std::string dir;
};

TEST_F(FirmwareDir, ImagePathIsInTheFirmwareDirectory) {
    put("gecko_ncp.gbl", "x");
    EXPECT_EQ(GetPathBin(fds, dir).value, image());
    EXPECT_EQ(GetPathBin(fds, dir.substr(0, dir.size() - 1)).value, image());  // without the final '/'
    EXPECT_EQ(kFirmwareDir, "/var/lib/brannoc/meshprobe/firmware/");
}

TEST_F(FirmwareDir, MissingImageIsFatalWithTheFullPath) {
    const std::string expected = "path:'" + image() + "' not found";
    EXPECT_TRUE(endsWith(GetPathBin(fds, dir).err, expected));
    EXPECT_TRUE(endsWith(readFileBin(fds, dir).err, expected));
    put("fw_version", "1.2.3\n");  // the version file alone does not help
    EXPECT_TRUE(endsWith(getBundledFwVersion(fds, dir).err, expected));
}

// The earlier form writes the same line itself and ends the process.
TEST(FirmwareFilesEarlierForm, WritesTheFatalLineAndEnds) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const std::string dir = "/nonexistent-mp-firmware/";
    EXPECT_EXIT((void)GetPathBin(dir), testing::ExitedWithCode(1),
                "FATA.*path:'/nonexistent-mp-firmware/gecko_ncp\\.gbl' not found.*service.*=ncp");
    EXPECT_EXIT((void)readFileBin(dir), testing::ExitedWithCode(1), "not found");
    EXPECT_EXIT((void)getBundledFwVersion(dir), testing::ExitedWithCode(1), "not found");
}

TEST_F(FirmwareDir, ImageThatCannotBeReadPassesTheStatusQuery) {
    // A directory in place of the image: it exists, but reading it fails.
    makeDir(image());
    EXPECT_EQ(GetPathBin(fds, dir).value, image());
    mp::test::CapturedLog log;
    EXPECT_TRUE(endsWith(readFileBin(fds, dir).err, "Can't read file Err: " + image() + ": not a regular file"));
    EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{"Reading firmware from file: " + image()});
}

TEST_F(FirmwareDir, StatusQueryFailingOtherwiseStillGivesThePath) {
    // The "directory" is a plain file: the query fails with "not a directory",
    // which is not "does not exist", so the path comes back and the read fails.
    put("plain", "x");
    const std::string notADir = dir + "plain/";
    EXPECT_EQ(GetPathBin(fds, notADir).value, notADir + "gecko_ncp.gbl");
    EXPECT_TRUE(endsWith(readFileBin(fds, notADir).err,
                         "Can't read file Err: open " + notADir + "gecko_ncp.gbl: not a directory"));
}

// What the disk can do under a file (a simulation injects the same): each
// failed call is the file's error, named with the call and the system's text.
TEST_F(FirmwareDir, FailedCallsOfTheDiskAreTheFilesErrors) {
    put("gecko_ncp.gbl", "x");
    put("fw_version", "1.2.3\n");
    struct Case {
        const char* name;
        int mp::test::FailingDescriptors::*call;
        std::string imageError;  // after "Can't read file Err: "
        std::string versionError;
    };
    const std::vector<Case> cases = {
        {"read", &mp::test::FailingDescriptors::failRead, "read " + image() + ": input/output error",
         "read " + version() + ": input/output error"},
        {"open", &mp::test::FailingDescriptors::failOpen, "open " + image() + ": input/output error",
         "open " + version() + ": input/output error"},
        {"fstat", &mp::test::FailingDescriptors::failFstat, "stat " + image() + ": input/output error",
         "stat " + version() + ": input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mp::test::FailingDescriptors failing;
        failing.*c.call = EIO;
        EXPECT_TRUE(endsWith(readFileBin(failing, dir).err, "Can't read file Err: " + c.imageError));
        EXPECT_TRUE(endsWith(getBundledFwVersion(failing, dir).err,
                             "Can't load firmware version file .Err :" + c.versionError));
    }
    // A status query that fails otherwise than "does not exist" still gives the path.
    mp::test::FailingDescriptors failing;
    failing.failStat = EACCES;
    EXPECT_EQ(GetPathBin(failing, dir).value, image());
    failing.failStat = ENOENT;
    EXPECT_TRUE(endsWith(GetPathBin(failing, dir).err, "path:'" + image() + "' not found"));
}

TEST_F(FirmwareDir, ReadsTheWholeImage) {
    const auto gbl = mp::test::syntheticGbl(200 * 1024 + 17);
    const std::string content(gbl.begin(), gbl.end());
    put("gecko_ncp.gbl", content);

    std::vector<std::string> lines;
    log::setSink([&lines](std::string_view line) { lines.emplace_back(line); });
    auto [got, err] = readFileBin(fds, dir);
    log::setSink(nullptr);

    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(std::string(got.begin(), got.end()), content);
    ASSERT_EQ(lines.size(), 3u);  // the third: a valid GBL image (its own test below)
    EXPECT_THAT(lines[0], HasSubstr("INFO"));
    EXPECT_THAT(lines[0], HasSubstr("Reading firmware from file: " + image() + " "));
    EXPECT_THAT(lines[0], HasSubstr("=ncp"));
    EXPECT_THAT(lines[1], HasSubstr("Firmware loaded to buffer from file"));
    EXPECT_THAT(lines[1], HasSubstr("=ncp"));
}

// What the image or the version file can be instead of a small regular
// file: each is refused at once with a fatal line that names the file and
// the reason, before anything is asked of the chip, and nothing grows
// without bound or waits (a FIFO with no writer, a link to /dev/zero).
TEST_F(FirmwareDir, BadFilesAreRefusedWithTheFileAndTheReason) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
         "not a regular file"},
        {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
        {"directory", [](const std::string& p) { makeDir(p); }, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool forImage : {true, false}) {
            std::filesystem::remove_all(image());
            std::filesystem::remove_all(version());
            if (forImage) {
                c.make(image());
                EXPECT_TRUE(endsWith(readFileBin(fds, dir).err, "Can't read file Err: " + image() + ": " + c.reason));
            } else {
                put("gecko_ncp.gbl", "x");
                c.make(version());
                EXPECT_TRUE(endsWith(getBundledFwVersion(fds, dir).err,
                                     "Can't load firmware version file .Err :" + version() + ": " + c.reason));
            }
        }
    }
}

// 2 MiB holds any EFR32's flash (1.5 MiB at most) and keeps the upload's
// deadline under the unit's stop time-out.
TEST_F(FirmwareDir, ImageSizeBounds) {
    put("gecko_ncp.gbl", "");
    EXPECT_TRUE(endsWith(readFileBin(fds, dir).err, "Can't read file Err: " + image() + ": empty"));
    put("gecko_ncp.gbl", std::string(2 * 1024 * 1024 + 1, 'x'));
    EXPECT_TRUE(endsWith(readFileBin(fds, dir).err, "Can't read file Err: " + image() + ": larger than 2097152 bytes"));
    const auto largest = mp::test::syntheticGblOfSize(2 * 1024 * 1024);
    put("gecko_ncp.gbl", std::string(largest.begin(), largest.end()));
    EXPECT_EQ(readFileBin(fds, dir).value, largest);
}

// The image is walked once it is read: what it holds is logged for the
// integrator, the padding after its end tag at debug; it is part of what is
// sent.
TEST_F(FirmwareDir, GblImageIsVerifiedAndDescribed) {
    log::setLevel(log::Level::Debug);
    std::vector<std::string> lines;
    log::setSink([&lines](std::string_view line) { lines.push_back(mp::test::CapturedLog::stripColours(line)); });
    const auto gbl = mp::test::GblWriter()
                         .header(kGblTypeSigned)
                         .appInfo(0x01, 0x07040300, 0x00000010)
                         .program(0, mp::test::FirmwareDir::pattern(500))
                         .end(30);
    put("gecko_ncp.gbl", std::string(gbl.begin(), gbl.end()));
    EXPECT_EQ(readFileBin(fds, dir).value, gbl);  // padding included
    log::setSink(nullptr);
    log::setLevel(log::Level::Info);

    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[2], HasSubstr("INFO"));
    EXPECT_THAT(lines[2], HasSubstr("Firmware image is a valid GBL image"));
    for (const char* field : {"app_capabilities=0x00000010", "app_type=0x00000001", "app_version=0x07040300",
                              "encrypted=false", "format=0x03000000", "signed=true"})
        EXPECT_THAT(lines[2], HasSubstr(field));
    EXPECT_THAT(lines[3], HasSubstr("DEBU"));
    EXPECT_THAT(lines[3], HasSubstr("Bytes after the GBL end tag, sent as they are"));
    EXPECT_THAT(lines[3], HasSubstr("bytes=30"));
}

// Anything but a valid GBL image ends the process with a line that names
// the file and the check (every check has its case in the walker's own
// tests), whatever its first bytes: damage there never turns the check off.
TEST_F(FirmwareDir, AnythingButAValidGblImageIsFatal) {
    const auto good = mp::test::syntheticGbl(1000);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> image;
        std::string check;  // the check's text
    };
    auto bad = good;
    bad[200] ^= 0x80;
    auto flippedAt0 = good;
    flippedAt0[0] ^= 0x01;
    auto twoImages = good;
    twoImages.insert(twoImages.end(), good.begin(), good.end());
    const std::vector<Case> cases = {
        {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 1),
         "tag 0xfc0404fc at offset 1064: length 4 runs past the end of the file (3 bytes left)"},
        {"corrupted", bad, "CRC-32 mismatch: the end tag holds "},
        {"no end tag", std::vector<std::uint8_t>(good.begin(), good.end() - 12), "no end tag"},
        {"one bit of the header tag id flipped", flippedAt0, "no GBL header tag at the start of the file"},
        {"one byte", {0xeb}, "no GBL header tag at the start of the file"},
        {"300,000 zero bytes", std::vector<std::uint8_t>(300000, 0), "no GBL header tag at the start of the file"},
        {"not a GBL image at all", {'t', 'e', 'x', 't'}, "no GBL header tag at the start of the file"},
        {"GBL version 4", mp::test::GblWriter().header(0, 0x04000000).program(0, {1}).end(),
         "header tag: format version 0x04000000, not 3"},
        {"nothing to program", mp::test::GblWriter().header().appInfo(1, 2, 3).end(), "nothing to program: "},
        {"two images", twoImages, "byte 0xeb at offset " + std::to_string(good.size()) + " after the end tag"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put("gecko_ncp.gbl", std::string(c.image.begin(), c.image.end()));
        const Err err = readFileBin(fds, dir).err;
        ASSERT_TRUE(err.isFatal());
        EXPECT_THAT(err.fatalLine()->message,
                    testing::StartsWith("Firmware image failed its GBL check: " + image() + ": " + c.check));
        EXPECT_TRUE(endsWith(err, err.fatalLine()->message));  // service=ncp, no fields
    }
}

// An empty version, or one that holds control characters (two lines, a NUL),
// can never be the chip's: it would send a healthy chip to its bootloader.
// A file of more than 4 KiB is not read at all.
TEST_F(FirmwareDir, BrokenVersionTextIsFatal) {
    put("gecko_ncp.gbl", "x");
    struct Case {
        const char* name;
        std::string content;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"empty", "", "no version text"},
        {"white space only", " \r\n\t\u00a0\n", "no version text"},
        {"two lines", "6.7.8\r\n6.7.9\r\n", "control characters in the version text"},
        {"NUL inside", std::string("6.7\0.8", 6), "control characters in the version text"},
        {"escape inside", "6.7\x1b[0m.8", "control characters in the version text"},
        {"longer than 4 KiB", "6.7.8" + std::string(4092, ' '), "larger than 4096 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put("fw_version", c.content);
        EXPECT_TRUE(endsWith(getBundledFwVersion(fds, dir).err,
                             "Can't load firmware version file .Err :" + version() + ": " + c.reason));
    }
    put("fw_version", "6.7.8" + std::string(4091, ' '));  // 4096 bytes: still read
    EXPECT_EQ(getBundledFwVersion(fds, dir).value, "6.7.8");
}

// The chip reports three numbers 0-255 ("%d.%d.%d"): a text of any other
// form never matches it, and every start would send a healthy chip into its
// bootloader. Such a text is a broken file too, named with the form expected.
TEST_F(FirmwareDir, VersionTextThatNoChipCanReportIsFatal) {
    put("gecko_ncp.gbl", "x");
    struct Case {
        const char* name;
        std::string content;
        std::string text;  // the field "text": the content trimmed
    };
    const std::vector<Case> cases = {
        {"v prefix", "v1.2.3\n", "v1.2.3"},
        {"leading zero", "06.7.8\n", "06.7.8"},
        {"leading zero in the last number", "6.7.08", "6.7.08"},
        {"byte-order mark",
         "\xef\xbb\xbf"
         "1.2.3\n",
         "\xef\xbb\xbf"
         "1.2.3"},
        {"C1 control character", "1.2.3\xc2\x9b", "1.2.3\xc2\x9b"},
        {"number over 255", "1.256.3", "1.256.3"},
        {"four-digit number", "1.2.1000", "1.2.1000"},
        {"two numbers", "1.2", "1.2"},
        {"four numbers", "1.2.3.4", "1.2.3.4"},
        {"empty number", "1..3", "1..3"},
        {"trailing full stop", "1.2.3.", "1.2.3."},
        {"sign", "+1.2.3", "+1.2.3"},
        {"inner blanks", " 6. 7 .8 ", "6. 7 .8"},
        {"zero-width space", "6.7.8\u200b", "6.7.8\u200b"},
        {"stray continuation byte", "6.7.8\xa0", "6.7.8\xa0"},
        {"words", "\nlatest\n", "latest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put("fw_version", c.content);
        const auto [text, err] = getBundledFwVersion(fds, dir);
        EXPECT_TRUE(text.empty());
        EXPECT_TRUE(endsWith(err,
                             "Can't load firmware version file .Err :" + version() +
                                 ": not a version of the form X.Y.Z (three numbers 0-255 joined by full "
                                 "stops, without leading zeros, such as 1.2.3)",
                             {log::f("text", c.text)}));
    }
}

TEST(VersionText, TheChipsForm) {
    for (const char* good : {"0.0.0", "1.2.3", "10.0.0", "255.255.255", "7.4.3"})
        EXPECT_TRUE(isVersionText(good)) << good;
    for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.256", "1.2.3 ", "1,2,3", "00.0.0", "-1.2.3"})
        EXPECT_FALSE(isVersionText(bad)) << bad;
}

TEST_F(FirmwareDir, VersionFileThatCannotBeReadIsFatal) {
    put("gecko_ncp.gbl", "x");
    EXPECT_TRUE(endsWith(getBundledFwVersion(fds, dir).err,
                         "Can't load firmware version file .Err :open " + version() + ": no such file or directory"));
    makeDir(version());
    EXPECT_TRUE(endsWith(getBundledFwVersion(fds, dir).err,
                         "Can't load firmware version file .Err :" + version() + ": not a regular file"));
}

TEST_F(FirmwareDir, VersionTextWithoutSurroundingWhiteSpace) {
    put("gecko_ncp.gbl", "x");
    struct Case {
        const char* name;
        std::string content;
        std::string version;
    };
    const std::vector<Case> cases = {
        {"bare", "6.7.8", "6.7.8"},
        {"line feed", "6.7.8\n", "6.7.8"},
        {"CR LF", "6.7.8\r\n", "6.7.8"},
        {"blanks and blank lines", "\n  \t\n  6.7.8  \n\n\n", "6.7.8"},
        {"vertical tab and form feed", "\v\f6.7.8\f\v", "6.7.8"},
        {"Unicode spaces", "\u00a0\u3000\u20036.7.8\u0085\u2028\u202f\u205f\u1680", "6.7.8"},
        {"zero and two-digit numbers", "\n10.0.255\r\n", "10.0.255"},
        {"252 blanks after it", "6.7.8" + std::string(252, ' '), "6.7.8"},
        {"a page of blank lines around it", std::string(2000, '\n') + "6.7.8" + std::string(2000, '\n'), "6.7.8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put("fw_version", c.content);
        const auto [text, err] = getBundledFwVersion(fds, dir);
        EXPECT_FALSE(err) << err.text();
        EXPECT_EQ(text, c.version);
    }
}

TEST_F(FirmwareDir, VersionPathReplacesTheFirstImageName) {
    // Only the first "gecko_ncp.gbl" of the image path becomes "fw_version".
    makeDir(dir + "gecko_ncp.gbl");
    makeDir(dir + "fw_version");
    const std::string nested = "gecko_ncp.gbl/";
    put(nested + "gecko_ncp.gbl", "x");
    put("fw_version/gecko_ncp.gbl", "9.9.9\n");
    EXPECT_EQ(getBundledFwVersion(fds, dir + nested).value, "9.9.9");
    EXPECT_EQ(versionPathOf("/a/gecko_ncp.gbl/gecko_ncp.gbl"), "/a/fw_version/gecko_ncp.gbl");
}

}  // namespace
}  // namespace mp::ncp

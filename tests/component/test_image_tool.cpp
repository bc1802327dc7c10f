// meshprobe-image run as a process on images and firmware directories made
// by the tests' writer: its JSON and text forms (pinned), every refusal of
// the agent's check as the result, the version comparison of a directory,
// and its command line.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ncp/firmware/gbl_image.h"
#include "support/captured_log.h"
#include "support/gbl_writer.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace {

using json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
using mp::test::GblWriter;
using testing::HasSubstr;

// The path of the built meshprobe-image program is looked up once, when the test binary starts,
// and every run in this file goes through it; the help case also expects this exact path in the
// "Usage of" line.
const std::string kImageTool = mp::test::builtProgram("meshprobe-image");

mp::test::ToolRun runImage(const std::vector<std::string>& args) { return mp::test::runTool(kImageTool, args); }

// Colour codes are stripped before any standard error check, so that HasSubstr can match the log
// text and level names such as "ERRO" and "WARN" as plain characters.
std::string plain(const std::string& text) { return mp::test::CapturedLog::stripColours(text); }

// A small image whose every byte the tests know: header (signed), the
// application info of 7.4.3, 8 bytes of program data at 0x1000, the end tag
// (its CRC-32 0x02d4292f computed with zlib) and two bytes of padding.
Bytes pinnedImage() {
    // The sizes in the pinned forms follow from this chain, since each tag takes 8 bytes of id and
    // length before its payload. The header runs from 0 to 16, application info from 16 to 52, and
    // program data (8 bytes plus the 4 counted in its length of 12) from 52 to 72. The end tag
    // runs from 72 to 84, and two padding bytes make the 86 the tool reports.
    return GblWriter()
        .header(mp::ncp::kGblTypeSigned)
        .appInfo(0x01, 0x07040300, 0x10)
        .program(0x1000, {1, 2, 3, 4, 5, 6, 7, 8})
        .end(2);
}

class ImageTool : public testing::Test {
protected:
    // The trailing slash lets file names be appended directly, and the firmware directory cases
    // rely on it: "@" is replaced by dir, so "@gecko_ncp.gbl" becomes a full path.
    void SetUp() override { dir = mp::test::makeTempDir("mp-image-") + "/"; }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string put(const std::string& name, const Bytes& bytes) {
        // EXPECT rather than ASSERT, so a failed write is reported but the path is still returned
        // and the test goes on to see what the tool says about it.
        EXPECT_TRUE(mp::test::writeFile(dir + name, bytes));
        return dir + name;
    }
    // Text files such as fw_version are written as their raw characters, with no conversion of
    // line endings, so "\r\n" reaches the tool as written.
    std::string put(const std::string& name, const std::string& text) {
        return put(name, Bytes(text.begin(), text.end()));
    }

    std::string dir;
};

// The JSON form of one image, pinned: the keys, their order and each value.
TEST_F(ImageTool, JsonFormOfAnImage) {
    const std::string file = put("image.gbl", pinnedImage());
    const auto run = runImage({"-json", file});
    EXPECT_EQ(run.status, 0) << run.err;
    const json expected = json::parse(R"({
      "accepted": true,
      "refusal": null,
      "image": {
        "path": ")" + file + R"(",
        "size": 86,
        "format_version": "0x03000000",
        "signed": true,
        "encrypted": false,
        "application": {
          "type": "0x00000001",
          "version": "0x07040300",
          "version_text": "7.4.3",
          "capabilities": "0x00000010",
          "product_id": "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
        },
        "tags": [
          {"offset": 0, "length": 8, "id": "0x03a617eb", "name": "header"},
          {"offset": 16, "length": 28, "id": "0xf40a0af4", "name": "application info"},
          {"offset": 52, "length": 12, "id": "0xfe0101fe", "name": "program data"},
          {"offset": 72, "length": 4, "id": "0xfc0404fc", "name": "end"}
        ],
        "program_bytes": 12,
        "crc32": "0x02d4292f",
        "padding": 2,
        "refusal": null
      }
    })");
    // Standard output must be exactly the JSON document with a two-space indent and one trailing
    // newline; ordered_json keeps the expected keys in the order written above.
    EXPECT_EQ(run.out, expected.dump(2) + "\n");
    // Log lines go to standard error: the agent's lines as it reads an image.
    EXPECT_THAT(plain(run.err), HasSubstr("Reading firmware from file: " + file));
    EXPECT_THAT(plain(run.err), HasSubstr("Firmware image is a valid GBL image"));
}

TEST_F(ImageTool, JsonFormOfAFirmwareDirectory) {
    put("gecko_ncp.gbl", pinnedImage());
    put("fw_version", std::string("7.4.3\n"));
    const auto run = runImage({"--json", "--firmware-dir", dir});
    EXPECT_EQ(run.status, 0) << run.err;
    json doc = json::parse(run.out);
    // The directory form's image object must equal the one the FILE form gives for the same file.
    // It is then replaced by a placeholder, so the comparison below pins only the keys that belong
    // to the directory form.
    EXPECT_EQ(doc["image"], json::parse(runImage({"-json", dir + "gecko_ncp.gbl"}).out)["image"]);
    doc["image"] = "same as the FILE form";
    const json expected = json::parse(R"({
      "accepted": true,
      "refusal": null,
      "firmware_dir": ")" + dir + R"(",
      "image": "same as the FILE form",
      "fw_version": {"path": ")" + dir +
                                      R"(fw_version", "text": "7.4.3", "refusal": null},
      "versions_agree": true,
      "warnings": []
    })");
    EXPECT_EQ(doc, expected);  // ordered: the keys in this order too
}

TEST_F(ImageTool, TextForm) {
    const std::string file = put("image.gbl", pinnedImage());
    const auto run = runImage({file});
    EXPECT_EQ(run.status, 0) << run.err;
    // The text form repeats the JSON fields as "name: value" lines, in the same order, and ends
    // with the verdict line.
    EXPECT_EQ(run.out, "image: " + file +
                           "\n"
                           "size: 86 bytes\n"
                           "format version: 0x03000000\n"
                           "signed: yes\n"
                           "encrypted: no\n"
                           "application type: 0x00000001\n"
                           "application version: 0x07040300 (7.4.3)\n"
                           "application capabilities: 0x00000010\n"
                           "product id: a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\n"
                           "tags:\n"
                           "  0x03a617eb at offset 0, length 8: header\n"
                           "  0xf40a0af4 at offset 16, length 28: application info\n"
                           "  0xfe0101fe at offset 52, length 12: program data\n"
                           "  0xfc0404fc at offset 72, length 4: end\n"
                           "program data: 12 bytes\n"
                           "end tag CRC-32: 0x02d4292f\n"
                           "padding after the end tag: 2 bytes\n"
                           "accepted: yes\n");
}

// Every kind of file the agent's check refuses: the tool exits 1 with the
// agent's own text as the refusal (text and JSON), logs the agent's line at
// error level, and shows what the walk learnt before the refusal.
TEST_F(ImageTool, EveryRefusalOfTheAgentIsTheResult) {
    const Bytes good = pinnedImage();
    Bytes corrupted = good;
    // Byte 60 is the first payload byte of the program data tag (52 plus its 8 bytes of id and
    // length). Flipping one bit there leaves the structure intact, so the walk reaches all 4 tags,
    // and only the CRC-32 check can refuse the file.
    corrupted[60] ^= 0x01;
    Bytes twoImages = good;
    // Cutting to 84 drops the two padding bytes, so a second copy of the image begins right after
    // the first end tag. Its first byte, 0xeb, is the low byte of the header tag id, and that is
    // the byte the refusal names.
    twoImages.resize(84);
    twoImages.insert(twoImages.end(), good.begin(), good.end());
    // The two prefixes split the refusals into read failures and GBL failures; the loop below uses
    // the read prefix to decide whether the image size should be known.
    const std::string read = "Can't read file Err: ";
    const std::string gbl = "Firmware image failed its GBL check: ";
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        std::string refusal;  // after the path, or "" for the whole of `check` below
        std::string check;    // the agent's text, the path put in place of "@"
        std::size_t tags;     // whole tags the walk reached
    };
    // The bytes are copied into the returned lambda, so each case owns its file content, and the
    // content lives on after the temporary passed here is gone.
    auto bytes = [](Bytes b) { return [b](const std::string& p) { EXPECT_TRUE(mp::test::writeFile(p, b)); }; };
    // Several cases turn on exact cuts of the pinned image. A cut at 60 leaves the program data
    // tag's id and length whole but 0 bytes of its 12. A cut at 56 leaves only 4 of the 8 id and
    // length bytes at offset 52.
    const std::vector<Case> cases = {
        {"missing", [](const std::string&) {}, "", read + "open @: no such file or directory", 0},
        {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, "",
         read + "@: not a regular file", 0},
        {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "",
         read + "@: not a regular file", 0},
        {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, "",
         read + "@: not a regular file", 0},
        {"empty", bytes({}), "", read + "@: empty", 0},
        {"larger than 2 MiB", bytes(Bytes(2 * 1024 * 1024 + 1, 0xFF)), "", read + "@: larger than 2097152 bytes", 0},
        {"not GBL at all", bytes({'h', 'e', 'l', 'l', 'o'}), "", gbl + "@: no GBL header tag at the start of the file",
         0},
        {"one byte", bytes({0xeb}), "", gbl + "@: no GBL header tag at the start of the file", 0},
        {"header cut short", bytes(GblWriter().tag(mp::ncp::kGblHeaderTag, {0, 0, 0, 3}).end()), "",
         gbl + "@: header tag: length 4, shorter than its 8 bytes", 1},
        {"format version 4", bytes(GblWriter().header(0, 0x04000000).program(0, {1}).end()), "",
         gbl + "@: header tag: format version 0x04000000, not 3", 1},
        {"application info cut short", bytes(GblWriter().header().tag(mp::ncp::kGblAppInfoTag, Bytes(12, 0)).end()), "",
         gbl + "@: application info tag at offset 16: length 12, shorter than its 28 bytes", 2},
        {"truncated", bytes(Bytes(good.begin(), good.begin() + 60)), "",
         gbl + "@: tag 0xfe0101fe at offset 52: length 12 runs past the end of the file (0 bytes left)", 2},
        {"tag cut short", bytes(Bytes(good.begin(), good.begin() + 56)), "",
         gbl + "@: tag at offset 52 cut short: 4 bytes left of its 8-byte id and length", 2},
        {"no end tag", bytes(GblWriter().header().program(0, {1}).bytes()), "",
         gbl + "@: no end tag: the file ends after 2 tags", 2},
        {"end tag of length 8", bytes(GblWriter().header().tag(mp::ncp::kGblEndTag, Bytes(8, 0)).bytes()), "",
         gbl + "@: end tag at offset 16: length 8, not 4", 1},
        {"corrupted", bytes(corrupted), "", gbl + "@: CRC-32 mismatch: the end tag holds 0x02d4292f, the file gives 0x",
         4},
        {"nothing to program", bytes(GblWriter().header().appInfo(1, 2, 3).end()), "",
         gbl + "@: nothing to program: no program, LZ4, LZMA, delta, bootloader or SE upgrade tag before the end "
               "tag at offset 52",
         3},
        {"second header", bytes(GblWriter().header().program(0, {1}).header().end()), "",
         gbl + "@: second header tag at offset 29: one image holds one header", 3},
        {"two images", bytes(twoImages), "",
         gbl + "@: byte 0xeb at offset 84 after the end tag: not padding (0xff, 0x00 or 0x1a)", 4},
    };
    // Every case writes its own file in the shared directory, so files left by earlier cases never
    // get in the way of later ones.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The index comes from pointer arithmetic on the vector, which is valid because c refers
        // to an element of cases and not to a copy.
        const std::string file = dir + "image-" + std::to_string(&c - cases.data());
        c.make(file);
        std::string refusal = c.check;
        // Every check text holds an "@". Without one, find would return npos and replace would
        // throw.
        refusal.replace(refusal.find('@'), 1, file);

        const auto run = runImage({"-json", file});
        EXPECT_EQ(run.status, 1) << run.err;
        json doc;
        ASSERT_NO_THROW(doc = json::parse(run.out)) << run.out;
        EXPECT_EQ(doc["accepted"], false);
        // The refusal is matched as a prefix, so the corrupted case can leave out the computed
        // CRC-32 after "0x".
        EXPECT_THAT(doc["refusal"].get<std::string>(), testing::StartsWith(refusal));
        // The top-level refusal and the image's own refusal must be the same string.
        EXPECT_EQ(doc["image"]["refusal"], doc["refusal"]);
        EXPECT_EQ(doc["image"]["tags"].size(), c.tags);
        // The size is null exactly when the file could not be read. Every GBL refusal comes after
        // a successful read, so it still reports a size.
        EXPECT_EQ(doc["image"]["size"].is_null(), refusal.starts_with(read));
        // A missing CRC-32 means the walk never reached a valid end tag, so nothing after it may
        // be counted as padding.
        if (doc["image"]["crc32"].is_null()) {
            EXPECT_EQ(doc["image"]["padding"], nullptr);
        }
        // The agent's line, at error level, on standard error.
        EXPECT_THAT(plain(run.err), HasSubstr("ERRO"));
        EXPECT_THAT(plain(run.err), HasSubstr(refusal));

        // The same file is checked again in text form, which must give the same exit status of 1
        // and the same refusal text after "accepted: no".
        const auto text = runImage({file});
        EXPECT_EQ(text.status, 1);
        EXPECT_THAT(text.out, HasSubstr("accepted: no\nrefusal: " + refusal));
    }
}

// What a refused image's walk learnt is shown: a GBL v4 header's flags mean
// nothing, so they are not shown; a corrupted image's CRC-32 is the stored one.
TEST_F(ImageTool, RefusedImageShowsWhatTheWalkLearnt) {
    // The first argument fills the header flags with all bits set. Because the format version is
    // 4, signed and encrypted must still be null rather than read from those bits.
    auto doc = json::parse(
        runImage({"-json", put("v4", GblWriter().header(0xFFFF, 0x04000000).program(0, {1}).end())}).out)["image"];
    EXPECT_EQ(doc["format_version"], "0x04000000");
    EXPECT_EQ(doc["signed"], nullptr);
    EXPECT_EQ(doc["encrypted"], nullptr);
    EXPECT_EQ(doc["crc32"], nullptr);

    Bytes corrupted = pinnedImage();
    corrupted[60] ^= 0x01;
    doc = json::parse(runImage({"-json", put("corrupted", corrupted)}).out)["image"];
    EXPECT_EQ(doc["signed"], true);
    EXPECT_EQ(doc["application"]["version_text"], "7.4.3");
    EXPECT_EQ(doc["crc32"], "0x02d4292f");
    EXPECT_EQ(doc["program_bytes"], 12);
    EXPECT_EQ(doc["padding"], nullptr);  // the image did not end well: nothing after it is padding

    // The padding count is everything after the first end tag: here the whole 86-byte second
    // image.
    Bytes twoImages = pinnedImage();
    twoImages.resize(84);
    const Bytes second = pinnedImage();
    twoImages.insert(twoImages.end(), second.begin(), second.end());
    doc = json::parse(runImage({"-json", put("two", twoImages)}).out)["image"];
    EXPECT_EQ(doc["padding"], 86);  // what follows the end tag, refused as padding
}

// A firmware directory as the agent's firmware job reads it: the image must
// exist, then fw_version must hold a version, then the image must pass; the
// first failure is the refusal, and both files are shown whatever it is.
// fw_version is compared with the application version read as X.Y.Z from
// its three high bytes; a difference is a warning, not a refusal.
TEST_F(ImageTool, FirmwareDirectory) {
    // An image without an application info tag. With it, the version comparison cannot be made,
    // and only a warning results while the directory is still accepted.
    const Bytes noAppInfo = GblWriter().header().program(0, {1, 2, 3}).end();
    // The version's low byte is 7, yet fw_version "7.4.3" still agrees, because only the three
    // high bytes make up X.Y.Z.
    const Bytes build7 = GblWriter().header().appInfo(1, 0x07040307, 0).program(0, {1}).end();
    struct Case {
        const char* name;
        std::optional<Bytes> image;
        std::optional<std::string> version;
        int status;
        std::string refusal;  // "@" stands for the directory
        json agree;
        std::string warning;
        json versionText;
    };
    const std::string differs =
        "fw_version 1.2.3 differs from the image's application version 0x07040300 read as 7.4.3: with this pair "
        "every start of the agent goes to the bootloader or an update and ends with exit 1";
    // Two cases show the order of checks. When both files are missing, the image is named. When
    // fw_version has two lines and the image is also bad, the fw_version refusal wins. In the
    // "agree" case the trailing "\r\n" is trimmed, and the text reads "7.4.3".
    const std::vector<Case> cases = {
        {"agree", pinnedImage(), "7.4.3\r\n", 0, "", true, "", "7.4.3"},
        {"the build byte is not part of the version", build7, "7.4.3", 0, "", true, "", "7.4.3"},
        {"differ", pinnedImage(), "1.2.3\n", 0, "", false, differs, "1.2.3"},
        {"no application info", noAppInfo, "1.2.3\n", 0, "", nullptr,
         "the image holds no application info tag: its version cannot be compared with fw_version 1.2.3", "1.2.3"},
        {"image missing", std::nullopt, "7.4.3\n", 1, "path:'@gecko_ncp.gbl' not found", nullptr, "", "7.4.3"},
        {"image missing, fw_version too", std::nullopt, std::nullopt, 1, "path:'@gecko_ncp.gbl' not found", nullptr, "",
         nullptr},
        {"fw_version missing", pinnedImage(), std::nullopt, 1,
         "Can't load firmware version file .Err :open @fw_version: no such file or directory", nullptr, "", nullptr},
        {"fw_version of two lines, image bad too", Bytes{1, 2, 3}, "7.4.3\n7.4.4\n", 1,
         "Can't load firmware version file .Err :@fw_version: control characters in the version text", nullptr, "",
         nullptr},
        {"image bad", Bytes{1, 2, 3}, "7.4.3\n", 1,
         "Firmware image failed its GBL check: @gecko_ncp.gbl: no GBL header tag at the start of the file", nullptr, "",
         "7.4.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The directory is shared by all cases, so both files are removed first. A case with
        // std::nullopt then really runs without that file.
        std::filesystem::remove_all(dir + "gecko_ncp.gbl");
        std::filesystem::remove_all(dir + "fw_version");
        if (c.image) put("gecko_ncp.gbl", *c.image);
        if (c.version) put("fw_version", *c.version);
        std::string refusal = c.refusal;
        // Accepted cases have an empty refusal and no "@", so the replacement is guarded here,
        // unlike in the refusal loop above.
        if (const auto at = refusal.find('@'); at != std::string::npos) refusal.replace(at, 1, dir);

        const auto run = runImage({"-json", "-firmware-dir", dir});
        EXPECT_EQ(run.status, c.status) << run.err;
        json doc;
        ASSERT_NO_THROW(doc = json::parse(run.out)) << run.out;
        EXPECT_EQ(doc["accepted"], c.status == 0);
        EXPECT_EQ(doc["refusal"], refusal.empty() ? json(nullptr) : json(refusal));
        EXPECT_EQ(doc["versions_agree"], c.agree);
        // The fw_version text is shown whenever the file could be read, even if the refusal
        // concerns the image. It is null when the file is missing or refused.
        EXPECT_EQ(doc["fw_version"]["text"], c.versionText);
        // The image path is reported even when the file is missing or the check stopped at
        // fw_version.
        EXPECT_EQ(doc["image"]["path"], dir + "gecko_ncp.gbl");
        EXPECT_EQ(doc["warnings"], c.warning.empty() ? json::array() : json::array({c.warning}));
        if (!c.warning.empty()) {
            EXPECT_THAT(plain(run.err), HasSubstr("WARN"));
            EXPECT_THAT(plain(run.err), HasSubstr(c.warning));
        }

        const auto text = runImage({"-firmware-dir", dir});
        EXPECT_EQ(text.status, c.status);
        const std::string verdict = refusal.empty() ? "accepted: yes\n" : "accepted: no\nrefusal: " + refusal + "\n";
        const std::string warning = c.warning.empty() ? "" : "warning: " + c.warning + "\n";
        // The text form ends with the verdict, and then the single warning line when there is one;
        // the lines before it are not checked here.
        EXPECT_THAT(text.out, testing::EndsWith(verdict + warning));
    }
}

TEST_F(ImageTool, CommandLine) {
    const std::string file = put("image.gbl", pinnedImage());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string first;  // the first line on standard error
    };
    // In "flag after the file", parsing stops at the first FILE, so "-json" counts as a second
    // file. With "-h", usage is also printed and the exit status is also 2.
    const std::vector<Case> cases = {
        {"nothing", {}, "an image FILE or -firmware-dir DIR is needed"},
        {"two files", {file, file}, "one image FILE only"},
        {"file and directory", {"-firmware-dir", dir, file}, "a FILE and -firmware-dir DIR together: one or the other"},
        {"flag after the file", {file, "-json"}, "one image FILE only"},
        {"unknown flag", {"-x", file}, "flag provided but not defined: -x"},
        {"directory without its value", {"-firmware-dir"}, "flag needs an argument: -firmware-dir"},
        {"bad boolean", {"-json=maybe", file}, "invalid boolean value \"maybe\" for -json: parse error"},
        {"help", {"-h"}, "Usage of " + kImageTool + ":"},
    };
    // Every command line error exits with status 2, prints nothing on standard output, and gives
    // its own message as the first line of standard error, followed by the full usage text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = runImage(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.first);
        EXPECT_THAT(run.err, HasSubstr("Usage of " + kImageTool +
                                       ":\n"
                                       "  meshprobe-image [flags] FILE\n"
                                       "  meshprobe-image [flags] -firmware-dir DIR\n"
                                       "  -firmware-dir dir\n"
                                       "    \tcheck this firmware directory (gecko_ncp.gbl and fw_version) in place "
                                       "of a FILE\n"
                                       "  -json\n"
                                       "    \tprint the result as one JSON document\n"
                                       "  -v\tEnable verbose debug output\n"));
    }
    // Both option forms of the agent's parser, and "--" before the file.
    EXPECT_EQ(runImage({"--json=true", "--", file}).out.substr(0, 1), "{");
    EXPECT_EQ(runImage({"-json=false", file}).out.substr(0, 7), "image: ");
}

// A reader that went away: the fatal line names the write's failure.
TEST_F(ImageTool, ResultThatCannotBeWrittenIsAFailure) {
    mp::test::ToolRunOptions opts;
    // Standard output is closed before the tool runs, so writing the result fails even though the
    // image itself is accepted.
    opts.closedStdout = true;
    const auto run = mp::test::runTool(kImageTool, {put("image.gbl", pinnedImage())}, opts);
    // A result that cannot be written makes the run a failure with status 1, logged at fatal level
    // with the system's error text.
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(plain(run.err), HasSubstr("FATA"));
    EXPECT_THAT(plain(run.err), HasSubstr("Could not write the result"));
    EXPECT_THAT(plain(run.err), HasSubstr("error=\"Broken pipe\""));
}

}  // namespace

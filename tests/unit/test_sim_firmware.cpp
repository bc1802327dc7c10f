// The simulated hub's firmware files: each damage the scenario's own GBL
// writer makes is refused by the agent's image check for the reason it was
// made (the two were written apart and check each other), and each state of
// the firmware directory is on the scratch root as the kernel shows it.
#include "sim/firmware_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

#include "ncp/firmware/gbl_image.h"
#include "sim/descriptors.h"
#include "support/temp_dir.h"

namespace mp::sim {
namespace {

// For 20 seeds, a random program size and padding: the undamaged image must pass and report its
// padding as trailing bytes, and each damaged one must fail with one of its listed reasons.
TEST(SimFirmware, EachDamageFailsTheCheckItAimsAt) {
    // Several reasons where the check that trips first depends on the sizes drawn, for example how
    // far a cut-short image gets before it runs out.
    const std::map<ImageDamage, std::vector<std::string>> expected = {
        {ImageDamage::Empty, {"no GBL header tag"}},
        {ImageDamage::Zeros, {"no GBL header tag"}},
        {ImageDamage::NoHeader, {"no GBL header tag"}},
        {ImageDamage::FormatVersion, {"format version 0x04000000"}},
        {ImageDamage::ShortHeader, {"header tag: length 4"}},
        {ImageDamage::SecondHeader, {"second header tag"}},
        {ImageDamage::NoProgram, {"nothing to program"}},
        {ImageDamage::ShortAppInfo, {"application info tag"}},
        {ImageDamage::CutShort, {"cut short", "runs past the end", "no end tag"}},
        {ImageDamage::NoEnd, {"no end tag", "runs past the end", "cut short"}},  // the padding read as a tag
        {ImageDamage::EndLength, {"length 8, not 4"}},
        {ImageDamage::Crc, {"CRC-32 mismatch"}},
        {ImageDamage::Trailing, {"byte 0xeb", "not padding"}},
    };
    // Ties the table to kImageDamages, so a damage added without its expected reasons fails here
    // instead of being skipped.
    ASSERT_EQ(expected.size(), std::size(kImageDamages));
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        Random random(seed);
        const std::size_t program = random.between(1, 9000);
        const std::size_t padding = random.between(0, 200);
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::vector<std::uint8_t> good = gblImage(program, padding, ImageDamage::None, random);
        const auto valid = ncp::verifyGbl(good);
        ASSERT_TRUE(valid.ok()) << valid.err.text();
        EXPECT_EQ(valid.value.trailing, padding);
        for (ImageDamage damage : kImageDamages) {
            SCOPED_TRACE(damageName(damage));
            // Draws from the same generator as the good image, so the seed fixes every image in
            // the loop, damaged ones included.
            const auto checked = ncp::verifyGbl(gblImage(program, padding, damage, random));
            ASSERT_FALSE(checked.ok());
            const auto& reasons = expected.at(damage);
            bool named = false;
            // Any one of the reasons is enough.
            for (const auto& r : reasons) named = named || checked.err.text().find(r) != std::string::npos;
            EXPECT_TRUE(named) << checked.err.text();
        }
    }
}

// Each state of the firmware directory, as the agent's calls find it.
TEST(SimFirmware, DirectoryStatesAreWhatTheKernelShows) {
    // The agent's absolute paths; SimDescriptors is built on the scratch root, so they are looked
    // up under it.
    const std::string image = "/var/lib/brannoc/meshprobe/firmware/gecko_ncp.gbl";
    const std::string version = "/var/lib/brannoc/meshprobe/firmware/fw_version";
    struct Case {
        ImageFile image;
        VersionFile version;
        // 0 means the path must not exist; otherwise the S_IFMT bits that stat must report.
        mode_t imageType;  // 0: missing
        // The errno the first read must fail with; 0 means the read must not fail.
        int imageReadErrno;
        mode_t versionType;
        int versionReadErrno;
    };
    const std::vector<Case> cases = {
        {ImageFile::Good, VersionFile::Matching, S_IFREG, 0, S_IFREG, 0},
        {ImageFile::Damaged, VersionFile::Other, S_IFREG, 0, S_IFREG, 0},
        {ImageFile::Missing, VersionFile::Missing, 0, 0, 0, 0},
        {ImageFile::Huge, VersionFile::Empty, S_IFREG, 0, S_IFREG, 0},
        {ImageFile::Fifo, VersionFile::Fifo, S_IFIFO, 0, S_IFIFO, 0},
        {ImageFile::Directory, VersionFile::Directory, S_IFDIR, EISDIR, S_IFDIR, EISDIR},
        {ImageFile::ReadError, VersionFile::ReadError, S_IFREG, EIO, S_IFREG, EIO},
        {ImageFile::Good, VersionFile::Malformed, S_IFREG, 0, S_IFREG, 0},
    };
    for (const Case& c : cases) {
        // A trace label with the image state as tens and the version state as units.
        SCOPED_TRACE(static_cast<int>(c.image) * 10 + static_cast<int>(c.version));
        loop::VirtualClock clock;
        World world(clock, 5);
        // A new scratch directory for each case, so files from one state never show up in the
        // next.
        const std::string root = test::makeTempDir("mp-sim-fw-");
        SimDescriptors sys(world, root);
        FirmwareSetup setup;
        setup.image = c.image;
        // Only the Damaged image uses this; the image's check fails on its CRC.
        setup.damage = ImageDamage::Crc;
        setup.version = c.version;
        const InstalledFirmware installed = installFirmware(root, sys, setup, world.random);
        EXPECT_EQ(installed.imageUsable, c.image == ImageFile::Good);
        // A version file that reads as another version still counts as usable; empty, malformed or
        // unreadable ones do not.
        EXPECT_EQ(installed.versionUsable, c.version == VersionFile::Matching || c.version == VersionFile::Other);
        // The image meant for the chip always verifies, whatever state the file on disk is left
        // in.
        EXPECT_TRUE(ncp::verifyGbl(installed.intended).ok());

        for (const auto& [path, type, readErrno] : {std::tuple{image, c.imageType, c.imageReadErrno},
                                                    std::tuple{version, c.versionType, c.versionReadErrno}}) {
            SCOPED_TRACE(path);
            struct stat st {};
            // Cleared so an errno left by an earlier call cannot satisfy the checks below.
            errno = 0;
            const int r = sys.stat(path.c_str(), &st);
            if (type == 0) {
                EXPECT_EQ(r, -1);
                EXPECT_EQ(errno, ENOENT);
                continue;
            }
            ASSERT_EQ(r, 0);
            EXPECT_EQ(st.st_mode & S_IFMT, type);
            // O_NONBLOCK so that opening the FIFO, which has no writer, returns at once instead of
            // blocking.
            const int fd = sys.open(path.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(fd, 0);
            char buf[16];
            errno = 0;
            const ssize_t n = sys.read(fd, buf, sizeof buf);
            if (readErrno) {
                EXPECT_EQ(n, -1);
                EXPECT_EQ(errno, readErrno);
            } else {
                // A regular file gives its bytes and a FIFO with no writer gives 0; either passes.
                EXPECT_GE(n, 0);
            }
            sys.close(fd);
        }
        if (c.image == ImageFile::Huge) {
            struct stat st {};
            sys.stat(image.c_str(), &st);
            // Bigger than 2 MiB.
            EXPECT_GT(st.st_size, 2 * 1024 * 1024);
        }
    }
}

}  // namespace
}  // namespace mp::sim

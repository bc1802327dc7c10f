// The real meshprobe binary, each run in its own network and mount
// namespaces: mosquitto on 127.0.0.1:1883, the emulated chip on a
// pseudo-terminal, the firmware directory on a tmpfs.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include "common/supervisor.h"
#include "support/gbl_writer.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Run {
    int status = -1;
    std::string err, out, bus;
    std::string image, received;
    std::string emuTrace, brokerLog;
    std::string fds;  // CLOSED_FDS: descriptors 0-2 while the agent is at work
    int secondStatus = -1;
    std::string secondErr;  // without colour codes
    int againStatus = -1;
    std::string againErr;            // without colour codes
    std::vector<std::string> lines;  // stderr without colour codes
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string stripColours(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b') {
            while (i < s.size() && s[i] != 'm') ++i;
            continue;
        }
        out += s[i];
    }
    return out;
}

bool haveNamespaces() { return std::system("unshare --net --mount true >/dev/null 2>&1") == 0; }

Run runScenario(const std::map<std::string, std::string>& env) {
    const fs::path dir = mp::test::makeTempDir("mp-e2e-");
    std::string cmd;
    // Values are put in single quotes: they must not hold one themselves.
    for (const auto& [k, v] : env) {
        EXPECT_EQ(v.find('\''), std::string::npos) << k;
        cmd += k + "='" + v + "' ";
    }
    cmd += "unshare --net --mount --propagation private bash " MP_SOURCE_DIR "/tests/e2e/scenario.sh " + dir.string() +
           " " MP_BINARY_DIR;
    const int rc = std::system(cmd.c_str());
    Run r;
    EXPECT_EQ(WEXITSTATUS(rc), 0) << cmd;
    r.status = std::atoi(slurp(dir / "status").c_str());
    r.err = slurp(dir / "stderr");
    r.out = slurp(dir / "stdout");
    r.bus = slurp(dir / "bus");
    r.image = slurp(dir / "image");
    r.received = slurp(dir / "received");
    r.emuTrace = slurp(dir / "emu-trace");
    r.brokerLog = slurp(dir / "broker-log");
    r.fds = slurp(dir / "fds");
    if (fs::exists(dir / "second-status")) r.secondStatus = std::atoi(slurp(dir / "second-status").c_str());
    r.secondErr = stripColours(slurp(dir / "second-stderr"));
    if (fs::exists(dir / "again-status")) r.againStatus = std::atoi(slurp(dir / "again-status").c_str());
    r.againErr = stripColours(slurp(dir / "again-stderr"));
    std::istringstream lines(stripColours(r.err));
    for (std::string l; std::getline(lines, l);) r.lines.push_back(l);
    fs::remove_all(dir);
    return r;
}

// Index of the first line after `from` that contains text, or -1.
int find(const Run& r, const std::string& text, int from = 0) {
    for (int i = from; i < static_cast<int>(r.lines.size()); ++i)
        if (r.lines[i].find(text) != std::string::npos) return i;
    return -1;
}

// Milliseconds since midnight of a line's time stamp ("INFO[2026-12-14T10:06:40.12]").
long stampMs(const std::string& line) {
    const auto t = line.find('T');
    if (t == std::string::npos || line.size() < t + 9) return -1;
    const long h = std::stol(line.substr(t + 1, 2)), m = std::stol(line.substr(t + 4, 2)),
               sec = std::stol(line.substr(t + 7, 2));
    long ms = ((h * 60 + m) * 60 + sec) * 1000;
    if (line[t + 9] == '.') {
        std::string frac = line.substr(t + 10, line.find(']', t) - t - 10);
        frac.resize(3, '0');
        ms += std::stol(frac);
    }
    return ms;
}

void expectInOrder(const Run& r, const std::vector<std::string>& texts) {
    int at = 0;
    for (const auto& t : texts) {
        int i = find(r, t, at);
        ASSERT_GE(i, 0) << "missing or out of order: " << t << "\n" << stripColours(r.err);
        at = i + 1;
    }
}

// Where standard output and error are one stream (journald), every log line
// starts a line of its own: none lands inside an upload progress record.
void expectLogLinesWhole(const std::string& stream) {
    static const std::regex tag("\x1b\\[3[1367]m(PANI|FATA|ERRO|WARN|INFO|DEBU|TRAC)\x1b\\[0m\\[");
    std::size_t lines = 0;
    for (auto it = std::sregex_iterator(stream.begin(), stream.end(), tag); it != std::sregex_iterator(); ++it) {
        const auto at = static_cast<std::size_t>(it->position());
        ++lines;
        EXPECT_TRUE(at == 0 || stream[at - 1] == '\n') << stripColours(stream.substr(at > 80 ? at - 80 : 0, 160));
    }
    EXPECT_GT(lines, 0u);
}

// A notification socket of the test's own, as systemd gives a service: each
// datagram the agent sent, with its arrival time. A thread reads it while
// the agent runs (a socket's queue holds few datagrams).
class NotifySocket {
public:
    struct Note {
        std::string text;
        std::chrono::nanoseconds at;  // arrival, on the kernel's clock
    };

    NotifySocket() : path_(mp::test::makeTempDir("mp-notify-") + "/notify") {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        const int on = 1;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path_;
        EXPECT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
        reader_ = std::thread([this] { read(); });
    }
    ~NotifySocket() {
        take();
        ::close(fd_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& path() const { return path_; }

    // Everything that arrived; call once the agent has ended.
    std::vector<Note> take() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        return notes_;
    }

private:
    void read() {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) == 0) {
                if (stop_) return;
                continue;
            }
            char data[4096];
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            iovec iov{data, sizeof data};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
            if (n < 0) continue;
            Note note{std::string(data, static_cast<std::size_t>(n)), {}};
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
                timespec ts{};
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                note.at = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
            }
            notes_.push_back(std::move(note));  // read by take() after the join
        }
    }

    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<Note> notes_;
    std::thread reader_;
};

class Startup : public testing::Test {
protected:
    void SetUp() override {
        if (!haveNamespaces()) GTEST_SKIP() << "needs root for unshare --net --mount";
    }
};

TEST_F(Startup, HealthyChipExitsZeroAndAnnouncesStarting) {
    auto r = runScenario({});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines[0].rfind("INFO[", 0), 0u);
    EXPECT_NE(r.lines[0].find("] Brannoc Zigbee Adapter"), std::string::npos);
    expectInOrder(r, {"Brannoc Zigbee Adapter", "Configuring MQTT client", "<MqttAd> Connecting to MQTT broker",
                      "<MqttAd> Connection established with MQTT broker .", "Acquiring serial device",
                      "System on Chip version", "Zigbee adapter initialization successful"});
    EXPECT_NE(r.lines[find(r, "Zigbee adapter initialization successful")].find("fields.level=main"),
              std::string::npos);
    EXPECT_NE(r.lines[find(r, "Acquiring serial device")].find("device=/dev/pts/"), std::string::npos);
    // The broker acknowledged the report: no line about it, and the exit
    // does not wait (the wait for acknowledgements is bounded at 2 s).
    EXPECT_EQ(find(r, "not delivered"), -1) << r.err;
    ASSERT_GE(r.lines.size(), 2u);
    EXPECT_LT(stampMs(r.lines.back()) - stampMs(r.lines[r.lines.size() - 2]), 1000)
        << r.lines[r.lines.size() - 2] << "\n"
        << r.lines.back();

    // A subscriber on the bus got the STARTING report.
    const std::string topic = "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1 ";
    auto at = r.bus.find(topic);
    ASSERT_NE(at, std::string::npos) << r.bus;
    auto payload = r.bus.substr(at + topic.size(), r.bus.find('\n', at) - at - topic.size());
    auto j = nlohmann::ordered_json::parse(payload);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "serv", "val_t", "val", "tags", "props", "ver", "corid", "ctime",
                                              "uid"}));
    EXPECT_EQ(j["type"], "evt.state.report");
    EXPECT_EQ(j["serv"], "zigbee");
    EXPECT_EQ(j["val"], "STARTING");
    EXPECT_TRUE(j["tags"].is_null());
    EXPECT_EQ(j["props"], nlohmann::ordered_json::object());
    EXPECT_EQ(j["uid"].get<std::string>().size(), 36u);
}

// A file of the test's own, for IMAGE_FILE.
class ImageFile {
public:
    explicit ImageFile(const std::vector<std::uint8_t>& bytes)
        : dir_(mp::test::makeTempDir("mp-e2e-image-")), path_(dir_ + "/gecko_ncp.gbl") {
        EXPECT_TRUE(mp::test::writeFile(path_, bytes));
    }
    ~ImageFile() { fs::remove_all(dir_); }
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string dir_, path_;
};

// The connection drops at the agent's first SUBSCRIBE and the broker stays
// away; the chip is healthy. The STARTING report never left the outbox: the
// agent still exits 0 (start-up decided so), and an error line names the
// report's topic as not delivered, before the success line.
TEST_F(Startup, ReportTheBrokerNeverAcknowledgedIsNamedBeforeTheExit) {
    auto r = runScenario({{"SCRIPTED_BROKER", "--drop-at-subscribe 1 --away-after-drop"}, {"TIMEOUT", "60"}});
    EXPECT_EQ(r.status, 0) << r.err;
    expectInOrder(r, {"<MqttAd> Connection lost with MQTT broker", "System on Chip version", "not delivered",
                      "Zigbee adapter initialization successful"});
    const int undelivered = find(r, "not delivered");
    ASSERT_GE(undelivered, 0) << r.err;
    EXPECT_EQ(r.lines[undelivered].rfind("ERRO[", 0), 0u) << r.lines[undelivered];
    EXPECT_NE(r.lines[undelivered].find("pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1"), std::string::npos);
    EXPECT_EQ(find(r, "not delivered", undelivered + 1), -1) << "one line per publication";
    EXPECT_NE(r.lines.back().find("Zigbee adapter initialization successful"), std::string::npos) << r.lines.back();
}

// The same on a fatal path (the chip never answers): the undelivered report
// is named before the fatal line, which stays the process's last line.
TEST_F(Startup, FatalLineStaysLastAfterTheUndeliveredReport) {
    auto r = runScenario(
        {{"SCRIPTED_BROKER", "--drop-at-subscribe 1 --away-after-drop"}, {"EMU_ARGS", "--silent"}, {"TIMEOUT", "60"}});
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_GE(r.lines.size(), 2u);
    EXPECT_EQ(r.lines.back().rfind("FATA[", 0), 0u) << r.lines.back();
    EXPECT_NE(r.lines.back().find("Could not acquire NCP hardware."), std::string::npos);
    const std::string& before = r.lines[r.lines.size() - 2];
    EXPECT_EQ(before.rfind("ERRO[", 0), 0u) << before;
    EXPECT_NE(before.find("not delivered"), std::string::npos) << before;
    EXPECT_NE(before.find("pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1"), std::string::npos) << before;
}

// Under journald, standard output and error are one stream that
// JOURNAL_STREAM names: every line starts with its syslog priority (journald
// takes it and strips it; the fatal line is an error the journal can
// filter), and the upload's progress is plain lines, one per tenth, instead
// of records rewritten in place.
TEST_F(Startup, UnderTheJournalLinesCarryTheirPriorityAndProgressIsPlainLines) {
    auto r = runScenario({{"EMU_ARGS", "--status 0x98 --no-dfu-result"},
                          {"IMAGE_SIZE", "40000"},
                          {"COMBINED", "1"},
                          {"JOURNAL", "1"}});  // 313 blocks
    EXPECT_EQ(r.status, 1) << r.err;           // the chip never confirms the update: a fatal line ends the run
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
    std::vector<std::string> progress;
    std::map<std::string, std::size_t> priorities;
    std::istringstream stream(r.err);
    for (std::string line; std::getline(stream, line);) {
        if (line.find(" Sending frame..") != std::string::npos) {
            progress.push_back(line);
            continue;
        }
        static const std::regex prefixed("^<([3467])>\x1b\\[3[1367]m(FATA|ERRO|WARN|INFO|DEBU)\x1b\\[0m\\[.*");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, prefixed)) << line;
        priorities[m[1].str() + m[2].str()]++;
    }
    std::vector<std::string> expected;
    for (int step : {0, 32, 63, 94, 125, 156, 188, 219, 250, 281, 312})
        expected.push_back(std::to_string(step) + " - 312 Sending frame..");
    EXPECT_EQ(progress, expected);
    EXPECT_GT(priorities["6INFO"], 0u);
    EXPECT_GT(priorities["7DEBU"], 0u);
    EXPECT_EQ(priorities["3FATA"], 1u);
    for (const auto& [key, n] : priorities)
        EXPECT_TRUE(key == "6INFO" || key == "7DEBU" || key == "4WARN" || key == "3ERRO" || key == "3FATA") << key;
}

// The chip's bootloader is paced like a standard XMODEM receiver: its first
// 'C' comes in the same read as the answer to the DFU start and repeats only
// every 10 s; it takes nothing but the shipped image, a GBL image with 40
// bytes of padding behind its end tag (sent as they are).
TEST_F(Startup, NoApplicationImageFlashesWaitsAndExitsZero) {
    auto gbl = mp::test::syntheticGbl(4800);
    gbl.insert(gbl.end(), 40, 0xFF);
    const ImageFile image(gbl);
    auto r = runScenario({{"EMU_ARGS", "--status 0x98 --c-with-dfu-answer --c-interval-ms 10000"},
                          {"EMU_STRICT", "1"},
                          {"IMAGE_FILE", image.path()}});
    EXPECT_EQ(r.status, 0) << r.err;
    // The worker checks the image while the start-up thread announces its wait.
    expectInOrder(r, {"Failed to ping new SoC", "Setting task to flash NCP", "Firmware image is a valid GBL image",
                      "Bytes after the GBL end tag, sent as they are", "x-modem starting..", "Uploading bin...",
                      "received Ack.. bin correctly uploaded!", "FINISH uploadXmodem", "System on Chip version",
                      "Zigbee adapter initialization successful"});
    expectInOrder(r,
                  {"Setting task to flash NCP", "socDiscovery failed. Will retry in 90 seconds", "x-modem starting.."});
    const auto& info = r.lines[find(r, "Firmware image is a valid GBL image")];
    EXPECT_NE(info.find("app_version=0x07040300"), std::string::npos) << info;
    EXPECT_NE(r.lines[find(r, "Bytes after the GBL end tag")].find("bytes=40"), std::string::npos);
    // The chip received the image byte for byte, padded with zeros to whole blocks.
    const std::size_t blocks = (gbl.size() + 127) / 128;
    ASSERT_EQ(r.image, std::string(gbl.begin(), gbl.end()));
    ASSERT_EQ(r.received.size(), blocks * 128);
    EXPECT_EQ(r.received.substr(0, gbl.size()), r.image);
    EXPECT_EQ(r.received.substr(gbl.size()), std::string(blocks * 128 - gbl.size(), '\0'));
    const std::string last = std::to_string(blocks - 1);
    EXPECT_NE(r.out.find("\r" + last + " - " + last + " Sending frame.."),
              std::string::npos);  // progress on standard output
    EXPECT_NE(r.emuTrace.find("updated 1.2.3"), std::string::npos) << r.emuTrace;
    EXPECT_EQ(r.emuTrace.find("image-refused"), std::string::npos) << r.emuTrace;
}

TEST_F(Startup, InvalidImageStartsBootloaderAndTriesAgain) {
    auto r = runScenario({{"EMU_ARGS", "--fw-version 1.1.0"}});
    EXPECT_EQ(r.status, 1) << r.err;
    expectInOrder(r, {"Failed to obtain SoC information", "Setting task to start booloader",
                      "socDiscovery failed. Will retry in 90 seconds", "Failed to obtain SoC information",
                      "Could not acquire NCP hardware."});
    EXPECT_NE(find(r, "SoC Booloader start"), -1);
    EXPECT_NE(r.lines.back().find("error=INVALID_IMAGE"), std::string::npos) << r.lines.back();
}

TEST_F(Startup, SilentChipIsATimeout) {
    auto r = runScenario({{"EMU_ARGS", "--silent"}});
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back().rfind("FATA[", 0), 0u) << r.lines.back();
    EXPECT_NE(r.lines.back().find("Could not acquire NCP hardware."), std::string::npos);
    EXPECT_NE(r.lines.back().find("error=TIMEOUT"), std::string::npos);
    EXPECT_NE(r.bus.find("STARTING"), std::string::npos);  // announced before the chip was tried
}

TEST_F(Startup, MissingSerialDevice) {
    auto r = runScenario({{"DEVICE", "/dev/ttyMP404"}});
    EXPECT_EQ(r.status, 1);
    expectInOrder(r, {"Acquiring serial device", "Could not acquire NCP hardware."});
    EXPECT_NE(r.lines.back().find("error=\"open /dev/ttyMP404: no such file or directory\""), std::string::npos)
        << r.lines.back();
}

// Firmware files that are not what they should be are found before the chip
// is asked to change anything: a fatal line that names the file and the
// reason, exit 1 at once, and neither a bootloader start nor a DFU start on
// the chip's line. The chip either has no image (flash: the chip's own
// status, so discovery never read the version file), runs another version
// (bootloader) or says its image is invalid (bootloader, version file never
// read either); a healthy chip needs no image and is not affected.
TEST_F(Startup, BadFirmwareFilesNeverReachTheChip) {
    const std::string dir = "/var/lib/brannoc/meshprobe/firmware/";
    const std::string gblCheck = "Firmware image failed its GBL check: " + dir + "gecko_ncp.gbl: ";
    const std::string versionForm =
        "Can't load firmware version file .Err :" + dir +
        "fw_version: not a version of the form X.Y.Z (three numbers 0-255 joined by full stops, without leading "
        "zeros, such as 1.2.3)";
    const auto gbl = mp::test::syntheticGbl(3000);
    auto corrupted = gbl;
    corrupted[1000] ^= 0x04;
    struct Case {
        const char* name;
        std::string emu, setup, fatal;
        std::vector<std::uint8_t> image = {};  // shipped instead of a valid GBL image when not empty
    };
    const std::vector<Case> cases = {
        {"truncated GBL image", "--status 0x98", "", gblCheck + "tag 0xfe0101fe at offset ",
         std::vector<std::uint8_t>(gbl.begin(), gbl.end() - 100)},
        {"corrupted GBL image", "--fw-version 1.1.0", "", gblCheck + "CRC-32 mismatch: the end tag holds ", corrupted},
        {"GBL image without end tag", "--status 0x96", "", gblCheck + "no end tag",
         std::vector<std::uint8_t>(gbl.begin(), gbl.end() - 12)},
        {"GBL end tag of length 8", "--status 0x98", "", gblCheck + "end tag at offset 16: length 8, not 4",
         mp::test::GblWriter().header().tag(mp::ncp::kGblEndTag, std::vector<std::uint8_t>(8, 0)).bytes()},
        {"version with a v, healthy chip", "", "printf v1.2.3 >fw_version", versionForm},
        {"version with a leading zero, chip without image", "--status 0x98", "printf 01.2.3 >fw_version", versionForm},
        {"version with a byte-order mark, chip with an invalid image", "--status 0x96",
         "printf \"\\357\\273\\2771.2.3\\n\" >fw_version", versionForm},
        {"image links to /dev/zero", "--status 0x98", "rm gecko_ncp.gbl; ln -s /dev/zero gecko_ncp.gbl",
         "Can't read file Err: " + dir + "gecko_ncp.gbl: not a regular file"},
        {"image is a FIFO", "--fw-version 1.1.0", "rm gecko_ncp.gbl; mkfifo gecko_ncp.gbl",
         "Can't read file Err: " + dir + "gecko_ncp.gbl: not a regular file"},
        {"empty image", "--status 0x98", ": >gecko_ncp.gbl", "Can't read file Err: " + dir + "gecko_ncp.gbl: empty"},
        {"image over 2 MiB", "--fw-version 1.1.0", "head -c 2100000 /dev/zero >gecko_ncp.gbl",
         "Can't read file Err: " + dir + "gecko_ncp.gbl: larger than 2097152 bytes"},
        {"version links to /dev/zero", "", "rm fw_version; ln -s /dev/zero fw_version",
         "Can't load firmware version file .Err :" + dir + "fw_version: not a regular file"},
        {"empty version", "", ": >fw_version",
         "Can't load firmware version file .Err :" + dir + "fw_version: no version text"},
        {"two-line version", "", "printf \"1.2.3\\n1.2.3\\n\" >fw_version",
         "Can't load firmware version file .Err :" + dir + "fw_version: control characters in the version text"},
        {"version over 4 KiB", "", "head -c 5000 /dev/zero | tr \"\\000\" 1 >fw_version",
         "Can't load firmware version file .Err :" + dir + "fw_version: larger than 4096 bytes"},
        // Damage to the image's first bytes never turns the check off.
        {"GBL header tag id with one bit flipped", "--status 0x98",
         "printf \"\\352\" | dd of=gecko_ncp.gbl bs=1 count=1 conv=notrunc 2>/dev/null",
         gblCheck + "no GBL header tag at the start of the file"},
        {"image of zeros (a power cut after installation)", "--status 0x98", "head -c 300000 /dev/zero >gecko_ncp.gbl",
         gblCheck + "no GBL header tag at the start of the file"},
        {"GBL version 4", "--status 0x98", "", gblCheck + "header tag: format version 0x04000000, not 3",
         mp::test::GblWriter().header(0, 0x04000000).program(0, {1, 2, 3}).end()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ImageFile> image;
        std::map<std::string, std::string> env{{"EMU_ARGS", c.emu}, {"FW_SETUP", c.setup}, {"TIMEOUT", "20"}};
        if (!c.image.empty()) env["IMAGE_FILE"] = image.emplace(c.image).path();
        const auto start = std::chrono::steady_clock::now();
        auto r = runScenario(env);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(r.status, 1) << r.err;
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines.back().rfind("FATA[", 0), 0u) << r.lines.back();
        EXPECT_NE(r.lines.back().find(c.fatal), std::string::npos) << r.lines.back();
        EXPECT_EQ(r.emuTrace.find("bootloader-start"), std::string::npos) << r.emuTrace;
        EXPECT_EQ(r.emuTrace.find("dfu-start"), std::string::npos) << r.emuTrace;
    }
}

// One agent per chip, whatever name the chip's line is given (the same path,
// a link, a bind mount). The second agent finds the device held and ends at
// once: no bus connection (the first one's, as client "zigbee", would be
// dropped by the broker) and not a byte to the chip. Both run as root, which
// the kernel's exclusive mode alone would let through.
TEST_F(Startup, SecondInstanceOnABusyDeviceLeavesTheFirstAlone) {
    for (const std::string name : {"", "symlink", "bind"}) {
        SCOPED_TRACE(name.empty() ? "the same path" : name);
        // Every answer of the chip takes 500 ms, so the first agent is still at work.
        auto r = runScenario(
            {{"EMU_ARGS", "--delay-ms 500"}, {"SECOND_AFTER", "Acquiring serial device"}, {"SECOND_NAME", name}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.secondStatus, 1) << r.secondErr;
        EXPECT_NE(r.secondErr.find("FATA"), std::string::npos) << r.secondErr;
        EXPECT_NE(r.secondErr.find("Could not acquire NCP hardware."), std::string::npos) << r.secondErr;
        const std::string path = name.empty() ? "/dev/pts/" : "/names/zigbee\"";
        const auto busy = r.secondErr.find("error=\"Serial port busy: ");
        EXPECT_NE(busy, std::string::npos) << r.secondErr;
        EXPECT_NE(r.secondErr.find(path, busy), std::string::npos) << r.secondErr;
        EXPECT_EQ(r.secondErr.find("Configuring MQTT client"), std::string::npos) << r.secondErr;
        // One ping, one version request and one reset reached the chip: the first agent's.
        for (const char* request : {"\nping\n", "\nversion\n", "\nreset\n"}) {
            const auto first = r.emuTrace.find(request);
            EXPECT_NE(first, std::string::npos) << request;
            EXPECT_EQ(r.emuTrace.find(request, first + 1), std::string::npos) << request;
        }
        // The broker saw one client "zigbee", connected once.
        std::size_t connects = 0;
        for (std::size_t at = 0; (at = r.brokerLog.find(" as zigbee ", at)) != std::string::npos; ++at) ++connects;
        EXPECT_EQ(connects, 1u) << r.brokerLog;
        EXPECT_EQ(r.bus.find("STARTING"), r.bus.rfind("STARTING")) << "one STARTING only";
    }
}

// No file that another user can make blocks the agent: it keeps no lock file,
// so whatever lies in the world-writable /run/lock under the name of a lock
// file of the device (a root file of mode 0600, a FIFO, a link) is not its
// business. The agent runs as an unprivileged user, as the unit runs it.
TEST_F(Startup, FilesOfOtherUsersInTheLockDirectoryBlockNothing) {
    const std::string name = "n=meshprobe.$(echo \"${device#/}\" | tr / _).lock; ";
    for (const std::string& setup : {name + "echo 1 >\"$n\"; chmod 0600 \"$n\"", name + "mkfifo \"$n\"",
                                     name + "ln -s /etc/hostname \"$n\"", name + "mkdir \"$n\""}) {
        SCOPED_TRACE(setup);
        auto r = runScenario({{"LOCK_SETUP", setup}, {"RUN_AS", "65534"}, {"TIMEOUT", "30"}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(find(r, "Zigbee adapter initialization successful"), -1) << r.err;
    }
}

// A stop request during the flash is held until the update is done, then
// honoured: the chip is never left in its bootloader by a stop. SIGHUP (the
// terminal went away) is held like SIGTERM. The agent's output is one stream,
// as under journald: the warning, written in the middle of the upload, does
// not land inside a progress record.
TEST_F(Startup, StopDuringTheFlashWaitsForTheUpdate) {
    for (const auto& [signal, status] : {std::pair{"TERM", 128 + 15}, std::pair{"HUP", 128 + 1}}) {
        SCOPED_TRACE(signal);
        auto r = runScenario({{"EMU_ARGS", "--status 0x98 --c-interval-ms 100 --slow-ack-ms 100"},
                              {"EMU_STRICT", "1"},
                              {"IMAGE_SIZE", "3000"},
                              {"SIGNAL_AFTER", "Uploading bin..."},
                              {"SIGNAL", signal},
                              {"COMBINED", "1"}});
        EXPECT_EQ(r.status, status) << r.err;  // ended by the signal, as it would have been at once
        expectInOrder(r, {"Uploading bin...", "Stop requested, held until the firmware update has ended",
                          "received Ack.. bin correctly uploaded!", "Dfu Result Response sent",
                          "Honouring the stop request held during the firmware update"});
        const int held = find(r, "Stop requested");
        ASSERT_GE(held, 0);
        EXPECT_NE(r.lines[held].find(std::string("signal=SIG") + signal), std::string::npos) << r.lines[held];
        EXPECT_EQ(find(r, "Zigbee adapter initialization successful"), -1);
        EXPECT_NE(r.emuTrace.find("ack-received"), std::string::npos) << r.emuTrace;
        EXPECT_NE(r.emuTrace.find("updated"), std::string::npos) << r.emuTrace;
        ASSERT_EQ(r.received.size(), 3072u);
        EXPECT_EQ(r.received.substr(0, 3000), r.image);
        expectLogLinesWhole(r.err);
        EXPECT_NE(r.err.find("\r23 - 23 Sending frame..\n"), std::string::npos);  // the last record, ended
    }
}

// A held stop never hides a failed update: the chip takes the image but never
// sends its result, and the failure is what ends the process (its fatal line,
// status 1), not the stop that was waiting for the update to end.
TEST_F(Startup, HeldStopNeverHidesAFailedUpdate) {
    auto r = runScenario({{"EMU_ARGS", "--status 0x98 --c-interval-ms 100 --slow-ack-ms 100 --no-dfu-result"},
                          {"IMAGE_SIZE", "3000"},
                          {"SIGNAL_AFTER", "Uploading bin..."}});
    EXPECT_EQ(r.status, 1) << r.err;
    expectInOrder(r, {"Uploading bin...", "Stop requested, held until the firmware update has ended",
                      "received Ack.. bin correctly uploaded!", "Upload xmodem start process failed"});
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back().rfind("FATA[", 0), 0u) << r.lines.back();
    EXPECT_NE(r.lines.back().find("Upload xmodem start process failed"), std::string::npos) << r.lines.back();
    EXPECT_NE(r.lines.back().find("error=TIMEOUT"), std::string::npos) << r.lines.back();
    EXPECT_EQ(find(r, "Honouring the stop request"), -1);
}

// A standard output nobody reads any more (a closed pipe) costs the upload's
// progress records and nothing else: the writes fail, no signal ends the
// process in the middle of the update, and the run ends as the chip decides
// (here: no result event, so the update's own fatal line and status 1).
TEST_F(Startup, BrokenStandardOutputNeverEndsAnUpdate) {
    auto r = runScenario({{"EMU_ARGS", "--status 0x98 --c-interval-ms 100 --no-dfu-result"},
                          {"IMAGE_SIZE", "3000"},
                          {"BROKEN_STDOUT", "1"}});
    EXPECT_EQ(r.status, 1) << r.err;
    expectInOrder(r,
                  {"Uploading bin...", "received Ack.. bin correctly uploaded!", "Upload xmodem start process failed"});
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back().rfind("FATA[", 0), 0u) << r.lines.back();
    EXPECT_NE(r.lines.back().find("error=TIMEOUT"), std::string::npos) << r.lines.back();
}

// The device is left as it was found: its exclusive mode ends with the run
// that set it, whichever way that run ends, so the next run of the same user
// (without CAP_SYS_ADMIN, as the unit runs it) is not refused as busy. The
// emulator's pseudo-terminal stays up between the runs, as a real line would
// keep its mode while anyone holds it open.
TEST_F(Startup, NextRunOfAnUnprivilegedUserFindsTheLineFree) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        int status;
        std::string againLast;  // the second run's last line
    };
    const std::vector<Case> cases = {
        {"exit 0", {}, 0, "Zigbee adapter initialization successful"},
        {"fatal line", {{"EMU_ARGS", "--status 0x98"}, {"FW_SETUP", ": >gecko_ncp.gbl"}}, 1, "gecko_ncp.gbl: empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = c.env;
        env["RUN_AS"] = "65534";
        env["AGAIN"] = "1";
        env["TIMEOUT"] = "30";
        auto r = runScenario(env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.againStatus, c.status) << r.againErr;
        EXPECT_EQ(r.againErr.find("Serial port busy"), std::string::npos) << r.againErr;
        EXPECT_NE(r.againErr.find(c.againLast), std::string::npos) << r.againErr;
    }
}

// Started with standard input, output and error closed, the agent opens them
// on /dev/null before anything else: the serial line, the bus connection and
// the event descriptors never become standard descriptors, so no log line or
// progress line lands in one of them.
TEST_F(Startup, ClosedStandardDescriptorsAreOpenedOnDevNull) {
    // Every answer of the chip takes 500 ms: the agent is still at work when
    // its descriptors are looked at.
    auto r = runScenario({{"CLOSED_FDS", "1"}, {"EMU_ARGS", "--delay-ms 500"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.fds, "0 /dev/null\n1 /dev/null\n2 /dev/null\n");
    EXPECT_NE(r.bus.find("STARTING"), std::string::npos) << r.bus;
    EXPECT_NE(r.emuTrace.find("\nreset\n"), std::string::npos) << r.emuTrace;
}

// Under systemd the agent tells its supervisor each stage as a STATUS=
// notification ("systemctl status" shows the last one), and how the run
// ended. The upload's progress comes a few times a second at most; the
// failure is the last word, sent before the process ends.
TEST_F(Startup, StagesOfARunReachTheSupervisor) {
    EXPECT_EQ(mp::supervisor::UploadStatus::text(1229, 2730), "Updating co-processor firmware: 45% (1229/2730 blocks)");
    {
        SCOPED_TRACE("healthy chip");
        NotifySocket notify;
        auto r = runScenario({{"MP_NOTIFY_SOCKET", notify.path()}});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> texts;
        for (const auto& note : notify.take()) texts.push_back(note.text);
        EXPECT_EQ(texts,
                  (std::vector<std::string>{"STATUS=Connecting to the message bus",
                                            "STATUS=Discovering the co-processor", "STATUS=Zigbee adapter acquired"}));
    }
    {
        SCOPED_TRACE("an update the chip never confirms");
        NotifySocket notify;
        auto r = runScenario({{"MP_NOTIFY_SOCKET", notify.path()},
                              {"EMU_ARGS", "--status 0x98 --no-dfu-result"},
                              {"IMAGE_SIZE", "40000"}});  // 313 blocks
        EXPECT_EQ(r.status, 1) << r.err;
        const auto notes = notify.take();
        ASSERT_GE(notes.size(), 6u);
        EXPECT_EQ(notes[0].text, "STATUS=Connecting to the message bus");
        EXPECT_EQ(notes[1].text, "STATUS=Discovering the co-processor");
        EXPECT_EQ(notes.back().text, "STATUS=Failed: Upload xmodem start process failed (TIMEOUT)");
        std::vector<std::string> stages;
        std::vector<NotifySocket::Note> progress;
        for (const auto& note : notes) {
            if (note.text.rfind("STATUS=Updating co-processor firmware: ", 0) == 0)
                progress.push_back(note);
            else
                stages.push_back(note.text);
        }
        EXPECT_EQ(stages, (std::vector<std::string>{"STATUS=Connecting to the message bus",
                                                    "STATUS=Discovering the co-processor",
                                                    "STATUS=Waiting 90 s before discovering the co-processor again",
                                                    "STATUS=Waiting for the co-processor's update result",
                                                    "STATUS=Failed: Upload xmodem start process failed (TIMEOUT)"}));
        ASSERT_GE(progress.size(), 3u);
        EXPECT_EQ(progress.front().text, "STATUS=Updating co-processor firmware: 0% (0/313 blocks)");
        EXPECT_EQ(progress.back().text, "STATUS=Updating co-processor firmware: 100% (313/313 blocks)");
        // At most four a second: the records in between are a quarter of a
        // second apart (the last one comes whenever the upload ends).
        for (std::size_t i = 1; i + 1 < progress.size(); ++i)
            EXPECT_GE(progress[i].at - progress[i - 1].at, std::chrono::milliseconds(200)) << progress[i].text;
        // The upload took longer than a second: it was reported on the way.
        EXPECT_GT(progress.back().at - progress.front().at, std::chrono::seconds(1));
    }
}

TEST_F(Startup, DeviceThatIsNotASerialLine) {
    for (const std::string device : {"/dev/null", "/etc/hostname"}) {
        auto r = runScenario({{"DEVICE", device}});
        EXPECT_EQ(r.status, 1);
        ASSERT_FALSE(r.lines.empty());
        EXPECT_NE(r.lines.back().find("Could not acquire NCP hardware."), std::string::npos) << r.lines.back();
        EXPECT_NE(r.lines.back().find("error=\"" + device + " is not a serial device\""), std::string::npos)
            << r.lines.back();
    }
}

TEST_F(Startup, BadCommandLineExitsTwoBeforeAnythingElse) {
    struct Case {
        std::string args, first;
    } cases[] = {
        {"-x", "flag provided but not defined: -x"}, {"-h", "Usage of "}, {"-d", "flag needs an argument: -d"}};
    for (const auto& c : cases) {
        auto r = runScenario({{"MP_ARGS", c.args}});
        EXPECT_EQ(r.status, 2) << c.args;
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines[0].rfind(c.first, 0), 0u) << r.lines[0];
        EXPECT_EQ(find(r, "Brannoc Zigbee Adapter"), -1);
        EXPECT_NE(find(r, "EFR32 serial device (default \"/dev/ttyUSB0\")"), -1);
        EXPECT_EQ(r.bus.find("STARTING"), std::string::npos);
    }
}

// Takes about five minutes: nine attempts with pauses of 1, 4, ... 81 s.
TEST_F(Startup, SlowNoBrokerRetriesThenFails) {
    auto r = runScenario({{"NO_BROKER", "1"}, {"TIMEOUT", "400"}});
    EXPECT_EQ(r.status, 1);
    for (int n = 1; n <= 9; ++n)
        EXPECT_NE(find(r, "<MqttAd> Connection failed , retrying after " + std::to_string(n * n) + " sec.... "), -1)
            << n;
    EXPECT_NE(r.lines.back().find("Could not establish ZAVO connection"), std::string::npos);
    EXPECT_NE(r.lines.back().find("could not start MQTT client: "), std::string::npos);
    EXPECT_EQ(find(r, "Acquiring serial device"), -1);
}

}  // namespace

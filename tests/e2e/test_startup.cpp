// The real meshprobe binary, each run in its own network and mount
// namespaces: mosquitto on 127.0.0.1:1883, the emulated chip on a
// pseudo-terminal, the firmware directory on a tmpfs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace fs = std::filesystem;

namespace {

struct Run {
    int status = -1;
    std::string err, out, bus;
    std::string image, received;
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
    char tmpl[] = "/tmp/mp-e2e-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    std::string cmd;
    for (const auto& [k, v] : env) cmd += k + "='" + v + "' ";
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

void expectInOrder(const Run& r, const std::vector<std::string>& texts) {
    int at = 0;
    for (const auto& t : texts) {
        int i = find(r, t, at);
        ASSERT_GE(i, 0) << "missing or out of order: " << t << "\n" << stripColours(r.err);
        at = i + 1;
    }
}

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

TEST_F(Startup, NoApplicationImageFlashesWaitsAndExitsZero) {
    auto r = runScenario({{"EMU_ARGS", "--status 0x98 --c-interval-ms 200"}, {"IMAGE_SIZE", "5000"}});
    EXPECT_EQ(r.status, 0) << r.err;
    expectInOrder(
        r, {"Failed to ping new SoC", "Setting task to flash NCP", "socDiscovery failed. Will retry in 90 seconds",
            "x-modem starting..", "Uploading bin...", "received Ack.. bin correctly uploaded!", "FINISH uploadXmodem",
            "System on Chip version", "Zigbee adapter initialization successful"});
    // The chip received the image byte for byte, padded with zeros to whole blocks.
    ASSERT_EQ(r.received.size(), 5120u);
    EXPECT_EQ(r.received.substr(0, 5000), r.image);
    EXPECT_EQ(r.received.substr(5000), std::string(120, '\0'));
    EXPECT_NE(r.out.find("\r39 - 39 Sending frame.."), std::string::npos);  // progress on standard output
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

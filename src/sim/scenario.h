// What one simulated case is: every choice of its world, drawn from its seed.
// The command line, the device and the line's settings before the agent,
// the chip (its firmware, its faults, the receiver its bootloader runs), the
// firmware files, the broker (down at the start, faults of its first
// connections, restarts, commands it publishes), stop signals and when they
// come, the supervisor's notify socket.
//
// The draw is the first use of the case's generator, so the runner's parent
// (which judges the case) draws the very scenario its child runs from the
// seed alone. describe() gives it as one line for a failing seed's report.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chip/options.h"
#include "sim/broker.h"
#include "sim/firmware_files.h"
#include "sim/random.h"
#include "sim/receivers.h"

namespace mp::sim {

struct Scenario {
    enum class Device { Present, Missing, Locked, Exclusive };
    enum class Chip { Current, NoImage, InvalidImage, OtherVersion, Silent, Faulty };

    struct SignalAt {
        loop::Duration at;
        int signo = 0;
    };
    struct CommandAt {
        loop::Duration at;
        std::string topic;
        std::string uid;
        std::string payload;
    };
    struct Restart {
        loop::Duration at;
        loop::Duration down;
        bool reset = false;
    };

    std::uint64_t seed = 0;
    std::vector<std::string> args;  // the agent's command line after its name
    bool badCommandLine = false;

    std::string devicePath = "/dev/ttyUSB0";
    Device device = Device::Present;
    bool rawBefore = false;  // another program left the line raw at 57600 baud
    Chip chipKind = Chip::Current;
    chip::ChipOptions chip;
    chip::FaultOptions faults;
    ReceiverKind receiver = ReceiverKind::Ready;

    FirmwareSetup firmware;
    std::string shippedVersion = "1.2.3";

    bool brokerDownAtStart = false;
    loop::Duration brokerUpAt{};
    std::vector<SessionPlan> plans;  // of the first connections; the rest are healthy
    std::vector<Restart> restarts;
    std::vector<CommandAt> commands;

    std::vector<SignalAt> signals;
    bool notify = false;          // NOTIFY_SOCKET is set
    bool supervisorReads = true;  // the supervisor takes what is sent

    // Whether the chip's bootloader takes a good image to the end (its
    // receiver kind and the DFU faults allow it).
    bool receiverWorks() const;
    std::string describe() const;
};

// The agent's topics, as the broker sees them.
inline const std::string kStateTopic = "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1";
inline const std::string kAdapterCommands = "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1";
inline const std::string kNotifySocket = "@meshprobe-sim-notify";

Scenario drawScenario(std::uint64_t seed, Random& random);

}  // namespace mp::sim

// What the child that runs a simulated case leaves for the parent that
// judges it, in memory the two share: the world's state as it stood when
// the child ended, however it ended (its own exit, a signal it honoured, a
// crash, a sanitizer's report), and the last lines of the case's trace.
//
// The child keeps the record current after every call the process makes
// (SimDescriptors::onEveryCall), so nothing has to run at the end: the real
// _exit and the death by a signal are what the parent sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace mp::sim {

struct EndState {
    bool started = false;  // the world was set up and the agent started
    std::int64_t elapsedNs = 0;
    bool hang = false;
    char hangWhat[160] = {};
    bool sanitizer = false;  // a sanitizer reported an error

    // The serial device (when the scenario has one).
    bool deviceOpened = false;
    bool settingsAsFound = true;
    bool exclusive = false;
    bool lockHeld = false;  // by the agent

    // The chip.
    std::uint8_t appStatus = 0;
    std::uint32_t updates = 0;
    bool inUpdateMode = false;
    std::int64_t dfuStartNs = -1;   // the first DFU start the chip took
    std::int64_t updateEndNs = -1;  // its update mode ended (complete or not)
    std::uint32_t dfuStarts = 0;
    std::uint32_t pings = 0;
    std::int64_t pingNs[4] = {-1, -1, -1, -1};  // the first pings' moments
    std::uint32_t blockRefusals = 0;            // blocks the receiver refused
    std::uint32_t earlyWrites = 0;              // writes that reached the bootloader before its first C
    std::uint32_t installedCrc = 0;
    std::uint32_t installedSize = 0;

    // The firmware files, as set up.
    bool imageUsable = false;
    bool versionUsable = false;
    std::uint32_t intendedCrc = 0;  // the good image, padded with 0x00 to whole blocks
    std::uint32_t intendedSize = 0;

    // Descriptors left open, by kind, and what they are.
    std::uint32_t openFiles = 0, openSerial = 0, openTcp = 0, openDatagram = 0, openSignal = 0;
    char openList[256] = {};
    std::uint32_t blockingWaits = 0;

    // The bus.
    std::uint32_t connectAttempts = 0;  // the agent's TCP connects to the broker
    std::int64_t connectNs[16] = {};    // their moments
    std::uint32_t connectsRefused = 0;
    bool brokerConnected = false;  // a CONNECT was accepted once
    std::uint32_t startingReceived = 0;
    std::uint32_t commandsSent = 0;  // commands the broker delivered
    std::uint32_t commandsAcked = 0;
    char ackedUids[8][40] = {};  // the first acknowledged commands' uids
    std::int64_t ackedNs[8] = {};
    std::uint32_t protocolErrors = 0;
    char protocolError[128] = {};

    // The supervisor.
    std::uint32_t notifications = 0;
    char lastNotify[128] = {};
};

// The trace's last bytes: a ring the child writes every line into.
struct TraceRing {
    static constexpr std::size_t kBytes = 64 * 1024;
    std::uint64_t written = 0;
    char data[kBytes] = {};

    void append(const std::string& line) {
        for (char c : line + "\n") data[written++ % kBytes] = c;
    }
    // The last `lines` whole lines, oldest first.
    std::vector<std::string> tail(std::size_t lines) const;
};

struct CaseShared {
    EndState state;
    TraceRing trace;
};

inline void copyText(char* dst, std::size_t size, const std::string& text) {
    const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

}  // namespace mp::sim

// The serial port on loan from the link's reader: whoever holds a lease is
// the port's only reader and may write raw bytes (the XMODEM upload, the wait
// for the firmware-update result). The reader stays paused while the lease
// lives and resumes when it ends, with the bytes the lessee did not read
// back in its buffer. While a lease is out the link refuses requests, so
// nothing else can write into the transfer.
//
// A lease starts with the bytes the reader had already received behind the
// frame after which it lent the port (a receiver's 'C' that came in the same
// read as the answer to the DFU start, for instance): read() hands those out
// first, so no byte between the answer and the lease is lost.
//
// Move-only; an empty lease (default-constructed or moved from) holds nothing.
// Used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "ncp/link/frame.h"
#include "ncp/link/serial_port.h"

namespace mp::ncp {

class Link;

class PortLease final : public Port {
public:
    PortLease() = default;
    PortLease(PortLease&& other) noexcept;
    PortLease& operator=(PortLease&& other) noexcept;
    PortLease(const PortLease&) = delete;
    PortLease& operator=(const PortLease&) = delete;
    ~PortLease() override;  // gives the port back

    explicit operator bool() const { return link_ != nullptr; }

    // The bytes held from before the lease first, then the port itself.
    ReadOutcome read(std::uint8_t* buf, std::size_t cap,
                     std::optional<std::chrono::milliseconds> bound = std::nullopt) override;
    Result<std::size_t> write(const std::uint8_t* data, std::size_t len) override;
    // The port belongs to the link: a lessee cannot close it.
    Err close() override;
    void wake() override;
    std::string device() const override { return port_ ? port_->device() : std::string(); }

    // Bytes read but not used: the next read hands them out again first.
    void putBack(const Bytes& bytes);

    // Writes one frame the way the link does ("Sending frame" at debug).
    Err send(const Frame& frame);

    // Gives the port back now; the reader resumes.
    void end();

private:
    friend class Link;
    PortLease(Link& link, Port& port, Bytes held);

    Link* link_ = nullptr;
    Port* port_ = nullptr;
    Bytes held_;              // received by the reader before the lease, not yet read
    std::size_t heldAt_ = 0;  // how much of held_ has been read
};

}  // namespace mp::ncp

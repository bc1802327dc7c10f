/*
 * Lends the link's port to a single holder. The link builds a lease with the bytes its reader had
 * already taken in, and read() drains those before it reads the port. putBack() puts unused bytes
 * in front of what remains. end() runs when called directly, on move-assignment or from the
 * destructor, and hands whatever is still unread back to the link through endLease. Writes and
 * frames go through the link rather than straight to the port.
 */
#include "ncp/link/port_lease.h"

#include <algorithm>
#include <utility>

#include "ncp/link/link.h"

namespace mp::ncp {

PortLease::PortLease(Link& link, Port& port, Bytes held) : link_(&link), port_(&port), held_(std::move(held)) {}

PortLease::PortLease(PortLease&& other) noexcept
    : link_(std::exchange(other.link_, nullptr)),
      port_(std::exchange(other.port_, nullptr)),
      held_(std::move(other.held_)),
      heldAt_(std::exchange(other.heldAt_, 0)) {}

PortLease& PortLease::operator=(PortLease&& other) noexcept {
    if (this != &other) {
        // The lease this object held is given back before it takes over the other's, so that
        // link's reader resumes.
        end();
        link_ = std::exchange(other.link_, nullptr);
        port_ = std::exchange(other.port_, nullptr);
        held_ = std::move(other.held_);
        heldAt_ = std::exchange(other.heldAt_, 0);
    }
    return *this;
}

PortLease::~PortLease() { end(); }

void PortLease::end() {
    if (!link_) return;
    // Clearing link_ first makes any second end(), such as the destructor's after an explicit
    // end(), return at once.
    Link* link = std::exchange(link_, nullptr);
    port_ = nullptr;
    Bytes unread(held_.begin() + static_cast<std::ptrdiff_t>(heldAt_), held_.end());
    held_.clear();
    heldAt_ = 0;
    link->endLease(std::move(unread));
}

ReadOutcome PortLease::read(std::uint8_t* buf, std::size_t cap, std::optional<std::chrono::milliseconds> bound) {
    if (!link_) return {0, ReadStatus::Closed, error(kPortClosedText)};
    if (heldAt_ < held_.size()) {
        // The bytes the reader had taken in behind the lending frame come
        // first, as one read.
        const std::size_t n = std::min(cap, held_.size() - heldAt_);
        std::copy_n(held_.begin() + static_cast<std::ptrdiff_t>(heldAt_), n, buf);
        heldAt_ += n;
        return {n, ReadStatus::Data, {}};
    }
    return port_->read(buf, cap, bound);
}

void PortLease::putBack(const Bytes& bytes) {
    if (bytes.empty()) return;
    Bytes held(bytes);
    // With held_ "abc" read up to 1 and "xy" put back, held_ becomes "xybc", read from 0.
    held.insert(held.end(), held_.begin() + static_cast<std::ptrdiff_t>(heldAt_), held_.end());
    held_ = std::move(held);
    heldAt_ = 0;
}

Result<std::size_t> PortLease::write(const std::uint8_t* data, std::size_t len) {
    if (!link_) return {0, error(kPortClosedText)};
    return link_->writeRaw(data, len);
}

Err PortLease::close() { return error("the serial port belongs to the link"); }

void PortLease::wake() {
    if (port_) port_->wake();
}

Err PortLease::send(const Frame& frame) {
    if (!link_) return error(kPortClosedText);
    return link_->writeFrame(frame);
}

}  // namespace mp::ncp

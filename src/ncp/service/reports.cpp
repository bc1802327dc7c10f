/*
 * Holds reports in a bounded FIFO under one mutex. sendMessage appends and wakes one waiter, take
 * waits up to a bound for the oldest, and waiting and dropped read the counts.
 */
#include "ncp/service/reports.h"

#include "common/log.h"

namespace mp::ncp {

void Reports::sendMessage(std::string type, std::any val, std::uint16_t udid, std::uint8_t endpoint) {
    auto msg = std::make_shared<const Message>(Message{std::move(type), std::move(val), udid, endpoint});
    bool overflow = false;
    {
        std::lock_guard lock(mutex_);
        // A full FIFO drops its oldest report, so it never holds more than capacity_.
        if (fifo_.size() >= capacity_) {
            fifo_.pop_front();
            ++dropped_;
            overflow = true;
        }
        fifo_.push_back(std::move(msg));
    }
    cv_.notify_one();
    if (overflow) log::ncp().warn("Report queue full, oldest report dropped");
}

std::optional<std::shared_ptr<const Message>> Reports::take(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, bound, [&] { return !fifo_.empty(); })) return std::nullopt;
    auto msg = std::move(fifo_.front());
    fifo_.pop_front();
    return msg;
}

std::size_t Reports::waiting() const {
    std::lock_guard lock(mutex_);
    return fifo_.size();
}

std::size_t Reports::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace mp::ncp

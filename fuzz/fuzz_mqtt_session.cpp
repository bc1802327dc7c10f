// The MQTT session state machine fed with arbitrary broker bytes, times and
// requests, as its driver would feed it. Checks what the driver relies on:
// after tick(now) nothing is due at now any more (the deadline is later, or
// never), so the connection task cannot spin; a delivered message keeps
// within the payload bound; the session stops reading before the bytes it
// wants written pile up.
//
// Input: a sequence of operations, each one byte (its low 4 bits choose the
// operation) and, for those that carry data, a length byte and that many
// bytes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/log.h"
#include "mqtt/session.h"

namespace mq = mp::mqtt;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        mp::log::setSink([](std::string_view) {});
        return true;
    }();
    (void)quiet;
    mq::Options options;
    options.publishQueueDepth = 8;
    options.publishQueueBytes = 4096;
    options.receivePayloadLimit = 64;
    std::size_t delivered = 0;
    mq::Session session({"tcp://127.0.0.1:1883", "zigbee", "", "", true}, options,
                        [&](std::string topic, std::string payload, bool) {
                            check(!topic.empty() && payload.size() <= 64);
                            ++delivered;
                        });
    mp::loop::TimePoint now = mp::loop::TimePoint{} + std::chrono::hours(1000);
    (void)session.start(now);
    std::size_t i = 0;
    auto bytes = [&]() {
        const std::size_t n = i < size ? std::min<std::size_t>(data[i], size - i - 1) : 0;
        std::string_view out(reinterpret_cast<const char*>(data + i + 1), i < size ? n : 0);
        i += 1 + n;
        return out;
    };
    while (i < size) {
        const std::uint8_t op = data[i++];
        switch (op & 0x0F) {
            case 0:  // the wanted connection comes up
                session.transportUp(now);
                break;
            case 1:  // or fails
                session.transportFailed(now, mp::error("refused"), (op & 0x10) != 0);
                break;
            case 2:  // the broker's bytes
                session.received(now, bytes());
                break;
            case 3:
                session.closedByPeer(now);
                break;
            case 4:
                session.transportError(now, mp::error("reset"));
                break;
            case 5:  // some of the output is written
                session.written(now, std::min<std::size_t>(op >> 4 << 6, session.output().size()));
                break;
            case 6: {  // time passes: up to the deadline, or a little
                const auto deadline = session.deadline();
                if (op & 0x10 && deadline != mp::loop::kNever) {
                    now = std::max(now, deadline);
                } else {
                    now += std::chrono::milliseconds(op >> 4 << 8);
                }
                session.tick(now);
                check(session.deadline() > now);
                break;
            }
            case 7:
                (void)session.subscribe(std::string(bytes()), static_cast<std::uint8_t>(op >> 4 & 3));
                break;
            case 8:
                (void)session.publish("pt:j1/mt:evt", std::string(bytes()), static_cast<std::uint8_t>(op >> 4 & 3));
                break;
            case 9:
                session.stop(now);
                break;
            case 10:
                (void)session.takeUnacknowledged();
                break;
            default:
                (void)session.start(now);
                break;
        }
        check(!session.wantsRead() || session.output().size() < 256 * 1024);
    }
    return 0;
}

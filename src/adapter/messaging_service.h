// The adapter's own use of ZAVO messaging: it owns the process's one MQTT
// transport, connects it to the local broker as client "zigbee", subscribes
// the adapter's two command topics, logs every received command and passes it
// on through the command hand-over point, publishes the adapter's state
// reports, and disconnects on request. Every line it logs carries
// service=zavo.
//
// The program (src/app) makes it and awaits its operations on the loop;
// handler runs on the transport's delivery task. It must go before the loop.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"
#include "loop/loop.h"
#include "loop/sync.h"
#include "zavo/address.h"
#include "zavo/mqtt_transport.h"

namespace mp::adapter {

// A received command: the envelope and its address, shared with the
// receiver, and whether the broker had retained it (a stored command the
// broker sends again at each subscription, not a fresh one).
struct Message {
    zavo::EnvelopeRef envelope;
    zavo::AddressRef address;
    bool retained = false;
};
using MessageRef = std::shared_ptr<const Message>;
using CommandHandOver = loop::HandOver<MessageRef>;

inline const std::string kAdapterCommandTopic = "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1";
inline const std::string kDeviceCommandTopic = "pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/+/+";

struct ServiceOptions {
    std::string brokerUri = "tcp://127.0.0.1:1883";
    // Start's attempts and pauses and the other transport settings.
    zavo::MqttTransportOptions transport;
    // How long a received command waits for a consumer before it is dropped
    // with a warning naming its topic. Nothing in this system consumes
    // commands, and the delivery task handles the next message only after
    // handler returns, so the wait is bounded: later messages keep flowing.
    std::chrono::milliseconds handOverBound{3000};
    // Once a command found no consumer, the following ones wait only this
    // long (enough for a consumer that waits already), until one is taken
    // again: with nobody reading, a burst drains at once instead of holding
    // every later message up by handOverBound.
    std::chrono::milliseconds absentConsumerWait{10};
    // Before the process ends, how long the broker may still take to
    // acknowledge the publications in the outbox (ReportUndelivered).
    std::chrono::milliseconds exitDrainBound{2000};
};

class MessagingService {
public:
    MessagingService(loop::Loop& loop, CommandHandOver& commands, ServiceOptions options = {});
    ~MessagingService();
    MessagingService(const MessagingService&) = delete;
    MessagingService& operator=(const MessagingService&) = delete;

    // Creates the transport, connects (with the transport's retries),
    // installs handler and subscribes the two command topics (their errors
    // are only logged). "could not start MQTT client: <error>" when the
    // broker cannot be reached.
    loop::Task<Err> Init();

    // Logs a received command and hands it over; gives up after
    // handOverBound (absentConsumerWait while no consumer takes any).
    loop::Task<void> handler(std::string topic, zavo::AddressRef addr, zavo::EnvelopeRef msg, std::string payload,
                             bool retained);

    // Publishes an "evt.state.report" with the state on
    // pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1. A report that cannot be published
    // (also before Init has made a transport) gives an error that ends the
    // process with the fatal line "Couldn't sent ZAVO state report event"
    // (service=zavo, error): the program writes it.
    loop::Task<Err> SendAdapterStateReport(std::string state);

    // Before the process ends (status 0, or a fatal line): gives the broker
    // at most exitDrainBound to acknowledge what is still in the outbox (the
    // STARTING report) and names each publication it never acknowledged in
    // an error line ("... message not delivered to TOPIC: <topic>"). Costs
    // nothing when the acknowledgements are in, or before Init. The exit
    // status is the caller's: this only reports.
    loop::Task<void> ReportUndelivered();

    // Disconnects the transport (publications in flight get 250 ms).
    loop::Task<void> Stop();

    CommandHandOver& commands() { return commands_; }
    zavo::MqttTransport* transport() { return transport_.get(); }

private:
    loop::Loop& loop_;
    CommandHandOver& commands_;
    const ServiceOptions opts_;
    zavo::Address stateReportAddr_;
    std::unique_ptr<zavo::MqttTransport> transport_;
    bool consumerAbsent_ = false;  // the last command was not taken
};

}  // namespace mp::adapter

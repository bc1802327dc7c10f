// The adapter's own use of ZAVO messaging: it owns the process's one MQTT
// transport, connects it to the local broker as client "zigbee", subscribes
// the adapter's two command topics, logs every received command and passes it
// on through the command hand-over point, publishes the adapter's state
// reports, and disconnects on request. Every line it logs carries
// service=zavo.
//
// Threads: Init, SendAdapterStateReport and Stop run on the start-up task;
// handler runs on the transport's delivery thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "common/handover.h"
#include "common/result.h"
#include "zavo/address.h"
#include "zavo/mqtt_transport.h"

namespace mp::adapter {

// A received command: the envelope and its address, shared with the receiver.
struct Message {
    zavo::EnvelopeRef envelope;
    zavo::AddressRef address;
};
using MessageRef = std::shared_ptr<const Message>;
using CommandHandOver = HandOver<MessageRef>;

inline const std::string kAdapterCommandTopic = "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1";
inline const std::string kDeviceCommandTopic = "pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/+/+";

struct ServiceOptions {
    std::string brokerUri = "tcp://127.0.0.1:1883";
    // Start's pause between attempts and the other transport settings.
    zavo::MqttTransportOptions transport;
    // How long a received command waits for a consumer before it is dropped
    // with a warning naming its topic. Nothing in this system consumes
    // commands, and the delivery thread handles the next message only after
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
    explicit MessagingService(CommandHandOver& commands, ServiceOptions options = {});
    ~MessagingService();
    MessagingService(const MessagingService&) = delete;
    MessagingService& operator=(const MessagingService&) = delete;

    // Creates the transport, connects (with the transport's retries),
    // installs handler and subscribes the two command topics (their errors
    // are only logged). "could not start MQTT client: <error>" when the
    // broker cannot be reached.
    Err Init();

    // Logs a received command and hands it over; gives up after
    // handOverBound (absentConsumerWait while no consumer takes any).
    void handler(const std::string& topic, const zavo::AddressRef& addr, const zavo::EnvelopeRef& msg,
                 const std::string& payload);

    // Publishes an "evt.state.report" with the state on
    // pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1. Ends the process (fatal line) when
    // the report cannot be published, also when Init has not made a transport.
    void SendAdapterStateReport(const std::string& state);

    // Before the process ends (status 0, or a fatal line): gives the broker
    // at most exitDrainBound to acknowledge what is still in the outbox (the
    // STARTING report) and names each publication it never acknowledged in
    // an error line ("... message not delivered to TOPIC: <topic>"). Costs
    // nothing when the acknowledgements are in, or before Init. The exit
    // status is the caller's: this only reports.
    void ReportUndelivered();

    // Disconnects the transport (publications in flight get 250 ms).
    void Stop();

    CommandHandOver& commands() { return commands_; }
    zavo::MqttTransport* transport() { return transport_.get(); }

private:
    CommandHandOver& commands_;
    const ServiceOptions opts_;
    zavo::Address stateReportAddr_;
    std::unique_ptr<zavo::MqttTransport> transport_;
    // The same transport for ReportUndelivered, which may run on any thread
    // (a fatal line's): set once Init has made it.
    std::atomic<zavo::MqttTransport*> made_{nullptr};
    bool consumerAbsent_ = false;  // delivery thread only: the last command was not taken
};

// The process-wide command hand-over point and service; they live until the
// process ends.
CommandHandOver& Commands();
MessagingService& Service();

// The start-up sequence's entry points, on the process-wide service.
Err Init();
void SendAdapterStateReport(const std::string& state);
void ReportUndelivered();
void Stop();

}  // namespace mp::adapter

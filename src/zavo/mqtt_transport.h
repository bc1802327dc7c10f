// The MQTT transport of ZAVO messaging.
//
// Joins the process to one broker (MQTT 3.1.1, plain TCP): connects with a
// bounded number of retries, keeps the set of subscribed topics and restores
// it after every reconnection, publishes envelopes on the topic of an
// address without losing them to a reconnection, and turns each received
// message into an Address and an envelope for one message handler and the
// named queues whose filter accepts them.
//
// Built from two parts:
// - mqtt::Client (mqtt/client.h): the connection, its task on the loop, the
//   subscription set and the outbox of publications;
// - Dispatcher (dispatcher.h): the receive queue, the delivery task,
//   decoding and routing;
// and this class: the global topic prefix, the log lines of Subscribe and
// Publish, and the wiring.
//
// Tasks: everything runs on the loop's thread; the operations are awaited
// by the owner (the adapter's messaging service). The transport must go
// before the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/result.h"
#include "loop/loop.h"
#include "mqtt/client.h"
#include "zavo/address.h"
#include "zavo/dispatcher.h"
#include "zavo/message.h"

namespace mp::zavo {

// Settings that have fixed values in the system; tests shorten them. The
// connection's (retries, time-outs, keep-alive, reconnection pauses, the
// outbox's bounds: mqtt::Options) and the receiving side's (the receive
// queue's bounds, the wait for a named queue, the global topic prefix, which
// is empty in this system: DispatcherOptions), each part taking its own.
// Received messages beyond the receive queue's bounds are dropped with a
// warning naming their topic (the connection never waits); Publish fails
// beyond the outbox's.
struct MqttTransportOptions : mqtt::Options, DispatcherOptions {
    std::chrono::milliseconds syncPublishTimeout{5000};  // kept for completeness; no operation reads it
    std::string certDir;                                 // not read: no TLS is used
};

class MqttTransport;

// A new transport on the loop, not connected. Does not fail: a broker URI
// that does not parse leaves the broker list empty, and every connection
// attempt then fails (see mqtt/broker_uri.h for the accepted forms); a
// clean-session flag of false makes Start fail.
std::unique_ptr<MqttTransport> NewMqttTransport(loop::Loop& loop, const std::string& brokerUri,
                                                const std::string& clientId, const std::string& user,
                                                const std::string& password, bool cleanSession, std::uint8_t subQos,
                                                std::uint8_t pubQos, const MqttTransportOptions& options = {});

class MqttTransport {
public:
    // Ends the connection at once, without a goodbye (Stop says it) and
    // drops what was received and not delivered.
    ~MqttTransport();
    MqttTransport(const MqttTransport&) = delete;
    MqttTransport& operator=(const MqttTransport&) = delete;

    // Connects: up to startFailRetryCount-1 attempts, each waiting at most
    // connectTimeout for the CONNACK ("no CONNACK within 30 s"), with a pause
    // of n*n seconds after the n-th failure (the last included). Returns the
    // last attempt's error. From then on the connection task keeps the
    // connection and reconnects by itself. A transport made with the
    // clean-session flag off is refused at once: no state is kept across
    // connections, so a persistent session would be half one.
    loop::Task<Err> Start();

    void SetMessageHandler(MessageHandler handler);

    // Subscribes one topic with subQos and waits at most subscribeTimeout for
    // the broker's answer. Once Start has connected, the topic joins the
    // subscription set, which every reconnection restores, unless the client
    // refuses it at once (an empty or invalid topic) or the broker refuses it
    // ("subscription refused by the broker for <topic>"; a topic granted
    // earlier then keeps its entry); a topic whose answer comes late stays in
    // the set, and so does one asked for while the connection is down (with
    // the error "not connected; the topic is subscribed after the
    // reconnection"). Before Start: refused, nothing recorded. Every error is
    // logged as "<MqttAd> Can't subscribe. Error :<error>".
    loop::Task<Err> Subscribe(std::string topic);

    // Writes the envelope as JSON and queues it for the topic of `addr`
    // (which Serialize changes at the call) with pubQos, not retained;
    // returns before the broker acknowledges. While disconnected it waits in
    // the outbox and goes out after the reconnection, in order. Fails when
    // the envelope cannot be written, the address has no topic, the outbox is
    // full, or after Stop.
    loop::Task<Err> Publish(Address& addr, const ZavoMessage& msg);

    // Before the process ends: gives the broker at most `bound` to
    // acknowledge what is still in the outbox (no wait when everything is
    // acknowledged), then logs at error level, for each publication it has
    // not acknowledged, "<MqttAd> Exiting before the broker acknowledged,
    // message not delivered to TOPIC: <topic>" and forgets it. Gives how
    // many were not delivered.
    loop::Task<std::size_t> Drain(std::chrono::milliseconds bound);

    // Lets publications in flight finish (at most stopQuiesce), disconnects,
    // ends the connection task and drops received messages not yet delivered
    // (a warning each); the delivery task ends after the handler in
    // progress. Idempotent; the transport cannot be started again. May run
    // inside the handler.
    loop::Task<void> Stop();

    // Named queues and their filters. A queue without a filter gets every
    // message whose address decodes; a filter function overrides a record.
    void RegisterMessageCh(const std::string& name, MessageCh ch);
    void UnregisterMessageCh(const std::string& name);
    void RegisterFilter(const std::string& name, ZavoFilter filter);
    void UnregisterFilter(const std::string& name);
    void RegisterFilterFunc(const std::string& name, FilterFunc fn);
    void UnregisterFilterFunc(const std::string& name);

    bool connected() const;
    std::map<std::string, std::uint8_t> subscriptions() const;  // the subscription set

    // Run by the delivery task for each received message; public so tests
    // can drive them without a broker.
    loop::Task<void> onMessage(std::string topic, std::string payload, bool retained = false);
    bool isChannelInterested(const std::string& name, const std::string& topic, const Address& addr,
                             const ZavoMessage& msg);

private:
    friend std::unique_ptr<MqttTransport> NewMqttTransport(loop::Loop&, const std::string&, const std::string&,
                                                           const std::string&, const std::string&, bool, std::uint8_t,
                                                           std::uint8_t, const MqttTransportOptions&);
    MqttTransport(loop::Loop& loop, mqtt::Identity identity, std::uint8_t subQos, std::uint8_t pubQos,
                  const MqttTransportOptions& o);

    std::string withPrefix(const std::string& topic) const;
    loop::Task<Err> publishText(Result<std::string> text, std::string topic);

    const std::uint8_t subQos_;
    const std::uint8_t pubQos_;
    const std::string globalTopicPrefix_;
    // The client's connection task offers to the dispatcher: the client is
    // declared after it, so it goes first.
    std::shared_ptr<Dispatcher> dispatcher_;
    mqtt::Client client_;
};

}  // namespace mp::zavo

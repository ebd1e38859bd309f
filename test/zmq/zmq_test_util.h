// What the ZeroMQ tests share: a real libzmq subscriber in its own context,
// the node's ZeroMQ options on a private ArgsManager, and a running
// validation-signal queue on a scheduler thread.
#ifndef TARNVALE_TEST_ZMQ_ZMQ_TEST_UTIL_H
#define TARNVALE_TEST_ZMQ_ZMQ_TEST_UTIL_H

#include <scheduler.h>
#include <util/system.h>
#include <validationinterface.h>
#include <zmq.h>
#include <zmq/zmqabstractnotifier.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zmqtest {

// One received message, frame by frame.
struct Message {
    std::vector<std::string> frames;

    const std::string& Topic() const { return frames.at(0); }
    const std::string& Body() const { return frames.at(1); }
    // The little-endian counter of the third frame.
    uint32_t Counter() const {
        const std::string& c = frames.at(2);
        if (c.size() != 4) throw std::runtime_error("counter frame of " + std::to_string(c.size()));
        uint32_t value = 0;
        for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(c[i]);
        return value;
    }
};

// A SUB socket connected to `endpoint`, subscribed to everything. The
// constructor returns once the connection is up and the subscription had
// time to reach the publisher.
class Subscriber {
public:
    explicit Subscriber(const std::string& endpoint, int rcvhwm = 1000, int rcvbuf = -1) {
        m_context = zmq_ctx_new();
        m_socket = zmq_socket(m_context, ZMQ_SUB);
        const int linger = 0;
        zmq_setsockopt(m_socket, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_setsockopt(m_socket, ZMQ_RCVHWM, &rcvhwm, sizeof(rcvhwm));
        if (rcvbuf > 0) zmq_setsockopt(m_socket, ZMQ_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        zmq_setsockopt(m_socket, ZMQ_SUBSCRIBE, "", 0);
        const std::string monitor_endpoint =
            "inproc://monitor-" + std::to_string(reinterpret_cast<uintptr_t>(this));
        if (zmq_socket_monitor(m_socket, monitor_endpoint.c_str(), ZMQ_EVENT_HANDSHAKE_SUCCEEDED) !=
            0) {
            throw std::runtime_error("cannot monitor the subscriber");
        }
        void* monitor = zmq_socket(m_context, ZMQ_PAIR);
        zmq_setsockopt(monitor, ZMQ_LINGER, &linger, sizeof(linger));
        const int wait_ms = 10000;
        zmq_setsockopt(monitor, ZMQ_RCVTIMEO, &wait_ms, sizeof(wait_ms));
        zmq_connect(monitor, monitor_endpoint.c_str());
        if (zmq_connect(m_socket, endpoint.c_str()) != 0) {
            throw std::runtime_error("cannot connect to " + endpoint);
        }
        zmq_msg_t event;
        zmq_msg_init(&event);
        const bool up = zmq_msg_recv(&event, monitor, 0) >= 0;
        zmq_msg_close(&event);
        zmq_close(monitor);
        zmq_socket_monitor(m_socket, nullptr, 0);
        if (!up) throw std::runtime_error("no connection to " + endpoint);
        // The subscription follows the handshake on the wire.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    ~Subscriber() {
        zmq_close(m_socket);
        zmq_ctx_term(m_context);
    }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // The next whole message, or nothing within `timeout_ms`.
    std::optional<Message> Receive(int timeout_ms = 5000) {
        zmq_setsockopt(m_socket, ZMQ_RCVTIMEO, &timeout_ms, sizeof(timeout_ms));
        Message message;
        int more = 1;
        while (more) {
            zmq_msg_t frame;
            zmq_msg_init(&frame);
            if (zmq_msg_recv(&frame, m_socket, 0) < 0) {
                zmq_msg_close(&frame);
                if (message.frames.empty()) return std::nullopt;
                throw std::runtime_error("message cut short");
            }
            message.frames.emplace_back(static_cast<const char*>(zmq_msg_data(&frame)),
                                        zmq_msg_size(&frame));
            more = zmq_msg_more(&frame);
            zmq_msg_close(&frame);
        }
        return message;
    }

    // Messages until none arrives within `quiet_ms`.
    std::vector<Message> ReceiveAll(int quiet_ms = 300) {
        std::vector<Message> messages;
        while (auto message = Receive(quiet_ms)) messages.push_back(std::move(*message));
        return messages;
    }

private:
    void* m_context{nullptr};
    void* m_socket{nullptr};
};

// A free loopback TCP endpoint: bound by a throwaway socket, then released.
inline std::string FreeTcpEndpoint() {
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_PUB);
    zmq_bind(socket, "tcp://127.0.0.1:*");
    char endpoint[256];
    size_t size = sizeof(endpoint);
    zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &size);
    zmq_close(socket);
    zmq_ctx_term(context);
    return endpoint;
}

// The ten options as the node registers them, for parsing a command line.
inline void RegisterZmqOptions(ArgsManager& args) {
    for (const char* topic : {"hashblock", "hashtx", "rawblock", "rawtx", "sequence"}) {
        args.RegisterOption(std::string("-zmqpub") + topic + "=<address>", "", OPTION_ANY, CAT_ZMQ);
        args.RegisterOption(std::string("-zmqpub") + topic + "hwm=<n>", "", OPTION_ANY, CAT_ZMQ);
    }
}

// Parses `options` ("-zmqpubhashtx=...") into `args`.
inline void ParseOptions(ArgsManager& args, const std::vector<std::string>& options) {
    RegisterZmqOptions(args);
    std::vector<const char*> argv{"tarnvaled"};
    for (const std::string& option : options) argv.push_back(option.c_str());
    std::string error;
    if (!args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) {
        throw std::runtime_error(error);
    }
}

// The validation-signal queue served by a real scheduler thread.
class SignalQueue {
public:
    SignalQueue() {
        GlobalMainSignals().AttachScheduler(m_scheduler);
        m_thread = std::thread([this] { m_scheduler.RunTaskLoop(); });
    }
    ~SignalQueue() {
        SyncWithValidationInterfaceQueue();
        m_scheduler.Stop();
        m_thread.join();
        GlobalMainSignals().DrainCallbackQueue();
        UnregisterEveryValidationInterface();
        GlobalMainSignals().DetachScheduler();
    }
    SignalQueue(const SignalQueue&) = delete;
    SignalQueue& operator=(const SignalQueue&) = delete;

private:
    CScheduler m_scheduler;
    std::thread m_thread;
};

}  // namespace zmqtest

#endif  // TARNVALE_TEST_ZMQ_ZMQ_TEST_UTIL_H

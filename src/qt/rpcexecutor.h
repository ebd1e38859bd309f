// The console's command line and what runs it: ParseConsoleCommandLine, the
// scanner of one line into nested RPC calls with result queries (and, run
// without executing, the history-safe copy of the line); RPCExecutor, which
// runs submitted lines on the console's executor thread; and the RPC timer
// backend on Qt timers.
//
// Thread safety: the scanner is reentrant (the parse-only pass runs on the
// GUI thread, the execute pass on the executor thread). A timer lives on,
// and fires on, the thread that created it; that thread runs an event loop.
//
// Errors: the scanner throws std::runtime_error "Invalid Syntax" or "Invalid
// result query", and whatever the RPC call throws (a JSON error object);
// RPCExecutor turns each into a reply.
#ifndef TARNVALE_QT_RPCEXECUTOR_H
#define TARNVALE_QT_RPCEXECUTOR_H

#include <rpc/server.h>

#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace interfaces {
class Node;
}

// Whether the arguments of `method` (any letter case) are kept out of the
// echo and the history.
bool IsHiddenArgumentCommand(const std::string& method);

// Scans `command` (UTF-8, not empty) and, with `execute`, runs its calls
// through `node` at the endpoint of `wallet_name` ("/wallet/<name>"; none:
// no wallet). `filtered` (may be null) receives the line with the arguments
// of sensitive calls replaced by "(…)". Returns false when the line ends
// inside quotes, an escape, a result query or after a comma or bracket.
bool ParseConsoleCommandLine(interfaces::Node* node, std::string& result,
                             const std::string& command, bool execute,
                             std::string* filtered = nullptr,
                             const std::string* wallet_name = nullptr);

// The console categories of its replies.
inline constexpr int CONSOLE_REPLY = 3;
inline constexpr int CONSOLE_ERROR = 4;

// Runs one submitted line at a time; lives on the console's executor thread.
class RPCExecutor : public QObject {
    Q_OBJECT
public:
    explicit RPCExecutor(interfaces::Node& node) : m_node(node) {}

public Q_SLOTS:
    // `wallet_name` null: no wallet; empty: the default wallet.
    void request(const QString& command, const QString& wallet_name);

Q_SIGNALS:
    void reply(int category, const QString& command);

private:
    interfaces::Node& m_node;
};

// A deadline in milliseconds that a Qt timer, whose interval is a 32-bit
// count, reaches in steps of at most MAX_STEP_MS, so that a delay of weeks
// (a wallet unlocked for up to 1e8 s) neither wraps nor fires early.
class TimerDeadline {
public:
    static constexpr int64_t MAX_STEP_MS = std::numeric_limits<int32_t>::max();

    TimerDeadline(int64_t now_ms, int64_t delay_ms);
    // The interval to arm next, or none once the deadline is reached.
    std::optional<int> NextStep(int64_t now_ms) const;

private:
    int64_t m_deadline_ms;
};

class QtRPCTimerBase : public QObject, public RPCTimerBase {
    Q_OBJECT
public:
    using Clock = std::function<int64_t()>;
    // `clock` gives monotonic milliseconds (the steady clock when empty).
    QtRPCTimerBase(std::function<void()> func, int64_t millis, Clock clock = {});
    ~QtRPCTimerBase() override = default;

    bool isArmed() const { return m_timer.isActive(); }
    int armedIntervalMs() const { return m_timer.interval(); }

private:
    void onTimeout();

    QTimer m_timer;
    std::function<void()> m_func;
    Clock m_clock;
    TimerDeadline m_deadline;
};

class QtRPCTimerInterface : public RPCTimerInterface {
public:
    ~QtRPCTimerInterface() override = default;
    const char* KindName() override { return "Qt"; }
    RPCTimerBase* CreateTimer(std::function<void()> func, int64_t millis) override {
        return new QtRPCTimerBase(std::move(func), millis);
    }
};

#endif  // TARNVALE_QT_RPCEXECUTOR_H

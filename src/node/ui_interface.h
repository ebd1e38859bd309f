// The user-interface signal hub: how the node shows messages, asks its one
// question, reports start-up and long-task progress, and announces new tips,
// new best headers, changed warnings, the peer count and the network switch
// without knowing who listens (the console front end, later a window).
//
// Listeners run synchronously on the emitting thread, in connection order;
// an answer-returning signal reports the last listener's answer (false
// with no listener). A listener stays connected until its connection is
// disconnected; dropping the handle does not disconnect it.
//
// Thread safety: connecting, disconnecting and emitting are safe from any
// thread. Exceptions from a listener end the emission and reach the
// emitter.

#ifndef TARNVALE_NODE_UI_INTERFACE_H
#define TARNVALE_NODE_UI_INTERFACE_H

#include <util/translation.h>

#include <boost/signals2/connection.hpp>
#include <cstdint>
#include <functional>
#include <string>

class CBlockIndex;

// Where the node stands in catching up with the chain.
enum class SynchronizationState : int {
    // Blocks are re-indexed at start-up.
    INIT_REINDEX = 0,
    // The initial block download.
    INIT_DOWNLOAD = 1,
    POST_INIT = 2,
};

// Flags of the message style word.
enum MessageStyle : uint32_t {
    IconWarning = 0x1,
    IconError = 0x2,
    ButtonOk = 0x400,
    ButtonYes = 0x4000,
    ButtonNo = 0x10000,
    ButtonAbort = 0x40000,
    ButtonRetry = 0x80000,
    ButtonIgnore = 0x100000,
    ButtonClose = 0x200000,
    ButtonCancel = 0x400000,
    ButtonDiscard = 0x800000,
    ButtonHelp = 0x1000000,
    ButtonApply = 0x2000000,
    ButtonReset = 0x4000000,
    ButtonMask = 0x7FD4400,
    Modal = 0x10000000,
    // The text must not be written to the log.
    Secure = 0x40000000,

    StyleInformation = 0,
    StyleWarning = IconWarning | ButtonOk | Modal,
    StyleError = IconError | ButtonOk | Modal,
};

class NodeUiSignals {
public:
    using MessageBoxFn = std::function<bool(const bilingual_str& message,
                                            const std::string& caption, unsigned int style)>;
    using QuestionFn =
        std::function<bool(const bilingual_str& message, const std::string& non_interactive_message,
                           const std::string& caption, unsigned int style)>;
    using InitMessageFn = std::function<void(const std::string& message)>;
    // No arguments: listeners read the warnings text again themselves.
    using AlertChangedFn = std::function<void()>;
    // title: already translated, empty when the task ends; percent 0..100;
    // resume_possible: the task may stop now and go on at the next start.
    using ShowProgressFn =
        std::function<void(const std::string& title, int percent, bool resume_possible)>;
    // The new tip of the active chain, or the new best header.
    using TipFn = std::function<void(SynchronizationState state, const CBlockIndex* tip)>;
    // The number of peer connections changed.
    using ConnectionCountFn = std::function<void(int count)>;
    // The peer-to-peer network was switched on or off.
    using NetworkActiveFn = std::function<void(bool active)>;

    // `fn` must not be empty. Returns: the only means of removing it again.
    boost::signals2::connection ConnectMessageBox(MessageBoxFn fn);
    boost::signals2::connection ConnectQuestion(QuestionFn fn);
    boost::signals2::connection ConnectInitMessage(InitMessageFn fn);
    boost::signals2::connection ConnectAlertChanged(AlertChangedFn fn);
    boost::signals2::connection ConnectShowProgress(ShowProgressFn fn);
    boost::signals2::connection ConnectBlockTip(TipFn fn);
    boost::signals2::connection ConnectHeaderTip(TipFn fn);
    boost::signals2::connection ConnectConnectionCountChanged(ConnectionCountFn fn);
    boost::signals2::connection ConnectNetworkActiveChanged(NetworkActiveFn fn);

    bool EmitMessageBox(const bilingual_str& message, const std::string& caption,
                        unsigned int style);
    bool EmitQuestion(const bilingual_str& message, const std::string& non_interactive_message,
                      const std::string& caption, unsigned int style);
    void EmitInitMessage(const std::string& message);
    void EmitAlertChanged();
    void EmitShowProgress(const std::string& title, int percent, bool resume_possible);
    void EmitBlockTip(SynchronizationState state, const CBlockIndex* tip);
    void EmitHeaderTip(SynchronizationState state, const CBlockIndex* best_header);
    void EmitConnectionCountChanged(int count);
    void EmitNetworkActiveChanged(bool active);

    // A start-up failure with StyleError and no caption. Returns: false,
    // always, so a step can report and fail in one statement.
    static bool EmitInitError(const bilingual_str& message);
    // A start-up warning with StyleWarning and no caption.
    static void EmitInitWarning(const bilingual_str& message);
};

extern NodeUiSignals g_node_ui_signals;

#endif  // TARNVALE_NODE_UI_INTERFACE_H

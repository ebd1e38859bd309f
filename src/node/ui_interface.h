// The user-interface signal hub: how the node shows messages, asks its one
// question, reports start-up and long-task progress, and announces
// connection counts, the network switch, changed warnings, new tips, new
// best headers and a changed ban list, without knowing who listens (the
// console front end, the window, a few listeners of the node itself).
//
// Listeners run synchronously on the emitting thread, in connection order;
// an answer-returning signal reports the last listener's answer (false
// when no listener answered). A listener stays connected until its
// connection is disconnected; dropping the handle does not disconnect it.
// The hub keeps no history: a listener connected after an emission does
// not see it.
//
// Errors: connecting an empty function throws std::invalid_argument and
// connects nothing. A listener that throws is logged ("<signal> listener
// failed: <what>") and skipped: the emission goes on with the next
// listener, and the emitter, which may hold the main lock, never sees the
// exception. A listener that threw gives no answer.
//
// Thread safety: connecting, disconnecting and emitting are safe from any
// thread at any time between static initialisation and exit. No lock of
// the hub is held while a listener runs; an emission works on the
// listeners connected when it began.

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

// Flags of the message style word. The button values are those of the
// window toolkit's standard buttons, so a window hands the word masked with
// ButtonMask to its message box unchanged.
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
    // The message waits for the user; a window blocks the emitting thread.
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
    // message: for a window, ending in the question; non_interactive_message:
    // what to print where nobody can answer. true means the user accepted.
    using QuestionFn =
        std::function<bool(const bilingual_str& message, const std::string& non_interactive_message,
                           const std::string& caption, unsigned int style)>;
    // A one-line progress text of start-up, already translated.
    using InitMessageFn = std::function<void(const std::string& message)>;
    // The new total number of peer connections.
    using ConnectionCountChangedFn = std::function<void(int new_count)>;
    // The new state of the peer-to-peer activity switch.
    using NetworkActiveChangedFn = std::function<void(bool network_active)>;
    // No arguments: listeners read the warnings or the ban list again.
    using NotifyFn = std::function<void()>;
    // title: already translated, empty when the task ends; percent 0..100;
    // resume_possible: the task may stop now and go on at the next start.
    using ShowProgressFn =
        std::function<void(const std::string& title, int percent, bool resume_possible)>;
    // The new tip of the active chain, or the new best header. The hub
    // neither reads nor keeps the entry.
    using TipFn = std::function<void(SynchronizationState state, const CBlockIndex* tip)>;

    // Returns: the only means of removing the listener again.
    // Throws: std::invalid_argument for an empty `fn`.
    boost::signals2::connection ConnectMessageBox(MessageBoxFn fn);
    boost::signals2::connection ConnectQuestion(QuestionFn fn);
    boost::signals2::connection ConnectInitMessage(InitMessageFn fn);
    boost::signals2::connection ConnectConnectionCountChanged(ConnectionCountChangedFn fn);
    boost::signals2::connection ConnectNetworkActiveChanged(NetworkActiveChangedFn fn);
    boost::signals2::connection ConnectAlertChanged(NotifyFn fn);
    boost::signals2::connection ConnectShowProgress(ShowProgressFn fn);
    boost::signals2::connection ConnectBlockTip(TipFn fn);
    boost::signals2::connection ConnectHeaderTip(TipFn fn);
    boost::signals2::connection ConnectBannedListChanged(NotifyFn fn);

    // Returns: the last answering listener's answer; false when none did.
    bool EmitMessageBox(const bilingual_str& message, const std::string& caption,
                        unsigned int style);
    bool EmitQuestion(const bilingual_str& message, const std::string& non_interactive_message,
                      const std::string& caption, unsigned int style);
    void EmitInitMessage(const std::string& message);
    void EmitConnectionCountChanged(int new_count);
    void EmitNetworkActiveChanged(bool network_active);
    void EmitAlertChanged();
    void EmitShowProgress(const std::string& title, int percent, bool resume_possible);
    void EmitBlockTip(SynchronizationState state, const CBlockIndex* tip);
    void EmitHeaderTip(SynchronizationState state, const CBlockIndex* best_header);
    void EmitBannedListChanged();

    // A start-up failure with StyleError and no caption. Returns: false,
    // always, so a step can report and fail in one statement.
    static bool EmitInitError(const bilingual_str& message);
    // A start-up warning with StyleWarning and no caption.
    static void EmitInitWarning(const bilingual_str& message);
};

extern NodeUiSignals g_node_ui_signals;

#endif  // TARNVALE_NODE_UI_INTERFACE_H

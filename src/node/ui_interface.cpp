/*
 * Delivers user-interface events to the listeners connected for them. The public hub object holds
 * no signals: its methods forward to one set of signals private to this unit, so the header needs
 * only the Boost connection type. An emission runs through a combiner that calls the listeners one
 * after another, logs those that throw and keeps the last answer. That answer is an optional,
 * which the emitters that return one turn into false when it is empty. Signals without an answer
 * use a specialisation of the same combiner.
 */
#include <logging.h>
#include <node/ui_interface.h>

#include <boost/signals2/signal.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

// It has no data members, so being defined before the signal set it forwards to does no harm.
NodeUiSignals g_node_ui_signals;

namespace {

// Calls every listener in turn; one that throws is logged and skipped, so
// the rest still hear the emission and the emitter never sees the
// exception. The answer is the last one given.
template <typename Answer>
class SurvivorsLastAnswer {
public:
    using result_type = std::optional<Answer>;
    explicit SurvivorsLastAnswer(const char* name) : m_name(name) {}

    template <typename It>
    result_type operator()(It first, It last) const {
        // Stays empty when no listener is connected or all of them threw, which keeps that case
        // apart from a listener that answered false.
        result_type answer;
        for (; first != last; ++first) {
            try {
                // Dereferencing the iterator is what calls the listener, so it must stay inside
                // the try. A throw skips the assignment and the earlier answer survives: true,
                // then false, then an exception gives false.
                answer = *first;
            } catch (const std::exception& e) {
                LogPrintf("%s listener failed: %s\n", m_name, e.what());
            } catch (...) {
                LogPrintf("%s listener failed: unknown exception\n", m_name);
            }
        }
        return answer;
    }

private:
    // Not owned. The signals below pass string literals, which live as long as the program; the
    // characters of a temporary string would not.
    const char* m_name;
};

// std::optional<void> is not a valid type, so signals without an answer need this version, which
// returns nothing.
template <>
class SurvivorsLastAnswer<void> {
public:
    using result_type = void;
    explicit SurvivorsLastAnswer(const char* name) : m_name(name) {}

    template <typename It>
    void operator()(It first, It last) const {
        for (; first != last; ++first) {
            // The bare dereference in this block runs the listener. It looks like a statement
            // without effect, but removing it would silence these signals.
            try {
                *first;
            } catch (const std::exception& e) {
                LogPrintf("%s listener failed: %s\n", m_name, e.what());
            } catch (...) {
                LogPrintf("%s listener failed: unknown exception\n", m_name);
            }
        }
    }

private:
    const char* m_name;
};

// Left without a definition, so that only a function signature, matched by the specialisation
// below, can be used as the argument.
template <typename Signature>
class UiSignal;

template <typename R, typename... Args>
class UiSignal<R(Args...)> : public boost::signals2::signal<R(Args...), SurvivorsLastAnswer<R>> {
public:
    // The name goes to the combiner for its log lines and is also kept here for the message about
    // an empty listener, because the combiner's own copy is private.
    explicit UiSignal(const char* name)
        : boost::signals2::signal<R(Args...), SurvivorsLastAnswer<R>>(SurvivorsLastAnswer<R>(name)),
          m_name(name) {}

    // An empty function given to the question signal, for example, throws with the text "empty
    // question listener" and nothing is connected.
    boost::signals2::connection Connect(std::function<R(Args...)> fn) {
        // Refused here, where the caller's mistake is, rather than at the
        // first emission on some other thread.
        if (!fn) throw std::invalid_argument(std::string("empty ") + m_name + " listener");
        // The base class depends on the template parameters, so connect is found only when
        // qualified with this.
        return this->connect(std::move(fn));
    }

private:
    const char* m_name;
};

// Built before main() by this unit's static initialisation; destroyed at
// exit in reverse order.
struct UiSignalSet {
    UiSignal<bool(const bilingual_str&, const std::string&, unsigned int)> m_message_box{
        "message box"};
    UiSignal<bool(const bilingual_str&, const std::string&, const std::string&, unsigned int)>
        m_question{"question"};
    UiSignal<void(const std::string&)> m_init_message{"init message"};
    UiSignal<void(int)> m_connection_count_changed{"connection count"};
    UiSignal<void(bool)> m_network_active_changed{"network active"};
    UiSignal<void()> m_alert_changed{"alert changed"};
    UiSignal<void(const std::string&, int, bool)> m_show_progress{"show progress"};
    // Block tips and header tips share a signature but are separate signals, so a listener for one
    // is not called for the other.
    UiSignal<void(SynchronizationState, const CBlockIndex*)> m_block_tip{"block tip"};
    UiSignal<void(SynchronizationState, const CBlockIndex*)> m_header_tip{"header tip"};
    UiSignal<void()> m_banned_list_changed{"banned list changed"};
};

// Other units can reach this set only through NodeUiSignals. Their static initialisers must not
// connect or emit, since they could run before it is built.
UiSignalSet g_ui_signal_set;

}  // namespace

// The Connect wrappers only move the function along; the check for an empty one sits in
// UiSignal::Connect and covers them all.
boost::signals2::connection NodeUiSignals::ConnectMessageBox(MessageBoxFn fn) {
    return g_ui_signal_set.m_message_box.Connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectQuestion(QuestionFn fn) {
    return g_ui_signal_set.m_question.Connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectInitMessage(InitMessageFn fn) {
    return g_ui_signal_set.m_init_message.Connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectConnectionCountChanged(
    ConnectionCountChangedFn fn) {
    return g_ui_signal_set.m_connection_count_changed.Connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectNetworkActiveChanged(NetworkActiveChangedFn fn) {
    return g_ui_signal_set.m_network_active_changed.Connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectAlertChanged(NotifyFn fn) {
    return g_ui_signal_set.m_alert_changed.Connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectShowProgress(ShowProgressFn fn) {
    return g_ui_signal_set.m_show_progress.Connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectBlockTip(TipFn fn) {
    return g_ui_signal_set.m_block_tip.Connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectHeaderTip(TipFn fn) {
    return g_ui_signal_set.m_header_tip.Connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectBannedListChanged(NotifyFn fn) {
    return g_ui_signal_set.m_banned_list_changed.Connect(std::move(fn));
}

bool NodeUiSignals::EmitMessageBox(const bilingual_str& message, const std::string& caption,
                                   unsigned int style) {
    return g_ui_signal_set.m_message_box(message, caption, style).value_or(false);
}

bool NodeUiSignals::EmitQuestion(const bilingual_str& message,
                                 const std::string& non_interactive_message,
                                 const std::string& caption, unsigned int style) {
    // A question that got no answer counts as declined, so callers need no separate case for a
    // process without listeners.
    return g_ui_signal_set.m_question(message, non_interactive_message, caption, style)
        .value_or(false);
}

void NodeUiSignals::EmitInitMessage(const std::string& message) {
    g_ui_signal_set.m_init_message(message);
}

void NodeUiSignals::EmitConnectionCountChanged(int new_count) {
    g_ui_signal_set.m_connection_count_changed(new_count);
}

void NodeUiSignals::EmitNetworkActiveChanged(bool network_active) {
    g_ui_signal_set.m_network_active_changed(network_active);
}

void NodeUiSignals::EmitAlertChanged() { g_ui_signal_set.m_alert_changed(); }

void NodeUiSignals::EmitShowProgress(const std::string& title, int percent, bool resume_possible) {
    g_ui_signal_set.m_show_progress(title, percent, resume_possible);
}

// The pointer is passed on without being dereferenced; CBlockIndex is only forward-declared in the
// header, and a null would reach the listeners unchanged.
void NodeUiSignals::EmitBlockTip(SynchronizationState state, const CBlockIndex* tip) {
    g_ui_signal_set.m_block_tip(state, tip);
}

void NodeUiSignals::EmitHeaderTip(SynchronizationState state, const CBlockIndex* best_header) {
    g_ui_signal_set.m_header_tip(state, best_header);
}

void NodeUiSignals::EmitBannedListChanged() { g_ui_signal_set.m_banned_list_changed(); }

bool NodeUiSignals::EmitInitError(const bilingual_str& message) {
    // The listeners' answer is dropped, so the result is false even if one of them returned true.
    // Being static, the method has no hub object of its own and emits through the global one.
    g_node_ui_signals.EmitMessageBox(message, "", StyleError);
    return false;
}

void NodeUiSignals::EmitInitWarning(const bilingual_str& message) {
    g_node_ui_signals.EmitMessageBox(message, "", StyleWarning);
}

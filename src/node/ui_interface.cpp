#include <node/ui_interface.h>

#include <boost/signals2/optional_last_value.hpp>
#include <boost/signals2/signal.hpp>

NodeUiSignals g_node_ui_signals;

namespace {

struct UiSignalSet {
    boost::signals2::signal<bool(const bilingual_str&, const std::string&, unsigned int),
                            boost::signals2::optional_last_value<bool>>
        m_message_box;
    boost::signals2::signal<bool(const bilingual_str&, const std::string&, const std::string&,
                                 unsigned int),
                            boost::signals2::optional_last_value<bool>>
        m_question;
    boost::signals2::signal<void(const std::string&), boost::signals2::optional_last_value<void>>
        m_init_message;
    boost::signals2::signal<void(), boost::signals2::optional_last_value<void>> m_alert_changed;
    boost::signals2::signal<void(const std::string&, int, bool),
                            boost::signals2::optional_last_value<void>>
        m_show_progress;
    boost::signals2::signal<void(SynchronizationState, const CBlockIndex*),
                            boost::signals2::optional_last_value<void>>
        m_block_tip;
    boost::signals2::signal<void(SynchronizationState, const CBlockIndex*),
                            boost::signals2::optional_last_value<void>>
        m_header_tip;
    boost::signals2::signal<void(int), boost::signals2::optional_last_value<void>>
        m_connection_count_changed;
    boost::signals2::signal<void(bool), boost::signals2::optional_last_value<void>>
        m_network_active_changed;
};

UiSignalSet g_ui_signal_set;

}  // namespace

boost::signals2::connection NodeUiSignals::ConnectMessageBox(MessageBoxFn fn) {
    return g_ui_signal_set.m_message_box.connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectQuestion(QuestionFn fn) {
    return g_ui_signal_set.m_question.connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectInitMessage(InitMessageFn fn) {
    return g_ui_signal_set.m_init_message.connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectAlertChanged(AlertChangedFn fn) {
    return g_ui_signal_set.m_alert_changed.connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectShowProgress(ShowProgressFn fn) {
    return g_ui_signal_set.m_show_progress.connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectBlockTip(TipFn fn) {
    return g_ui_signal_set.m_block_tip.connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectHeaderTip(TipFn fn) {
    return g_ui_signal_set.m_header_tip.connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectConnectionCountChanged(ConnectionCountFn fn) {
    return g_ui_signal_set.m_connection_count_changed.connect(std::move(fn));
}

boost::signals2::connection NodeUiSignals::ConnectNetworkActiveChanged(NetworkActiveFn fn) {
    return g_ui_signal_set.m_network_active_changed.connect(std::move(fn));
}

bool NodeUiSignals::EmitMessageBox(const bilingual_str& message, const std::string& caption,
                                   unsigned int style) {
    return g_ui_signal_set.m_message_box(message, caption, style).value_or(false);
}

bool NodeUiSignals::EmitQuestion(const bilingual_str& message,
                                 const std::string& non_interactive_message,
                                 const std::string& caption, unsigned int style) {
    return g_ui_signal_set.m_question(message, non_interactive_message, caption, style)
        .value_or(false);
}

void NodeUiSignals::EmitInitMessage(const std::string& message) {
    g_ui_signal_set.m_init_message(message);
}

void NodeUiSignals::EmitAlertChanged() { g_ui_signal_set.m_alert_changed(); }

void NodeUiSignals::EmitShowProgress(const std::string& title, int percent, bool resume_possible) {
    g_ui_signal_set.m_show_progress(title, percent, resume_possible);
}

void NodeUiSignals::EmitBlockTip(SynchronizationState state, const CBlockIndex* tip) {
    g_ui_signal_set.m_block_tip(state, tip);
}

void NodeUiSignals::EmitHeaderTip(SynchronizationState state, const CBlockIndex* best_header) {
    g_ui_signal_set.m_header_tip(state, best_header);
}

bool NodeUiSignals::EmitInitError(const bilingual_str& message) {
    g_node_ui_signals.EmitMessageBox(message, "", StyleError);
    return false;
}

void NodeUiSignals::EmitInitWarning(const bilingual_str& message) {
    g_node_ui_signals.EmitMessageBox(message, "", StyleWarning);
}

void NodeUiSignals::EmitConnectionCountChanged(int count) {
    g_ui_signal_set.m_connection_count_changed(count);
}

void NodeUiSignals::EmitNetworkActiveChanged(bool active) {
    g_ui_signal_set.m_network_active_changed(active);
}

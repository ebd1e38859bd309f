/*
 * Prints user-interface messages to standard error and the log, or to the log alone. Three stored
 * connections record which set of handlers is active; switching sets disconnects the stored ones
 * first and then stores the new ones. The scoped object holds separate connections, which those
 * switches leave alone.
 */
#include <logging.h>
#include <node/ui_console.h>
#include <node/ui_interface.h>
#include <tinyformat.h>

#include <cstdio>

boost::signals2::connection g_console_message_box_conn;
boost::signals2::connection g_console_question_conn;
boost::signals2::connection g_console_init_message_conn;

bool ConsoleMessageBox(const bilingual_str& message, const std::string& caption,
                       unsigned int style) {
    const bool secure = style & Secure;
    // Secure is cleared so the switch can compare whole styles: StyleError with Secure is
    // 0x50000402 and becomes 0x10000402, which matches StyleError. Another additional bit, such as
    // a second button, leads to the caption prefix.
    style &= ~static_cast<unsigned int>(Secure);
    std::string prefix;
    switch (style) {
        case StyleError:
            prefix = "Error: ";
            break;
        case StyleWarning:
            prefix = "Warning: ";
            break;
        case StyleInformation:
            prefix = "Information: ";
            break;
        default:
            prefix = caption + ": ";
            break;
    }
    // Secure keeps the text out of the log only; it is still printed to standard error below.
    if (!secure) LogPrintf("%s%s\n", prefix, message.m_original);
    const std::string line = StringFormat("%s%s\n", prefix, message.m_original);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    return false;
}

bool ConsoleQuestion(const bilingual_str& /*message*/, const std::string& non_interactive_message,
                     const std::string& caption, unsigned int style) {
    // Both language fields get the same text, so the non-interactive wording appears whichever one
    // is read.
    return ConsoleMessageBox(bilingual_str{non_interactive_message, non_interactive_message},
                             caption, style);
}

void ConsoleInitMessage(const std::string& message) { LogPrintf("init message: %s\n", message); }

bool LogOnlyMessageBox(const bilingual_str& message, const std::string& caption,
                       unsigned int style) {
    if (!(style & Secure)) LogPrintf("%s: %s\n", caption, message.m_original);
    return false;
}

bool LogOnlyQuestion(const bilingual_str& /*message*/, const std::string& non_interactive_message,
                     const std::string& caption, unsigned int style) {
    if (!(style & Secure)) LogPrintf("%s: %s\n", caption, non_interactive_message);
    return false;
}

// The console version can be reused because it writes to the log alone.
void LogOnlyInitMessage(const std::string& message) { ConsoleInitMessage(message); }

void ConnectConsoleHandlers() {
    // Assigning over a stored connection does not disconnect it. Calling this twice without
    // DisconnectStored would leave the first handlers connected with no handle, and messages would
    // print twice.
    g_console_message_box_conn = g_node_ui_signals.ConnectMessageBox(ConsoleMessageBox);
    g_console_question_conn = g_node_ui_signals.ConnectQuestion(ConsoleQuestion);
    g_console_init_message_conn = g_node_ui_signals.ConnectInitMessage(ConsoleInitMessage);
}

namespace {
void DisconnectStored() {
    // Disconnecting an empty or already disconnected connection does nothing, so this may run
    // before anything was connected.
    g_console_message_box_conn.disconnect();
    g_console_question_conn.disconnect();
    g_console_init_message_conn.disconnect();
}
}  // namespace

void RedirectConsoleToLog() {
    DisconnectStored();
    g_console_message_box_conn = g_node_ui_signals.ConnectMessageBox(LogOnlyMessageBox);
    g_console_question_conn = g_node_ui_signals.ConnectQuestion(LogOnlyQuestion);
    g_console_init_message_conn = g_node_ui_signals.ConnectInitMessage(LogOnlyInitMessage);
}

void ReconnectConsoleHandlers() {
    DisconnectStored();
    ConnectConsoleHandlers();
}

// If a later connect throws, the scoped connections already built remove their handlers again.
ScopedConsoleHandlers::ScopedConsoleHandlers()
    : message_box(g_node_ui_signals.ConnectMessageBox(ConsoleMessageBox)),
      question(g_node_ui_signals.ConnectQuestion(ConsoleQuestion)),
      init_message(g_node_ui_signals.ConnectInitMessage(ConsoleInitMessage)) {}

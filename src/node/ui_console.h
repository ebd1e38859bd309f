// The console front end of the user-interface signals: message boxes and
// questions go to standard error and the debug log, progress texts to the
// log. For a process without a window it is the only user interface.
//
// Every handler answers false: without a window no question is accepted.
// The handlers take no lock of their own (the logger serialises log lines;
// standard-error lines of two threads may interleave). The connect,
// redirect and reconnect operations must be called from one thread at a
// time.

#ifndef TARNVALE_NODE_UI_CONSOLE_H
#define TARNVALE_NODE_UI_CONSOLE_H

#include <util/translation.h>

#include <boost/signals2/connection.hpp>
#include <string>

// The connections made by the operations below; empty until then.
extern boost::signals2::connection g_console_message_box_conn;
extern boost::signals2::connection g_console_question_conn;
extern boost::signals2::connection g_console_init_message_conn;

// "Error: ", "Warning: ", "Information: " or "<caption>: ", then the
// English text, to standard error and (unless Secure) the log.
bool ConsoleMessageBox(const bilingual_str& message, const std::string& caption,
                       unsigned int style);
// ConsoleMessageBox of the non-interactive text.
bool ConsoleQuestion(const bilingual_str& message, const std::string& non_interactive_message,
                     const std::string& caption, unsigned int style);
// "init message: <text>" to the log.
void ConsoleInitMessage(const std::string& message);

// "<caption>: <text>" to the log only (nothing unless the style lacks
// Secure); for processes whose standard error is not for the user.
bool LogOnlyMessageBox(const bilingual_str& message, const std::string& caption,
                       unsigned int style);
bool LogOnlyQuestion(const bilingual_str& message, const std::string& non_interactive_message,
                     const std::string& caption, unsigned int style);
void LogOnlyInitMessage(const std::string& message);

// Connects the three console handlers to g_node_ui_signals, storing the
// connections (overwriting, not disconnecting, what was stored).
void ConnectConsoleHandlers();
// The three console handlers connected to g_node_ui_signals for the life of
// the object, as a program's main keeps them; they go in reverse order of
// connection. Independent of the stored connections above.
struct ScopedConsoleHandlers {
    ScopedConsoleHandlers();
    boost::signals2::scoped_connection message_box;
    boost::signals2::scoped_connection question;
    boost::signals2::scoped_connection init_message;
};
// Disconnects the stored handlers and connects the log-only ones instead.
void RedirectConsoleToLog();
// Disconnects the stored handlers and connects the console ones again.
void ReconnectConsoleHandlers();

#endif  // TARNVALE_NODE_UI_CONSOLE_H

// Helpers of the GUI tests: an active window, another network for the
// length of a test, the answer to the next modal dialog, and one address
// text of every form of a network.
#ifndef TARNVALE_TEST_QT_QT_TEST_SUPPORT_H
#define TARNVALE_TEST_QT_QT_TEST_SUPPORT_H

#include <QDate>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

class QWidget;

// Test failures show texts as text.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QDate& date, std::ostream* os) {
    *os << date.toString(Qt::ISODate).toStdString();
}

// Shows the window and makes it the active one, as a click on it would, so
// that keyboard input and window shortcuts reach it; on every platform
// plugin, also without a window manager. Returns whether it became active.
[[nodiscard]] bool ActivateWindow(QWidget& window);

// Selects a network (parameters and "-chain") until it goes; main again then.
class ScopedNetwork {
public:
    explicit ScopedNetwork(const std::string& network);
    ~ScopedNetwork();
    ScopedNetwork(const ScopedNetwork&) = delete;
    ScopedNetwork& operator=(const ScopedNetwork&) = delete;
};

// Runs `answer` with the next modal widget once the event loop shows one
// (the dialog that the code under test is about to exec). If none shows up
// within five seconds, the test fails and the modal widget that shows up
// later is left alone.
class ModalAnswer {
public:
    explicit ModalAnswer(std::function<void(QWidget*)> answer);
    ~ModalAnswer();
    ModalAnswer(const ModalAnswer&) = delete;
    ModalAnswer& operator=(const ModalAnswer&) = delete;

    // Whether the answer ran.
    bool Answered() const;

private:
    struct State;
    State* m_state;
};

// The option registry with `command_line` as its command line and the data
// directory in a scratch folder, for a test that makes an options model
// (which forces node options); the node options start with no forced value
// and every forced value is taken back when it goes, so that later tests
// see a clean registry.
class ScopedOptions {
public:
    explicit ScopedOptions(std::vector<std::string> command_line = {});
    ~ScopedOptions();
    ScopedOptions(const ScopedOptions&) = delete;
    ScopedOptions& operator=(const ScopedOptions&) = delete;
    QString DataDir() const;

private:
    std::unique_ptr<QTemporaryDir> m_datadir;
};

// One valid address text of each form of the selected network: key hash,
// script hash, witness key hash, witness script hash, witness version 1,
// extension-block stealth address.
QStringList AddressTextsOfEveryForm();

// A file size limit of `bytes` for the whole process until it goes, with
// SIGXFSZ ignored: a write past it fails (EFBIG), also for an owner or root,
// whose rights no folder mode stops. Nothing else may write meanwhile, the
// test's own report included.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(unsigned long bytes);
    ~ScopedFileSizeLimit();
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    unsigned long m_was_cur;
    unsigned long m_was_max;
};

#endif  // TARNVALE_TEST_QT_QT_TEST_SUPPORT_H

/*
 * Changes process-wide state for the length of a GUI test, mostly through objects whose
 * constructor sets something and whose destructor takes it back. ScopedNetwork and ScopedOptions
 * go back to fixed values, not to what was there before, so objects of one of these classes must
 * not be nested. ModalAnswer works from a timer in the Qt event loop instead, so it has to exist
 * before the call that opens a dialog and blocks.
 */
#include <chainparams.h>
#include <gtest/gtest.h>
#include <key_io.h>
#include <mw/models/crypto/PublicKey.h>
#include <mw/models/wallet/StealthAddress.h>
#include <qt/qt_test_support.h>
#include <script/standard.h>
#include <sys/resource.h>
#include <uint256.h>
#include <util/datadir.h>
#include <util/system.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <csignal>
#include <sys/resource.h>
#include <vector>

bool ActivateWindow(QWidget& window) {
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return false;
    window.activateWindow();
    return QTest::qWaitForWindowActive(&window);
}

ScopedNetwork::ScopedNetwork(const std::string& network) {
    gArgs.ForceOption("-chain", network);
    SelectNetwork(network);
}

ScopedNetwork::~ScopedNetwork() {
    gArgs.ClearForcedOption("-chain");
    SelectNetwork("main");
}

struct ModalAnswer::State {
    std::function<void(QWidget*)> answer;
    QTimer timer;
    QElapsedTimer waited;
    bool answered{false};
};

ModalAnswer::ModalAnswer(std::function<void(QWidget*)> answer) : m_state(new State) {
    m_state->answer = std::move(answer);
    m_state->waited.start();
    m_state->timer.setInterval(10);
    // The slot captures this pointer and not the ModalAnswer. The timer is a member of State, so
    // deleting State ends the connection together with the data the slot uses.
    State* state = m_state;
    QObject::connect(&state->timer, &QTimer::timeout, [state] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            // Stopped before the answer runs: an answer that spins the event loop would otherwise
            // let the timer fire again and answer twice.
            state->timer.stop();
            state->answered = true;
            state->answer(modal);
        } else if (state->waited.elapsed() > 5000) {
            state->timer.stop();
            ADD_FAILURE() << "no modal dialog showed up";
        }
    });
    m_state->timer.start();
}

ModalAnswer::~ModalAnswer() { delete m_state; }

bool ModalAnswer::Answered() const { return m_state->answered; }

QStringList AddressTextsOfEveryForm() {
    uint160 hash160;
    uint256 hash256;
    for (size_t i = 0; i < hash160.size(); ++i)
        hash160.begin()[i] = static_cast<unsigned char>(i + 1);
    // The last byte is 31 * 7 + 3 = 220, so no value wraps.
    for (size_t i = 0; i < hash256.size(); ++i)
        hash256.begin()[i] = static_cast<unsigned char>(i * 7 + 3);
    std::vector<unsigned char> scan(33, 0x11);
    std::vector<unsigned char> spend(33, 0x22);
    // A compressed public key starts with 0x02 or 0x03, followed by 32 bytes; the fill bytes 0x11
    // and 0x22 would be no valid start.
    scan[0] = 0x02;
    spend[0] = 0x03;
    const CTxDestination destinations[] = {
        PKHash(hash160),
        ScriptHash(hash160),
        WitnessV0KeyHash(hash160),
        WitnessV0ScriptHash(hash256),
        WitnessUnknown(1, std::span<const unsigned char>(hash256.begin(), hash256.size())),
        StealthAddress(PublicKey(scan), PublicKey(spend)),
    };
    QStringList texts;
    for (const CTxDestination& destination : destinations) {
        texts.append(QString::fromStdString(DestinationToAddressText(destination)));
    }
    return texts;
}

ScopedFileSizeLimit::ScopedFileSizeLimit(unsigned long bytes) {
    rlimit was{};
    getrlimit(RLIMIT_FSIZE, &was);
    m_was_cur = was.rlim_cur;
    m_was_max = was.rlim_max;
    rlimit small = was;
    // Only the soft limit goes down. The hard limit stays as it was, since a process without
    // privileges could not raise it again in the destructor.
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
    std::signal(SIGXFSZ, SIG_IGN);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
    const rlimit was{m_was_cur, m_was_max};
    setrlimit(RLIMIT_FSIZE, &was);
    std::signal(SIGXFSZ, SIG_DFL);
}

namespace {

// The node options an options model forces.
const std::vector<std::string> NODE_OPTIONS = {
    "-dbcache", "-par",   "-prune",  "-spendzeroconfchange", "-upnp", "-listen", "-proxy", "-onion",
    "-lang",    "-debug", "-datadir"};

}  // namespace

ScopedOptions::ScopedOptions(std::vector<std::string> command_line)
    : m_datadir(std::make_unique<QTemporaryDir>()) {
    // The model must see only this command line, whatever was forced before.
    for (const std::string& name : NODE_OPTIONS) gArgs.ClearForcedOption(name);
    std::vector<std::string> unknown;
    for (const std::string& name : NODE_OPTIONS) {
        if (!gArgs.GetOptionFlags(name)) unknown.push_back(name);
    }
    if (!unknown.empty()) gArgs.RegisterHiddenOptions(unknown);
    command_line.insert(command_line.begin(), "test_qt");
    // Holds pointers into the strings of command_line, so that vector must not change from here
    // until the parse is done.
    std::vector<const char*> argv;
    for (const std::string& arg : command_line) argv.push_back(arg.c_str());
    std::string error;
    EXPECT_TRUE(gArgs.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    gArgs.ForceOption("-datadir", m_datadir->path().toStdString());
    // Dropped only after the new folder is forced, so that a path worked out earlier is not kept
    // for this test.
    ClearDataDirectoryCache();
}

ScopedOptions::~ScopedOptions() {
    for (const std::string& name : NODE_OPTIONS) gArgs.ClearForcedOption(name);
    const char* argv[] = {"test_qt"};
    std::string error;
    EXPECT_TRUE(gArgs.ParseCommandLine(1, argv, error));
    ClearDataDirectoryCache();
}

QString ScopedOptions::DataDir() const { return m_datadir->path(); }

// The payment server over real local sockets in a scratch data directory on
// regtest: a hand-over received once and only after uiReady, hostile clients
// dropped without holding up the GUI thread, the socket closed to other
// users, a live instance's socket kept and a stale one replaced, strings
// forgotten once handed over; the messages of URI handling; the open-URI
// dialog.
#include <gtest/gtest.h>
#include <key_io.h>
#include <qt/gui_shot.h>
#include <qt/openuridialog.h>
#include <qt/paymentserver.h>
#include <qt/qt_test_support.h>
#include <qt/qvalidatedlineedit.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <util/datadir.h>
#include <util/system.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <string>

#include "ui_openuridialog.h"

namespace {

// Regtest with a scratch data directory (so a socket name of its own), and
// nothing remembered from an earlier test.
class ScratchInstance {
public:
    ScratchInstance() : m_network("regtest") {
        if (!gArgs.GetOptionFlags("-datadir")) gArgs.RegisterHiddenOptions({"-datadir"});
        gArgs.ForceOption("-datadir", m_dir.path().toStdString());
        ClearDataDirectoryCache();
        PaymentServer::clearSavedRequests();
    }
    ~ScratchInstance() {
        PaymentServer::clearSavedRequests();
        gArgs.ClearForcedOption("-datadir");
        ClearDataDirectoryCache();
    }
    // Where the local server's socket file lies.
    QString socketPath() const { return QDir::tempPath() + "/" + PaymentServer::ipcServerName(); }

private:
    QTemporaryDir m_dir;
    ScopedNetwork m_network;
};

QString ShopUri() {
    uint160 hash;
    std::fill(hash.begin(), hash.end(), 0x42);
    const std::string address = DestinationToAddressText(WitnessV0KeyHash(hash));
    return QString::fromStdString("tarnvale:" + address + "?amount=0.001&label=Shop");
}

void Collect(const QStringList& args) {
    std::vector<std::string> texts = {"tarnvale-qt"};
    for (const QString& arg : args) texts.push_back(arg.toStdString());
    std::vector<const char*> argv;
    for (const std::string& text : texts) argv.push_back(text.c_str());
    PaymentServer::collectCommandLineUris(int(argv.size()), argv.data());
}

// Runs the event loop until `done` or `timeout_ms`.
bool SpinUntil(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeout_ms) QTest::qWait(5);
    return done();
}

// Hands the shop link over as a second instance would, and waits until
// `arrived`.
bool HandOverShopUri(const std::function<bool()>& arrived) {
    Collect({ShopUri()});
    return PaymentServer::forwardToRunningInstance() && SpinUntil(arrived, 2000);
}

// A Unix socket bound at `path` (and listening with `backlog` unless it is
// negative); -1 on failure.
int BindUnixSocket(const QString& path, int backlog) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        (backlog >= 0 && ::listen(fd, backlog) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

long ResidentKib() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

}  // namespace

TEST(PaymentServer, HandOverArrivesOnceAfterUiReady) {
    ScratchInstance instance;
    PaymentServer server(nullptr, true);
    ASSERT_TRUE(server.isListening());
    QSignalSpy received(&server, &PaymentServer::receivedPaymentRequest);

    // The same URI twice on the command line is handed over once.
    Collect({"-regtest", ShopUri(), ShopUri(), "/some/file"});
    ASSERT_EQ(PaymentServer::savedRequests(), QStringList{ShopUri()});
    EXPECT_TRUE(PaymentServer::forwardToRunningInstance());
    // Handed over: the sender keeps nothing to handle itself.
    EXPECT_TRUE(PaymentServer::savedRequests().isEmpty());

    // Held back until the window is ready.
    EXPECT_TRUE(SpinUntil([] { return !PaymentServer::savedRequests().isEmpty(); }, 2000));
    QTest::qWait(50);
    EXPECT_EQ(received.count(), 0);
    server.uiReady();
    ASSERT_EQ(received.count(), 1);
    const auto recipient = received.at(0).at(0).value<SendCoinsRecipient>();
    EXPECT_EQ(recipient.amount, 100000);
    EXPECT_EQ(recipient.label, "Shop");

    // From now on each one is handled when it arrives.
    EXPECT_TRUE(HandOverShopUri([&] { return received.count() == 2; }));
}

TEST(PaymentServer, HostileClientsAreDroppedWithoutHoldingTheGuiThread) {
    ScratchInstance instance;
    PaymentServer server(nullptr, true);
    ASSERT_TRUE(server.isListening());
    const long rss_before = ResidentKib();

    // A probe that should fire every 10 ms; how late it ever was.
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 worst = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        worst = std::max(worst, now - last - 10);
        last = now;
    });
    probe.start(10);

    QLocalSocket short_client;
    short_client.connectToServer(PaymentServer::ipcServerName());
    ASSERT_TRUE(short_client.waitForConnected(1000));
    short_client.write(QByteArray("\x00\x00", 2));
    short_client.flush();

    QLocalSocket huge_client;
    huge_client.connectToServer(PaymentServer::ipcServerName());
    ASSERT_TRUE(huge_client.waitForConnected(1000));
    huge_client.write(QByteArray("\xFF\xFF\xFF\xF0", 4) + QByteArray(1024, 'x'));
    huge_client.flush();
    last = clock.elapsed();

    // The huge announcement goes at once, the short one at its deadline.
    EXPECT_TRUE(
        SpinUntil([&] { return huge_client.state() == QLocalSocket::UnconnectedState; }, 1000));
    QElapsedTimer waited;
    waited.start();
    EXPECT_TRUE(SpinUntil([&] { return short_client.state() == QLocalSocket::UnconnectedState; },
                          PaymentServer::kReceiveTimeoutMs + 1000));
    EXPECT_LE(clock.elapsed(), PaymentServer::kReceiveTimeoutMs + 1000);
    probe.stop();
    EXPECT_LT(worst, 100) << "the GUI thread was held " << worst << " ms";
    EXPECT_LT(ResidentKib() - rss_before, 16 * 1024);

    // The server still takes a well-formed string.
    QSignalSpy received(&server, &PaymentServer::receivedPaymentRequest);
    server.uiReady();
    EXPECT_TRUE(HandOverShopUri([&] { return received.count() == 1; }));
}

TEST(PaymentServer, SocketIsForItsUserOnly) {
    ScratchInstance instance;
    PaymentServer server(nullptr, true);
    ASSERT_TRUE(server.isListening());
    const QFileInfo socket(instance.socketPath());
    ASSERT_TRUE(socket.exists()) << instance.socketPath().toStdString();
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                            QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                            QFileDevice::WriteOther | QFileDevice::ExeOther;
    EXPECT_EQ(socket.permissions() & others, QFileDevice::Permissions());
}

TEST(PaymentServer, LiveInstanceKeepsItsSocketAndAStaleOneIsReplaced) {
    ScratchInstance instance;
    {
        PaymentServer first(nullptr, true);
        ASSERT_TRUE(first.isListening());
        QSignalSpy first_received(&first, &PaymentServer::receivedPaymentRequest);
        first.uiReady();

        // A second instance whose hand-over went wrong must not take the
        // socket of the one that runs; it says nothing of it (it stops at
        // the data directory's lock).
        bool boxed = false;
        QTimer dismiss;
        dismiss.setSingleShot(true);
        QObject::connect(&dismiss, &QTimer::timeout, [&] {
            if (QWidget* box = QApplication::activeModalWidget()) {
                boxed = true;
                box->close();
            }
        });
        dismiss.start(100);
        PaymentServer second(nullptr, true);
        QTest::qWait(150);
        EXPECT_FALSE(boxed);
        EXPECT_FALSE(second.isListening());

        EXPECT_TRUE(HandOverShopUri([&] { return first_received.count() == 1; }));
    }
    // A socket file that no process listens on any more.
    {
        const int fd = BindUnixSocket(instance.socketPath(), -1);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ASSERT_TRUE(QFileInfo::exists(instance.socketPath()));
    }
    PaymentServer restarted(nullptr, true);
    EXPECT_TRUE(restarted.isListening());
}

TEST(PaymentServer, ForwardForgetsEachStringOnceHandedOver) {
    ScratchInstance instance;
    // A listener that takes one connection into its queue and no more, and
    // never accepts: the first string goes, the second cannot.
    const int fd = BindUnixSocket(instance.socketPath(), 0);
    ASSERT_GE(fd, 0);

    Collect({ShopUri(), "tarnvale:second"});
    ASSERT_EQ(PaymentServer::savedRequests().size(), 2);
    const QStringList before = PaymentServer::savedRequests();
    EXPECT_FALSE(PaymentServer::forwardToRunningInstance());
    // Only the string that did not go is left for this instance.
    ASSERT_EQ(PaymentServer::savedRequests().size(), 1);
    EXPECT_EQ(PaymentServer::savedRequests().at(0), before.at(1));

    const int peer = ::accept(fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    QByteArray bytes(4096, '\0');
    const ssize_t got = ::read(peer, bytes.data(), size_t(bytes.size()));
    ASSERT_GT(got, 4);
    QDataStream in(bytes.left(int(got)));
    in.setVersion(QDataStream::Qt_4_0);
    QString sent;
    in >> sent;
    EXPECT_EQ(sent, before.at(0));
    ::close(peer);
    ::close(fd);
    QFile::remove(instance.socketPath());
}

TEST(PaymentServer, UriHandlingMessages) {
    ScratchInstance instance;
    PaymentServer server(nullptr, false);
    server.uiReady();
    QTemporaryDir dir;
    const QString file = dir.path() + "/request.bin";
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    }
    const QString bip70_start = "Cannot process payment request because BIP70 is not supported.";
    const struct {
        QString input;
        std::vector<std::pair<QString, unsigned int>> messages;  // title, style
        QString first_text_start;
        int payments;
    } cases[] = {
        {"tarnvale://x",
         {{"URI handling", 0x10000402}},
         "'tarnvale://' is not a valid URI. Use 'tarnvale:' instead.",
         0},
        {"tarnvale:x?amount=abc", {{"URI handling", 1}}, "URI cannot be parsed!", 0},
        {"tarnvale:notanaddress?r=https://merchant.example/pay",
         {{"URI handling", 1}, {"URI handling", 0x10000402}},
         bip70_start,
         0},
        {"tarnvale:notanaddress",
         {{"URI handling", 0x10000402}},
         "Invalid payment address notanaddress",
         0},
        {file, {{"Payment request file handling", 1}}, bip70_start, 0},
        {dir.path() + "/missing.bin", {}, QString(), 0},
        {ShopUri(), {}, QString(), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        QSignalSpy messages(&server, &PaymentServer::message);
        QSignalSpy payments(&server, &PaymentServer::receivedPaymentRequest);
        server.handleURIOrFile(c.input);
        ASSERT_EQ(size_t(messages.count()), c.messages.size());
        for (size_t i = 0; i < c.messages.size(); ++i) {
            EXPECT_EQ(messages.at(int(i)).at(0).toString(), c.messages[i].first);
            EXPECT_EQ(messages.at(int(i)).at(2).toUInt(), c.messages[i].second);
        }
        if (!c.messages.empty()) {
            EXPECT_TRUE(messages.at(0).at(1).toString().startsWith(c.first_text_start))
                << messages.at(0).at(1).toString().toStdString();
        }
        EXPECT_EQ(payments.count(), c.payments);
    }
}

TEST(OpenURIDialog, AcceptsOnlyWhatReadsAsAPaymentUri) {
    ScopedNetwork network("regtest");
    const struct {
        QString text;
        bool accepted;
    } cases[] = {
        {"tarnvale:notanaddress", true},
        {"tarnvale://x", true},
        {"other:x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        OpenURIDialog dialog(nullptr);
        EXPECT_EQ(dialog.windowTitle(), "Open tarnvale URI");
        EXPECT_EQ(dialog.form().uriEdit->placeholderText(), "tarnvale:");
        dialog.show();
        ASSERT_TRUE(ActivateWindow(dialog));
        QTest::keyClicks(dialog.form().uriEdit, c.text);
        QTest::mouseClick(dialog.form().buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
        EXPECT_EQ(dialog.result() == QDialog::Accepted, c.accepted);
        EXPECT_EQ(dialog.isVisible(), !c.accepted);
        if (!c.accepted) {
            EXPECT_FALSE(dialog.form().uriEdit->styleSheet().isEmpty());
            EXPECT_TRUE(GuiShot(dialog, "open_uri_invalid"));
        }
    }
    OpenURIDialog dialog(nullptr);
    dialog.show();
    ASSERT_TRUE(ActivateWindow(dialog));
    EXPECT_TRUE(GuiShot(dialog, "open_uri"));
    QTest::keyClick(&dialog, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(dialog.isVisible());
}

TEST(PaymentServer, FrameBounds) {
    const auto frame = [](quint32 length, int text_bytes) {
        QByteArray bytes;
        bytes.append(char(length >> 24)).append(char(length >> 16));
        bytes.append(char(length >> 8)).append(char(length));
        return bytes + QByteArray(text_bytes, '\0');
    };
    using Frame = PaymentServer::Frame;
    const quint32 max = PaymentServer::kMaxUriBytes;
    const struct {
        const char* name;
        QByteArray bytes;
        Frame answer;
        int text_size;
    } cases[] = {
        {"three bytes", QByteArray(3, '\0'), Frame::NeedMore, 0},
        {"empty string", frame(0, 0), Frame::Complete, 0},
        {"null string", frame(0xFFFFFFFFu, 0), Frame::Complete, 0},
        {"half a string", frame(4, 2), Frame::NeedMore, 0},
        {"largest string", frame(max, int(max)), Frame::Complete, int(max / 2)},
        {"largest string, not all there", frame(max, int(max) - 1), Frame::NeedMore, 0},
        {"one character more", frame(max + 2, 0), Frame::Refused, 0},
        {"four gigabytes", frame(0xFFFFFFF0u, 16), Frame::Refused, 0},
        {"odd byte count", frame(3, 3), Frame::Refused, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString text;
        EXPECT_EQ(PaymentServer::readFrame(c.bytes, text), c.answer);
        if (c.answer == Frame::Complete) {
            EXPECT_EQ(text.size(), c.text_size);
        }
    }
}

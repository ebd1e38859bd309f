// One tarnvale-qt per data directory and network: a second start with a
// payment link hands it to the running one and exits at once; the socket is
// its user's only; hostile local clients are dropped; SIGTERM stops the node
// behind the window in order.
#include <chainparams.h>
#include <gtest/gtest.h>
#include <key_io.h>
#include <qt_app/gui_process.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <algorithm>
#include <csignal>

using guiapp::GuiProcess;
using guiapp::ScratchHome;

namespace {

// A payment link to a regtest witness key-hash address.
QString ShopUri() {
    SelectNetwork("regtest");
    uint160 hash;
    std::fill(hash.begin(), hash.end(), 0x42);
    const std::string address = DestinationToAddressText(WitnessV0KeyHash(hash));
    SelectNetwork("main");
    return QString::fromStdString("tarnvale:" + address + "?amount=0.001&label=Shop");
}

}  // namespace

TEST(GuiSingleInstance, SecondStartHandsTheLinkOverAndExits) {
    ScratchHome home;
    const QString datadir = home.makeDir("data");
    const QStringList node_args = {"-regtest", "-datadir=" + datadir, "-listen=0"};
    GuiProcess first(home, node_args);
    ASSERT_FALSE(first.waitForLine("WINDOW ", 90000).isEmpty())
        << first.errorOutput().toStdString();
    const QString listening = first.waitForLine("LISTENING ", 5000);
    ASSERT_FALSE(listening.isEmpty());
    const QString socket_path = home.path() + "/tmp/" + listening.mid(10);

    const QFileInfo socket(socket_path);
    ASSERT_TRUE(socket.exists()) << socket_path.toStdString();
    EXPECT_EQ(socket.permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther |
                                      QFileDevice::ReadGroup | QFileDevice::WriteGroup),
              QFileDevice::Permissions());

    // A client that sends two bytes, and one that announces 4 GiB.
    QLocalSocket short_client;
    short_client.connectToServer(socket_path);
    ASSERT_TRUE(short_client.waitForConnected(1000));
    short_client.write(QByteArray("\x00\x00", 2));
    QLocalSocket huge_client;
    huge_client.connectToServer(socket_path);
    ASSERT_TRUE(huge_client.waitForConnected(1000));
    huge_client.write(QByteArray("\xFF\xFF\xFF\xF0", 4));
    EXPECT_TRUE(huge_client.waitForDisconnected(1000));
    EXPECT_TRUE(short_client.waitForDisconnected(3000));

    QElapsedTimer timer;
    timer.start();
    {
        GuiProcess second(home, node_args + QStringList{ShopUri()});
        EXPECT_EQ(second.waitForExit(2000), 0) << second.errorOutput().toStdString();
        EXPECT_LT(timer.elapsed(), 2000);
        EXPECT_TRUE(second.lines().isEmpty()) << second.lines().join('\n').toStdString();
    }
    EXPECT_EQ(first.waitForLine("PAYMENT ", 5000), "PAYMENT 100000|Shop");
    first.waitForLine("NOTHING", 500);
    int payments = 0;
    for (const QString& line : first.lines()) payments += line.startsWith("PAYMENT ") ? 1 : 0;
    EXPECT_EQ(payments, 1);

    // Without a link a second start gets as far as the data directory's
    // lock, which the first holds.
    {
        GuiProcess third(home, node_args);
        const QString box = third.waitForLine("BOX ", 30000);
        EXPECT_TRUE(box.contains("Cannot obtain a lock on data directory")) << box.toStdString();
        EXPECT_EQ(third.waitForExit(30000), 1);
    }

    // SIGTERM is the node's: an orderly shutdown and success.
    ASSERT_GT(first.pid(), 0);
    ::kill(pid_t(first.pid()), SIGTERM);
    EXPECT_EQ(first.waitForExit(60000), 0);
}

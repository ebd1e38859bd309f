// The bare hand-over the URI benchmark compares tarnvale-qt's with: a
// process that sends one string to a local server as the payment server's
// wire format has it (Qt data stream version 7) and exits.
// Usage: bench_local_socket_send <server name> <string>; exit 0 when sent.
#include <QByteArray>
#include <QDataStream>
#include <QLocalSocket>
#include <QString>

int main(int argc, char* argv[]) {
    if (argc != 3) return 2;
    QLocalSocket socket;
    socket.connectToServer(QString::fromLocal8Bit(argv[1]), QIODevice::WriteOnly);
    if (!socket.waitForConnected(1000)) return 1;
    QByteArray block;
    QDataStream out(&block, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_0);
    out << QString::fromUtf8(argv[2]);
    socket.write(block);
    socket.flush();
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    return 0;
}

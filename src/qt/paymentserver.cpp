/*
 * Takes payment URIs from the command line, from other processes over a local socket and from
 * file-open events, and turns them into receivedPaymentRequest or message signals. Command-line
 * URIs go into one process-wide set, from which forwardToRunningInstance can hand them to a
 * running instance; what stays in the set is handled here. The socket side accepts one frame per
 * connection and passes its text to handleURIOrFile, as the event filter does. While m_hold_back
 * is set that method only saves strings, and uiReady releases them.
 */
#include <chainparams.h>
#include <key_io.h>
#include <qt/guiutil.h>
#include <qt/paymentserver.h>
#include <qt/paymenturi.h>
#include <util/datadir.h>
#include <util/system.h>

#include <QApplication>
#include <QByteArray>
#include <QDataStream>
#include <QDebug>
#include <QFileInfo>
#include <QFileOpenEvent>
#include <QHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <cstring>

namespace {

const QString kIpcPrefix = QStringLiteral("tarnvale:");
constexpr int kStreamVersion = QDataStream::Qt_4_0;
// The modal error style: error icon, OK button, modal.
constexpr unsigned int kErrorStyle = 0x10000402;
constexpr unsigned int kWarningStyle = 1;

// Being a set, it keeps a URI given twice only once and does not preserve the order of arrival.
QSet<QString>& SavedRequests() {
    static QSet<QString> saved;
    return saved;
}

QString Bip70Explanation() {
    return PaymentServer::tr("Cannot process payment request because BIP70 is not supported.") +
           PaymentServer::tr(
               "Due to widespread security flaws in BIP70 it's strongly recommended that any "
               "merchant instructions to switch wallets be ignored.") +
           PaymentServer::tr(
               "If you are receiving this error you should request the merchant provide a BIP21 "
               "compatible URI.");
}

// Whether an instance answers on `name`. A socket file whose process is gone
// refuses at once.
bool InstanceAnswers(const QString& name) {
    // The probe sends no frame, so to a running instance it is just a connection that closes
    // again. The call can block for up to kSendTimeoutMs.
    QLocalSocket probe;
    probe.connectToServer(name, QIODevice::WriteOnly);
    const bool answered = probe.waitForConnected(PaymentServer::kSendTimeoutMs);
    probe.abort();
    return answered;
}

}  // namespace

PaymentServer::PaymentServer(QObject* parent, bool start_local_server) : QObject(parent) {
    // Installed before the early returns, so file-open events are handled even when this process
    // does not listen.
    if (parent) parent->installEventFilter(this);
    if (!start_local_server) return;

    const QString name = ipcServerName();
    // A live instance keeps its socket: listening with access options would
    // replace the file under it.
    if (InstanceAnswers(name)) {
        // This start stops at the data directory's lock, which the running
        // instance holds; that error is the one the user needs.
        qWarning() << "PaymentServer: another instance listens on" << name;
        return;
    }
    // A crash can leave a socket file on Unix that would make listen fail. The removal must follow
    // the probe, since it would take away a live instance's file just the same.
    QLocalServer::removeServer(name);
    m_server = new QLocalServer(this);
    // Restricts the socket to the current user; it has to be set before listen creates the socket.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(name)) {
        QMessageBox::critical(nullptr, tr("Payment request error"),
                              tr("Cannot start tarnvale: click-to-pay handler"));
        delete m_server;
        m_server = nullptr;
        return;
    }
    connect(m_server, &QLocalServer::newConnection, this, &PaymentServer::handleURIConnection);
}

PaymentServer::~PaymentServer() = default;

bool PaymentServer::isListening() const { return m_server && m_server->isListening(); }

// The path goes into the name, so instances with different data directories do not meet. The fixed
// seed lets two processes derive the same number from the same path; a seed chosen per process
// would hide them from each other.
QString PaymentServer::ipcServerName() {
    const QString dir = GUIUtil::qstringFromPath(GetDataDirectory(true));
    return QStringLiteral("TarnvaleQt") + QString::number(qHash(dir, 0));
}

QStringList PaymentServer::savedRequests() { return SavedRequests().values(); }

void PaymentServer::clearSavedRequests() { SavedRequests().clear(); }

void PaymentServer::collectCommandLineUris(int argc, const char* const argv[]) {
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromUtf8(argv[i]);
        if (arg.startsWith(QLatin1Char('-'))) continue;
        if (!arg.startsWith(kIpcPrefix, Qt::CaseInsensitive)) continue;
        if (SavedRequests().contains(arg)) continue;
        SavedRequests().insert(arg);

        SendCoinsRecipient recipient;
        // A URI that cannot be parsed or has no address stays in the set, so that handleURIOrFile
        // can report it later; it merely has no say in the network.
        if (!GUIUtil::parsePaymentUriText(arg, &recipient) || recipient.address.isEmpty()) {
            continue;
        }
        const std::string address = recipient.address.toStdString();
        // Main is tried first. With several URIs the last match decides: a main address followed
        // by a test address ends on "test". An address that fits neither leaves the selection
        // alone.
        if (IsAddressTextValidFor(address, *CreateChainParams(gArgs, "main"))) {
            SelectNetwork("main");
        } else if (IsAddressTextValidFor(address, *CreateChainParams(gArgs, "test"))) {
            SelectNetwork("test");
        }
    }
}

// Gives false if nothing was saved or a connection fails. Strings sent before the failure have
// already left the set: if the second of three cannot connect, two remain for this process.
bool PaymentServer::forwardToRunningInstance() {
    const QString name = ipcServerName();
    bool result = false;
    // A copy, because the loop removes entries from the set.
    const QList<QString> strings = SavedRequests().values();
    for (const QString& s : strings) {
        QLocalSocket socket;
        socket.connectToServer(name, QIODevice::WriteOnly);
        if (!socket.waitForConnected(kSendTimeoutMs)) return false;

        QByteArray block;
        QDataStream out(&block, QIODevice::WriteOnly);
        // Must match the version readFrame uses. The string becomes a four-byte length and UTF-16
        // text, so a URI of 12 characters makes 4 + 24 = 28 bytes.
        out.setVersion(kStreamVersion);
        out << s;
        socket.write(block);
        socket.flush();
        socket.waitForBytesWritten(kSendTimeoutMs);
        socket.disconnectFromServer();
        // Handed over: this process must not handle it as well.
        SavedRequests().remove(s);
        result = true;
    }
    return result;
}

void PaymentServer::handleURIConnection() {
    while (m_server && m_server->hasPendingConnections()) {
        QLocalSocket* socket = m_server->nextPendingConnection();
        if (!socket) return;
        // Qt buffers no more than one frame's worth of a client's bytes.
        socket->setReadBufferSize(4 + kMaxUriBytes);
        connect(socket, &QLocalSocket::readyRead, this,
                [this, socket] { readFromConnection(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // Whatever has not arrived by then never will in time.
        auto* deadline = new QTimer(socket);
        // Arriving bytes do not restart the timer, so a peer that sends a little at a time cannot
        // keep the connection open. As a child of the socket, the timer goes with it.
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        deadline->start(kReceiveTimeoutMs);
        // Bytes that came with the connection give no further readyRead.
        if (socket->bytesAvailable() > 0) readFromConnection(socket);
    }
}

// Judges the bytes received so far. After NeedMore the caller tries again with more of the same
// data; `out` counts only with Complete.
PaymentServer::Frame PaymentServer::readFrame(const QByteArray& bytes, QString& out) {
    if (bytes.size() < 4) return Frame::NeedMore;
    // Big-endian, as QDataStream writes it. Plain char may be signed, so the step through quint8
    // keeps a byte of 0xFF from widening to 0xFFFFFFFF. The bytes 00 00 00 18 give 24, which is 12
    // characters.
    const quint32 length = (quint32(quint8(bytes[0])) << 24) | (quint32(quint8(bytes[1])) << 16) |
                           (quint32(quint8(bytes[2])) << 8) | quint32(quint8(bytes[3]));
    // 0xFFFFFFFF is the null string.
    const quint32 text_bytes = length == 0xFFFFFFFFu ? 0 : length;
    // Tested before waiting for the text, so an excessive length is refused after four bytes.
    // UTF-16 units take two bytes, hence no odd count.
    if (text_bytes > kMaxUriBytes || text_bytes % 2 != 0) return Frame::Refused;
    if (bytes.size() < 4 + int(text_bytes)) return Frame::NeedMore;
    QDataStream in(bytes.left(4 + int(text_bytes)));
    in.setVersion(kStreamVersion);
    in >> out;
    return in.status() == QDataStream::Ok ? Frame::Complete : Frame::Refused;
}

void PaymentServer::readFromConnection(QLocalSocket* socket) {
    // deleteLater leaves the socket alive until control is back in the event loop, so more bytes
    // can lead here again; the mark keeps one frame from being handled twice.
    if (socket->property("done").toBool()) return;
    // Never more than one frame's worth is looked at.
    const QByteArray bytes = socket->peek(4 + kMaxUriBytes);
    QString s;
    // The bytes were only peeked at, so after NeedMore the next call sees the frame from its start
    // again.
    const Frame frame = readFrame(bytes, s);
    if (frame == Frame::NeedMore) return;
    socket->setProperty("done", true);
    if (frame == Frame::Refused) {
        socket->abort();
    } else {
        socket->disconnectFromServer();
    }
    socket->deleteLater();
    // Comes last, so that slots reached through the signals run after the connection has been
    // dealt with.
    if (frame == Frame::Complete) handleURIOrFile(s);
}

void PaymentServer::handleURIOrFile(const QString& s) {
    if (m_hold_back) {
        SavedRequests().insert(s);
        return;
    }
    // Must precede the next test, which such a string would pass as well.
    if (s.startsWith(QStringLiteral("tarnvale://"), Qt::CaseInsensitive)) {
        Q_EMIT message(tr("URI handling"),
                       tr("'tarnvale://' is not a valid URI. Use 'tarnvale:' instead."),
                       kErrorStyle);
        return;
    }
    if (s.startsWith(kIpcPrefix, Qt::CaseInsensitive)) {
        SendCoinsRecipient recipient;
        if (!GUIUtil::parsePaymentUriText(s, &recipient)) {
            Q_EMIT message(tr("URI handling"),
                           tr("URI cannot be parsed! This can be caused by an invalid Tarnvale "
                              "address or malformed URI parameters."),
                           kWarningStyle);
            return;
        }
        // A valid address is enough: an "r" parameter beside it is not looked at.
        if (IsAddressTextValid(recipient.address.toStdString())) {
            Q_EMIT receivedPaymentRequest(recipient);
            return;
        }
        const QUrlQuery query(QUrl(s).query());
        // Without a valid address, an "r" parameter leads to two messages: the explanation, then
        // the address error.
        if (query.hasQueryItem(QStringLiteral("r"))) {
            Q_EMIT message(tr("URI handling"), Bip70Explanation(), kWarningStyle);
        }
        Q_EMIT message(tr("URI handling"), tr("Invalid payment address %1").arg(recipient.address),
                       kErrorStyle);
        return;
    }
    // A string that is no URI counts only if it names an existing file; others, such as the empty
    // text of a null frame, are dropped without a message.
    if (QFileInfo::exists(s)) {
        Q_EMIT message(tr("Payment request file handling"), Bip70Explanation(), kWarningStyle);
    }
}

void PaymentServer::uiReady() {
    // Cleared first, or handleURIOrFile would save the strings again instead of handling them. The
    // loop runs over a copy, and the set is emptied afterwards.
    m_hold_back = false;
    const QList<QString> strings = SavedRequests().values();
    for (const QString& s : strings) handleURIOrFile(s);
    SavedRequests().clear();
}

bool PaymentServer::eventFilter(QObject* object, QEvent* event) {
    if (event->type() == QEvent::FileOpen) {
        auto* file_event = static_cast<QFileOpenEvent*>(event);
        // A link such as "tarnvale:..." has no local file name and comes through the event's URL
        // instead.
        if (!file_event->file().isEmpty()) {
            handleURIOrFile(file_event->file());
        } else if (!file_event->url().isEmpty()) {
            handleURIOrFile(file_event->url().toString());
        }
        // The event counts as handled even if it carried neither a file nor a URL.
        return true;
    }
    return QObject::eventFilter(object, event);
}

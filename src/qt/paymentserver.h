// PaymentServer: the program as the single handler of "tarnvale:" payment
// URIs for one data directory and network.
//
// A start with payment URIs on its command line first offers them to an
// instance already running on the same data directory and network
// (forwardToRunningInstance) and exits when that instance took them. The
// running instance listens on a local socket (ipcServerName) that only its
// own user may open, holds every URI back until the main window is ready
// (uiReady), then checks each one and hands the recipient to the window
// (receivedPaymentRequest) or explains through `message` why it cannot.
// Payment-request files and fetched payment requests are not supported; they
// get that explanation.
//
// Wire format of the local socket, one string per connection: a 32-bit
// big-endian byte count, then the text as big-endian UTF-16 (Qt data stream
// version 7). No reply; the sender closes after writing. The receiver reads
// as data arrives and drops a connection that announces more than
// kMaxUriBytes or has not delivered its string within kReceiveTimeoutMs, so
// a slow or hostile local client never holds up the GUI thread or makes it
// allocate much.
//
// GUI thread only: the static operations run in the GUI main function before
// the event loop, the rest inside it. The saved-request set is process-wide
// and needs no lock for that reason.
#ifndef TARNVALE_QT_PAYMENTSERVER_H
#define TARNVALE_QT_PAYMENTSERVER_H

#include <qt/sendcoinsrecipient.h>

#include <QObject>
#include <QString>
#include <QStringList>

class OptionsModel;
class QLocalServer;
class QLocalSocket;

class PaymentServer : public QObject {
    Q_OBJECT
public:
    // Largest string a connection may announce, in bytes.
    static constexpr quint32 kMaxUriBytes = 64 * 1024;
    // Time a connection has to deliver its string.
    static constexpr int kReceiveTimeoutMs = 2000;
    // Time a sender waits for the connection and for its bytes to go out.
    static constexpr int kSendTimeoutMs = 1000;

    // Installs itself as event filter on `parent` (file-open events). With
    // `start_local_server`, listens on ipcServerName(): a socket left by a
    // process that is gone is removed first; a live instance that answers on
    // it keeps it (this one runs without, logged); when listening fails, a
    // critical box says so and the server runs without the socket.
    PaymentServer(QObject* parent, bool start_local_server = true);
    ~PaymentServer() override;

    // Remembers the payment URIs among argv[1..argc-1] (options and other
    // arguments are ignored) and selects the main or test network when a
    // URI's address is valid for it; the last such URI decides.
    static void collectCommandLineUris(int argc, const char* const argv[]);
    // Hands every remembered string to a running instance. Returns: true
    // when all went; false when none is running (or the set is empty),
    // with the strings not yet handed over still remembered; a string is
    // forgotten as soon as it went, so no string reaches two instances.
    static bool forwardToRunningInstance();
    // "TarnvaleQt" and the hash of the selected network's data directory.
    static QString ipcServerName();
    // What the bytes a connection delivered so far hold: too little yet, a
    // frame the receiver refuses (more than kMaxUriBytes, or an odd byte
    // count), or one string (in `out`; bytes after it are ignored).
    enum class Frame { NeedMore, Refused, Complete };
    static Frame readFrame(const QByteArray& bytes, QString& out);
    // The remembered strings, in the set's order.
    static QStringList savedRequests();
    // Forgets every remembered string.
    static void clearSavedRequests();

    void attachOptionsModel(OptionsModel* model) { m_options_model = model; }
    // Whether the local socket is listened on.
    bool isListening() const;

    bool eventFilter(QObject* object, QEvent* event) override;

Q_SIGNALS:
    void receivedPaymentRequest(SendCoinsRecipient recipient);
    void message(const QString& title, const QString& message, unsigned int style);

public Q_SLOTS:
    // Ends the holding back: handles every remembered string once.
    void uiReady();
    void handleURIOrFile(const QString& s);
    void handleURIConnection();

private:
    void readFromConnection(QLocalSocket* socket);

    bool m_hold_back{true};
    QLocalServer* m_server{nullptr};
    OptionsModel* m_options_model{nullptr};
};

#endif  // TARNVALE_QT_PAYMENTSERVER_H

// The bytes a local client sends the payment server, delivered in pieces:
// the frame reader never reads past the bytes it was given, refuses every
// frame over the size bound, and gives the same answer however the bytes
// were split once a frame is complete.
#include <qt/paymentserver.h>

#include <QByteArray>
#include <QString>
#include <cassert>
#include <cstddef>
#include <cstdint>

extern "C" void TarnvaleFuzzSetUp() {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray all(reinterpret_cast<const char*>(data), int(size));
    QString whole;
    const PaymentServer::Frame answer = PaymentServer::readFrame(all, whole);
    if (answer == PaymentServer::Frame::Complete) {
        assert(size_t(whole.size()) * 2 <= PaymentServer::kMaxUriBytes);
        assert(size >= 4 + size_t(whole.size()) * 2);
    }
    // Every prefix is too short, refused, or the same string.
    for (size_t cut = 0; cut <= size; cut += 1 + size / 16) {
        QString part;
        const PaymentServer::Frame partial = PaymentServer::readFrame(all.left(int(cut)), part);
        if (partial == PaymentServer::Frame::Complete) {
            assert(answer == PaymentServer::Frame::Complete && part == whole);
        } else if (partial == PaymentServer::Frame::Refused) {
            assert(answer == PaymentServer::Frame::Refused);
        }
    }
    return 0;
}

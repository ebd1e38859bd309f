// Payment URIs: "tarnvale:" followed by the recipient's address and,
// optionally, "?" and the items amount, label and message, so that a web
// page, a QR code or another program can ask the user to pay. The one writer
// and the one reader of the format.
//
//   tarnvale:<address>[?amount=<TARNV, "." mark, no grouping>][&label=..][&message=..]
//
// Label and message are percent-encoded UTF-8. A key with the prefix "req-"
// is required: the reader must understand the key after the prefix
// ("label", "message", "amount") or refuse the whole URI. Keys compare
// case-sensitively; the scheme does not (QR codes write it in upper case).
//
// Stateless; the writer reads the selected network's parameters (which
// must have been selected). Neither checks the address or the amount's sign
// and range: the payment server checks the address, the send page amounts.
#ifndef TARNVALE_QT_PAYMENTURI_H
#define TARNVALE_QT_PAYMENTURI_H

#include <qt/sendcoinsrecipient.h>

#include <QString>
#include <QUrl>

namespace GUIUtil {

// The URI of the record's address (a witness address of this network in
// upper case, which QR codes store more compactly), amount (when not zero),
// label and message (when not empty), in that order. Cannot fail.
QString paymentUriText(const SendCoinsRecipient& info);

// Reads a payment URI into a default-made record: the address from the path
// (percent-escapes decoded, one trailing "/" dropped), then the items in
// order (a repeated item overwrites). Returns false, writing nothing, for an
// invalid URL or another scheme, an amount that does not parse in unit 0,
// or a required item it does not understand; otherwise true, and `out`
// (may be null) is overwritten with the whole record.
bool parsePaymentUri(const QUrl& uri, SendCoinsRecipient* out);
// parsePaymentUri of the text read as a URL in tolerant mode.
bool parsePaymentUriText(const QString& uri, SendCoinsRecipient* out);

}  // namespace GUIUtil

#endif  // TARNVALE_QT_PAYMENTURI_H

/*
 * Converts between a SendCoinsRecipient and its URI text in both directions. The writer
 * percent-encodes label and message and the reader decodes them again, so the two must change
 * together. Reading fills a local record that reaches the caller only after the last item has
 * passed.
 */
#include <chainparams.h>
#include <qt/paymenturi.h>
#include <qt/pelmintunits.h>

#include <QList>
#include <QPair>
#include <QUrlQuery>

namespace GUIUtil {

namespace {

const char* const URI_SCHEME = "tarnvale";
const char* const REQUIRED_PREFIX = "req-";

}  // namespace

QString paymentUriText(const SendCoinsRecipient& info) {
    // The "1" is the Bech32 separator. Only an address that starts with prefix and separator in
    // lower case is raised: Bech32 allows either case as a whole, while a Base58 address would
    // become a different one.
    const QString witness_prefix =
        QString::fromStdString(ActiveChainParams().Bech32Prefix()) + QLatin1Char('1');
    QString text =
        QLatin1String(URI_SCHEME) + QLatin1Char(':') +
        (info.address.startsWith(witness_prefix, Qt::CaseSensitive) ? info.address.toUpper()
                                                                    : info.address);
    bool first_item = true;
    const auto append_item = [&](const char* key, const QString& value) {
        text += QLatin1Char(first_item ? '?' : '&') + QLatin1String(key) + QLatin1Char('=') + value;
        first_item = false;
    };
    if (info.amount != 0) {
        append_item("amount",
                    PelmintUnits::amountText(0, info.amount, false, DigitGrouping::Never));
    }
    if (!info.label.isEmpty()) {
        append_item("label", QString::fromLatin1(QUrl::toPercentEncoding(info.label)));
    }
    if (!info.message.isEmpty()) {
        append_item("message", QString::fromLatin1(QUrl::toPercentEncoding(info.message)));
    }
    return text;
}

bool parsePaymentUri(const QUrl& uri, SendCoinsRecipient* out) {
    if (!uri.isValid() || uri.scheme() != QLatin1String(URI_SCHEME)) return false;
    SendCoinsRecipient recipient;
    recipient.address = uri.path(QUrl::FullyDecoded);
    if (recipient.address.endsWith(QLatin1Char('/'))) recipient.address.chop(1);

    // Fully decoded, so that whatever the writer percent-encoded (among it
    // "%", "+", "&", "=" and "#") reads back as written. A "+" stays a plus.
    const QList<QPair<QString, QString>> items = QUrlQuery(uri).queryItems(QUrl::FullyDecoded);
    for (const QPair<QString, QString>& item : items) {
        QString key = item.first;
        const bool required = key.startsWith(QLatin1String(REQUIRED_PREFIX));
        // 4 is the length of REQUIRED_PREFIX, so "req-label" becomes "label" and shares the
        // branches below.
        if (required) key.remove(0, 4);
        if (key == QLatin1String("label")) {
            recipient.label = item.second;
        } else if (key == QLatin1String("message")) {
            recipient.message = item.second;
        } else if (key == QLatin1String("amount")) {
            // An empty "amount=" is accepted and leaves the amount as it was; other text that does
            // not parse refuses the URI.
            if (!item.second.isEmpty() &&
                !PelmintUnits::parseAmountText(0, item.second, &recipient.amount)) {
                return false;
            }
        } else if (required) {
            // Without the prefix an unknown key is skipped: "foo=1" passes, "req-foo=1" fails.
            return false;
        }
    }
    if (out) *out = recipient;
    return true;
}

bool parsePaymentUriText(const QString& uri, SendCoinsRecipient* out) {
    return parsePaymentUri(QUrl(uri, QUrl::TolerantMode), out);
}

}  // namespace GUIUtil

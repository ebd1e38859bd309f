// Payment URIs and amount texts from anywhere (a web page, a QR code, the
// command line, another instance): the reader never fails badly; a URI it
// accepts writes back to one that reads back with the same amount, label and
// message; and the one-pass amount parser agrees with the stepwise one on
// every text and unit, its amounts writing back to texts that read back the
// same.
#include <chainparams.h>
#include <qt/paymenturi.h>
#include <qt/pelmintunits.h>

#include <QString>
#include <cassert>
#include <cstddef>
#include <cstdint>

extern "C" void TarnvaleFuzzSetUp() { SelectNetwork("main"); }

namespace {

void CheckAmountText(const QString& text) {
    for (int unit = -1; unit <= 4; ++unit) {
        CAmount fast = 424242;
        CAmount stepwise = 424242;
        const bool read = PelmintUnits::parseAmountText(unit, text, &fast);
        assert(read == pelmint_units_detail::ParseAmountTextStepwise(unit, text, &stepwise));
        assert(fast == stepwise);
        if (!read) continue;
        for (const DigitGrouping grouping :
             {DigitGrouping::Never, DigitGrouping::Standard, DigitGrouping::Always}) {
            CAmount again = 0;
            // Written without leading zeros or a plus sign: never longer than
            // what was read.
            assert(PelmintUnits::parseAmountText(
                unit, PelmintUnits::amountText(unit, fast, false, grouping, false), &again));
            assert(again == fast);
        }
    }
}

// The writer does not escape the address, which is checked before it is
// written anywhere: only address texts of an address's characters round-trip.
bool PlainAddressText(const QString& address) {
    for (const QChar c : address) {
        if (c.unicode() > 0x7f || !c.isLetterOrNumber()) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    CheckAmountText(text);

    SendCoinsRecipient recipient;
    if (GUIUtil::parsePaymentUriText(text, &recipient) && PlainAddressText(recipient.address)) {
        const QString written = GUIUtil::paymentUriText(recipient);
        SendCoinsRecipient again;
        assert(GUIUtil::parsePaymentUriText(written, &again));
        assert(again.amount == recipient.amount);
        assert(again.label == recipient.label);
        assert(again.message == recipient.message);
    }
    return 0;
}

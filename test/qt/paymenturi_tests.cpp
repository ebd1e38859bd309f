/*
 * Checks both directions between payment URI text and a SendCoinsRecipient. A table of URIs, with
 * placeholders filled in from a network address, is read, compared field by field, then written
 * and read again, so a row tests parser and writer together. The other tests pin the writer's
 * exact text, the upper case of witness addresses and the escaping of reserved characters. The
 * functions under test are called directly, without a window; except where a test selects a
 * network itself, the addresses come from the one selected when it runs.
 */
#include <gtest/gtest.h>
#include <key_io.h>
#include <qt/paymenturi.h>
#include <qt/qt_test_support.h>

#include <QString>
#include <QStringList>
#include <string>

namespace {

struct ReadCase {
    // "ADDR" stands for a valid address of the network.
    const char* uri;
    // The expected return value. When it is false the columns after it are not compared.
    bool ok;
    const char* address;
    // In the smallest unit: "0.001" in a URI is 100000 here.
    CAmount amount;
    const char* label;
    const char* message;
};

// "ADDR" becomes the address, "PCTADDR" the address with its first
// character percent-encoded.
QString WithAddress(const char* text, const QString& address) {
    // For a first character "b" (hex 62) the pattern yields "%62": its leading percent sign stays
    // and "%1" takes the two hex digits. The address must not be empty, as at(0) is read.
    const QString escaped =
        QStringLiteral("%%1").arg(address.at(0).unicode(), 2, 16, QLatin1Char('0')) +
        address.mid(1);
    // "PCTADDR" has to go first. It contains "ADDR", so the other order would leave "PCT" in front
    // of a plain address.
    return QString::fromUtf8(text)
        .replace(QLatin1String("PCTADDR"), escaped)
        .replace(QLatin1String("ADDR"), address);
}

// The four are address, label, amount and message. A read into a fresh recipient must leave the
// remaining fields at these values.
void ExpectDefaultsBesideTheFour(const SendCoinsRecipient& r) {
    EXPECT_TRUE(r.paymentRequest.empty());
    EXPECT_TRUE(r.merchant.isEmpty());
    EXPECT_EQ(r.kind, static_cast<int>(RecipientKind::Plain));
    EXPECT_FALSE(r.subtractFee);
    EXPECT_EQ(r.reservedDestination, nullptr);
    EXPECT_EQ(r.version, 1);
}

// Each URI read, then written back and read again: the amount, label and
// message survive; the address comes back in the writer's form.
TEST(PaymentUriTest, ReadAndWriteBack) {
    // The first form lies outside the range that the writer puts in upper case, so its text can
    // come back unchanged.
    const QString addr = AddressTextsOfEveryForm().at(0);
    // Rules the rows pin: one trailing "/" is dropped; "1%205" decodes to "1 5" and reads as 15;
    // an empty amount keeps the earlier one; the last label wins; "+" is no space; keys are
    // case-sensitive. An unknown key is skipped, but with "req-" in front it refuses the whole
    // URI.
    const ReadCase cases[] = {
        {"tarnvale:ADDR", true, "ADDR", 0, "", ""},
        {"tarnvale:ADDR/", true, "ADDR", 0, "", ""},
        {"tarnvale:ADDR//", true, "ADDR/", 0, "", ""},
        {"tarnvale:PCTADDR", true, "ADDR", 0, "", ""},
        {"TARNVALE:ADDR", true, "ADDR", 0, "", ""},
        {"tarnvale:", true, "", 0, "", ""},
        {"tarnvale:ADDR?amount=0.001", true, "ADDR", 100000, "", ""},
        {"tarnvale:ADDR?amount=", true, "ADDR", 0, "", ""},
        {"tarnvale:ADDR?amount=1&amount=", true, "ADDR", 100000000, "", ""},
        {"tarnvale:ADDR?amount=1%205", true, "ADDR", 1500000000, "", ""},
        {"tarnvale:ADDR?amount=-2", true, "ADDR", -200000000, "", ""},
        {"tarnvale:ADDR?label=a&label=b", true, "ADDR", 0, "b", ""},
        {"tarnvale:ADDR?req-label=Shop", true, "ADDR", 0, "Shop", ""},
        {"tarnvale:ADDR?req-amount=2", true, "ADDR", 200000000, "", ""},
        {"tarnvale:ADDR?req-message=hi", true, "ADDR", 0, "", "hi"},
        {"tarnvale:ADDR?expires=10", true, "ADDR", 0, "", ""},
        {"tarnvale:ADDR?Label=x&REQ-label=y", true, "ADDR", 0, "", ""},
        {"tarnvale:ADDR?label=Caf%C3%A9%20Bar", true, "ADDR", 0, "Caf\xC3\xA9 Bar", ""},
        {"tarnvale:ADDR?message=a+b", true, "ADDR", 0, "", "a+b"},
        {"tarnvale:ADDR?amount=1.5&label=L&message=M", true, "ADDR", 150000000, "L", "M"},
        {"tarnvale:ADDR?amount=1,5", false, "", 0, "", ""},
        {"tarnvale:ADDR?amount=1.123456789", false, "", 0, "", ""},
        {"tarnvale:ADDR?req-amount=x", false, "", 0, "", ""},
        {"tarnvale:ADDR?req-expires=10", false, "", 0, "", ""},
        {"tarnvale:ADDR?label=ok&req-=1", false, "", 0, "", ""},
        {"other:ADDR", false, "", 0, "", ""},
        {"tarnvale://[::1", false, "", 0, "", ""},
    };
    for (const ReadCase& c : cases) {
        const QString uri = WithAddress(c.uri, addr);
        SCOPED_TRACE(uri.toStdString());
        SendCoinsRecipient read;
        // A marker: a refused URI must leave it in place, while an accepted one must overwrite it,
        // even with an empty label.
        read.label = QStringLiteral("untouched");
        EXPECT_EQ(GUIUtil::parsePaymentUriText(uri, &read), c.ok);
        // A null recipient just asks whether the text parses, and the answer must be the same.
        EXPECT_EQ(GUIUtil::parsePaymentUriText(uri, nullptr), c.ok);
        if (!c.ok) {
            EXPECT_EQ(read.label, QStringLiteral("untouched"));
            continue;
        }
        EXPECT_EQ(read.address, WithAddress(c.address, addr));
        EXPECT_EQ(read.amount, c.amount);
        EXPECT_EQ(read.label, QString::fromUtf8(c.label));
        EXPECT_EQ(read.message, QString::fromUtf8(c.message));
        ExpectDefaultsBesideTheFour(read);

        const QString written = GUIUtil::paymentUriText(read);
        SendCoinsRecipient again;
        ASSERT_TRUE(GUIUtil::parsePaymentUriText(written, &again)) << written.toStdString();
        // Except for a trailing "/", which the reader drops again.
        if (!read.address.endsWith(QLatin1Char('/'))) {
            // For "ADDR//" the first read gives "ADDR/", which is written as "tarnvale:ADDR/" and
            // read back as "ADDR".
            EXPECT_EQ(again.address, read.address);
        }
        EXPECT_EQ(again.amount, read.amount);
        EXPECT_EQ(again.label, read.label);
        EXPECT_EQ(again.message, read.message);
    }
}

// Starts from a full recipient and clears fields one by one: a zero amount and empty strings leave
// no parameter, and the first one present takes the "?".
TEST(PaymentUriTest, Writer) {
    const QString addr = AddressTextsOfEveryForm().at(0);
    SendCoinsRecipient r(addr, QString::fromUtf8("Caf\xC3\xA9 Bar"), 150000000,
                         QStringLiteral("pay now"));
    EXPECT_EQ(GUIUtil::paymentUriText(r),
              QStringLiteral("tarnvale:") + addr +
                  QStringLiteral("?amount=1.50000000&label=Caf%C3%A9%20Bar&message=pay%20now"));
    r.amount = 0;
    r.label.clear();
    EXPECT_EQ(GUIUtil::paymentUriText(r),
              QStringLiteral("tarnvale:") + addr + QStringLiteral("?message=pay%20now"));
    // A negative amount keeps its sign, and "-", ".", "_" and "~" are not escaped.
    r.amount = -150000000;
    r.message.clear();
    r.label = QStringLiteral("a-b.c_d~e");
    EXPECT_EQ(
        GUIUtil::paymentUriText(r),
        QStringLiteral("tarnvale:") + addr + QStringLiteral("?amount=-1.50000000&label=a-b.c_d~e"));
    r = SendCoinsRecipient(addr, QString(), 123456789012345, QString());
    // Never grouped.
    EXPECT_EQ(GUIUtil::paymentUriText(r),
              QStringLiteral("tarnvale:") + addr + QStringLiteral("?amount=1234567.89012345"));
}

// Witness addresses of the network are written in upper case (compact in
// QR codes) and stay valid; Base58 and stealth addresses are written as
// they are.
TEST(PaymentUriTest, WitnessAddressesInUpperCase) {
    for (const char* network : {"main", "test", "regtest"}) {
        const ScopedNetwork selected(network);
        // Fetched after the network is selected, since the texts differ by network.
        const QStringList addresses = AddressTextsOfEveryForm();
        for (int i = 0; i < addresses.size(); ++i) {
            const QString& address = addresses[i];
            // Tied to the order of AddressTextsOfEveryForm: entries 2 to 4 are the witness forms.
            const bool witness = i >= 2 && i <= 4;
            const QString written = GUIUtil::paymentUriText(SendCoinsRecipient(address, {}, 0, {}));
            EXPECT_EQ(written,
                      QStringLiteral("tarnvale:") + (witness ? address.toUpper() : address))
                << network << " " << address.toStdString();
            SendCoinsRecipient read;
            ASSERT_TRUE(GUIUtil::parsePaymentUriText(written, &read));
            EXPECT_TRUE(IsAddressTextValid(read.address.toStdString()))
                << read.address.toStdString();
        }
    }
}

// What the writer percent-encodes reads back as it was: "%", "+", "&", "=",
// "#" and "?" inside a label or message included.
TEST(PaymentUriTest, RoundTripKeepsEveryCharacter) {
    const QString addr = AddressTextsOfEveryForm().at(0);
    // The literal "%2B" in the message must not come back as "+", so the writer has to escape the
    // percent sign itself.
    const SendCoinsRecipient r(addr, QStringLiteral("100% + more & so=on #1?"), 1,
                               QString::fromUtf8("a+b %2B \xE2\x82\xAC / \\ '\""));
    const QString written = GUIUtil::paymentUriText(r);
    SendCoinsRecipient read;
    ASSERT_TRUE(GUIUtil::parsePaymentUriText(written, &read)) << written.toStdString();
    EXPECT_EQ(read.label, r.label) << written.toStdString();
    EXPECT_EQ(read.message, r.message) << written.toStdString();
    EXPECT_EQ(read.amount, 1);
    EXPECT_EQ(read.address, addr);
}

}  // namespace

/*
 * Strips and filters address text while it is edited and, in a second validator, hands the
 * finished text to IsAddressTextValid for the verdict.
 */
#include <key_io.h>
#include <qt/addressvalidators.h>

namespace {

bool IsRemovedCharacter(QChar c) { return c.isSpace() || c == QChar(0x200B) || c == QChar(0xFEFF); }

bool IsAddressCharacter(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'z') ||
           (u >= u'A' && u <= u'Z' && u != u'I' && u != u'O');
}

}  // namespace

PelmintAddressEntryValidator::PelmintAddressEntryValidator(QObject* parent) : QValidator(parent) {}

QValidator::State PelmintAddressEntryValidator::validate(QString& input, int& pos) const {
    if (input.isEmpty()) return Intermediate;
    QString cleaned;
    cleaned.reserve(input.size());
    int new_pos = pos;
    for (int i = 0; i < input.size(); ++i) {
        if (IsRemovedCharacter(input[i])) {
            // Compared with the old pos, because i counts in the uncleaned text: for "ab cd" with
            // the cursor at 4, the space at 2 moves it to 3.
            if (i < pos) --new_pos;
        } else {
            cleaned.append(input[i]);
        }
    }
    input = cleaned;
    pos = new_pos;
    // Tests the cleaned text, so pasted spaces alone do not make an input Invalid.
    for (const QChar c : input) {
        if (!IsAddressCharacter(c)) return Invalid;
    }
    return Acceptable;
}

PelmintAddressCheckValidator::PelmintAddressCheckValidator(QObject* parent) : QValidator(parent) {}

QValidator::State PelmintAddressCheckValidator::validate(QString& input, int& pos) const {
    return IsAddressTextValid(input.toStdString()) ? Acceptable : Invalid;
}

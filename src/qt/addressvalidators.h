// The two validators of every address field (GUIUtil::setupAddressField
// installs them). The entry validator cleans and restricts what is typed or
// pasted; the check validator accepts only a complete valid address of the
// selected network.
//
// Both are stateless QValidators; GUI thread, like the fields they serve.
// The check validator reads the selected network's parameters, which must
// have been selected (assertion).
#ifndef TARNVALE_QT_ADDRESSVALIDATORS_H
#define TARNVALE_QT_ADDRESSVALIDATORS_H

#include <QValidator>

// Removes, in place, all white space (by Qt's definition, no-break spaces
// and the Unicode separators included) and every U+200B and U+FEFF, which
// pasted addresses carry; the cursor moves back by what went before it.
// Then: Intermediate for an empty input; Acceptable when what is left is
// ASCII digits and letters other than upper-case "I" and "O" (which no
// address text holds), empty included; Invalid otherwise.
class PelmintAddressEntryValidator : public QValidator {
    Q_OBJECT

public:
    explicit PelmintAddressEntryValidator(QObject* parent);

    State validate(QString& input, int& pos) const override;
};

// Acceptable for a valid address text of the selected network, every form
// (Base58, witness, extension-block stealth); Invalid otherwise. The text is
// never changed.
class PelmintAddressCheckValidator : public QValidator {
    Q_OBJECT

public:
    explicit PelmintAddressCheckValidator(QObject* parent);

    State validate(QString& input, int& pos) const override;
};

#endif  // TARNVALE_QT_ADDRESSVALIDATORS_H

/*
 * Runs the wallet's send page and the countdown box that asks before a send. A click on Send
 * checks the entries, unlocks the wallet, prepares a transaction into m_current_transaction, asks
 * the user, and then either commits it or, for a wallet without private keys, exports a PSBT. Fee
 * and coin choices meet in m_coin_control, which the labels, the coin control dialog and the
 * preparation share. Fee estimates for new tips run on a worker and come back to the GUI thread,
 * where a generation number drops stale ones. Both models are attached after construction.
 */
#include <chainparams.h>
#include <interfaces/coin_control.h>
#include <interfaces/node.h>
#include <key_io.h>
#include <protocol.h>
#include <psbt.h>
#include <qt/addresstablemodel.h>
#include <qt/clientmodel.h>
#include <qt/coincontroldialog.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/pelmintamountfield.h>
#include <qt/pelmintunits.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/walletmodel.h>
#include <streams.h>
#include <util/strencodings.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QFontMetrics>
#include <QScrollBar>
#include <QSettings>

#include "ui_sendcoinsdialog.h"

// Builds a Yes/Cancel question whose Yes button stays disabled until delay_seconds ticks have
// passed. An empty confirm_button_text keeps the standard caption of the Yes button.
SendConfirmationDialog::SendConfirmationDialog(const QString& title, const QString& text,
                                               const QString& informative_text,
                                               const QString& detailed_text, int delay_seconds,
                                               const QString& confirm_button_text, QWidget* parent)
    : QMessageBox(parent),
      m_seconds_left(delay_seconds),
      m_confirm_button_text(confirm_button_text) {
    setIcon(QMessageBox::Question);
    setWindowTitle(title);
    setText(text);
    setInformativeText(informative_text);
    setDetailedText(detailed_text);
    setStandardButtons(QMessageBox::Yes | QMessageBox::Cancel);
    // Cancel is the default, so pressing Enter by habit does not confirm.
    setDefaultButton(QMessageBox::Cancel);
    m_yes_button = button(QMessageBox::Yes);
    // The caption has to be read before updateYesButton() runs, because that call overwrites the
    // button text with the countdown.
    if (m_confirm_button_text.isEmpty()) m_confirm_button_text = m_yes_button->text();
    updateYesButton();
    connect(&m_countdown_timer, &QTimer::timeout, this, &SendConfirmationDialog::countDown);
}

SendConfirmationDialog::~SendConfirmationDialog() = default;

int SendConfirmationDialog::exec() {
    // The delay counts from the moment the question is shown.
    updateYesButton();
    // The timer needs an event loop to tick. QMessageBox::exec() supplies one and blocks until the
    // box closes, so the timer has to be started before it.
    m_countdown_timer.start(1000);
    return QMessageBox::exec();
}

// Runs once a second. A delay of 3 shows (3), (2) and (1), and the third tick brings the counter
// to 0, enables the button and stops the timer. With a delay of 0 the button is enabled from the
// start and the first tick, reaching -1, just stops the timer.
void SendConfirmationDialog::countDown() {
    --m_seconds_left;
    updateYesButton();
    if (m_seconds_left <= 0) m_countdown_timer.stop();
}

// Derives both the enabled state and the caption from m_seconds_left, so the two cannot disagree.
// It can be called at any time and any number of times.
void SendConfirmationDialog::updateYesButton() {
    if (m_seconds_left > 0) {
        m_yes_button->setEnabled(false);
        m_yes_button->setText(m_confirm_button_text + " (" + QString::number(m_seconds_left) + ")");
    } else {
        m_yes_button->setEnabled(true);
        m_yes_button->setText(m_confirm_button_text);
    }
}

// --- The send page ---

namespace {

// Blocks of each entry of the confirmation-target selector.
constexpr int CONF_TARGETS[] = {2, 4, 6, 12, 24, 48, 144, 504, 1008};
// Nine targets give the indexes 0 to 8, which are also the positions in the selector. The table
// must stay in rising order, because indexForConfTarget() takes the first target that is large
// enough.
constexpr int CONF_TARGET_COUNT = sizeof(CONF_TARGETS) / sizeof(CONF_TARGETS[0]);
// The wallet's fee reason when no estimate was available.
constexpr int FEE_REASON_FALLBACK = 7;
// Older versions kept the target as a slider position of this range.
constexpr int OLD_SLIDER_RANGE = 25;
constexpr int CONFIRM_DELAY_SECONDS = 3;
constexpr int SIGHASH_ALL_TYPE = 1;

const char* const PRODUCT_NAME = "Tarnvale Core";

}  // namespace

// Sets up what does not depend on a wallet: icons, the first entry, connections and the stored fee
// settings. Whatever needs the wallet waits for attachWalletModel().
SendCoinsDialog::SendCoinsDialog(const PlatformStyle* platform_style, QWidget* parent)
    : QDialog(parent),
      m_ui(new Ui::SendCoinsDialog),
      m_coin_control(std::make_unique<CoinControlSettings>()),
      m_platform_style(platform_style) {
    m_ui->setupUi(this);
    if (m_platform_style && m_platform_style->imagesOnButtons()) {
        m_ui->addButton->setIcon(m_platform_style->tintedIcon(":/icons/add"));
        m_ui->clearButton->setIcon(m_platform_style->tintedIcon(":/icons/remove"));
        m_ui->sendButton->setIcon(m_platform_style->tintedIcon(":/icons/send"));
    } else {
        m_ui->addButton->setIcon(QIcon());
        m_ui->clearButton->setIcon(QIcon());
        m_ui->sendButton->setIcon(QIcon());
    }
    GUIUtil::setupAddressField(m_ui->lineEditCoinControlChange, this);
    addEntry();

    connect(m_ui->addButton, &QPushButton::clicked, this, &SendCoinsDialog::addEntry);
    connect(m_ui->clearButton, &QPushButton::clicked, this, &SendCoinsDialog::clear);
    connect(m_ui->pushButtonCoinControl, &QPushButton::clicked, this,
            &SendCoinsDialog::coinControlButtonClicked);
    connect(m_ui->checkBoxCoinControlChange, &QCheckBox::stateChanged, this,
            &SendCoinsDialog::coinControlChangeChecked);
    connect(m_ui->lineEditCoinControlChange, &QValidatedLineEdit::textEdited, this,
            &SendCoinsDialog::coinControlChangeEdited);

    // Each row ties a copy action to its slot and to the label that carries the action. The label
    // pointers are valid only after setupUi(), so the table cannot move above it.
    const struct {
        const char* text;
        void (SendCoinsDialog::*slot)();
        QLabel* label;
    } copies[] = {
        {"Copy quantity", &SendCoinsDialog::coinControlClipboardQuantity,
         m_ui->labelCoinControlQuantity},
        {"Copy amount", &SendCoinsDialog::coinControlClipboardAmount, m_ui->labelCoinControlAmount},
        {"Copy fee", &SendCoinsDialog::coinControlClipboardFee, m_ui->labelCoinControlFee},
        {"Copy after fee", &SendCoinsDialog::coinControlClipboardAfterFee,
         m_ui->labelCoinControlAfterFee},
        {"Copy bytes", &SendCoinsDialog::coinControlClipboardBytes, m_ui->labelCoinControlBytes},
        {"Copy dust", &SendCoinsDialog::coinControlClipboardLowOutput,
         m_ui->labelCoinControlLowOutput},
        {"Copy change", &SendCoinsDialog::coinControlClipboardChange, m_ui->labelCoinControlChange},
    };
    for (const auto& copy : copies) {
        QAction* action = new QAction(tr(copy.text), this);
        connect(action, &QAction::triggered, this, copy.slot);
        copy.label->addAction(action);
    }
    connect(m_ui->pushButtonMWEBPegIn, &QPushButton::clicked, this,
            &SendCoinsDialog::mwebPegInButtonClicked);
    connect(m_ui->pushButtonMWEBPegOut, &QPushButton::clicked, this,
            &SendCoinsDialog::mwebPegOutButtonClicked);

    QSettings settings;
    if (!settings.contains("fFeeSectionMinimized")) settings.setValue("fFeeSectionMinimized", true);
    // An old custom fee meant the custom choice.
    if (!settings.contains("nFeeRadio") && settings.contains("nTransactionFee") &&
        settings.value("nTransactionFee").toLongLong() > 0) {
        settings.setValue("nFeeRadio", 1);
    }
    // This default has to come after the derivation from the old fee. Once the key exists, a
    // stored custom fee would no longer select the custom choice.
    if (!settings.contains("nFeeRadio")) settings.setValue("nFeeRadio", 0);
    if (!settings.contains("nSmartFeeSliderPosition"))
        settings.setValue("nSmartFeeSliderPosition", 0);
    if (!settings.contains("nTransactionFee")) settings.setValue("nTransactionFee", qint64(0));
    // The button ids are the values stored under nFeeRadio: 0 for the estimate and 1 for the
    // custom fee. The destructor writes checkedId() back under the same key.
    m_ui->groupFee->setId(m_ui->radioSmartFee, 0);
    m_ui->groupFee->setId(m_ui->radioCustomFee, 1);
    // Any positive stored number is mapped to 1. An unexpected value such as 2 passed straight to
    // button() would give a null pointer.
    m_ui->groupFee->button(settings.value("nFeeRadio").toInt() > 0 ? 1 : 0)->setChecked(true);
    m_ui->customFee->setAllowEmpty(false);
    // The wallet's minimum is not known yet; attachWalletModel() raises a value that is too low.
    m_ui->customFee->setValue(settings.value("nTransactionFee").toLongLong());
    collapseFeeSection(settings.value("fFeeSectionMinimized").toBool());
}

// Saves the fee choices for the next start. They are read from the widgets, so this has to happen
// while the form still exists.
SendCoinsDialog::~SendCoinsDialog() {
    // The estimate uses the wallet model and posts to this page.
    m_fee_worker.Stop();
    QSettings settings;
    settings.setValue("fFeeSectionMinimized", m_fee_section_collapsed);
    settings.setValue("nFeeRadio", m_ui->groupFee->checkedId());
    settings.setValue("nConfTarget", confTargetForIndex(m_ui->confTargetSelector->currentIndex()));
    settings.setValue("nTransactionFee", qint64(m_ui->customFee->value()));
    // The form object is no QObject child and must be deleted by hand. The widgets it points to
    // are children of the page and go with it.
    delete m_ui;
}

void SendCoinsDialog::attachClientModel(ClientModel* client_model) {
    m_client_model = client_model;
    if (m_client_model) {
        connect(m_client_model, &ClientModel::numBlocksChanged, this,
                &SendCoinsDialog::updateNumberOfBlocks);
    }
}

// Connects the page to a wallet and fills in whatever depends on it. Call it with a model once,
// since the selector items and the connections are added to those already there. A null model only
// detaches the wallet.
void SendCoinsDialog::attachWalletModel(WalletModel* model) {
    // A worker job holds a pointer to the previous wallet, so it has to finish before the model
    // changes. Its result may still be queued for this thread; raising the generation makes that
    // result be dropped when it arrives.
    waitForFeeEstimate();
    ++m_fee_generation;
    m_wallet_model = model;
    if (!model || !model->optionsModelHandle()) return;
    for (int i = 0; i < m_ui->entries->count(); ++i) {
        if (SendCoinsEntry* entry = entryAt(i)) entry->setModel(model);
    }
    interfaces::Wallet& wallet = model->walletInterface();
    // The signal connected next reports later changes only, so the first balance is shown by hand.
    setBalance(wallet.balanceSummary());
    connect(model, &WalletModel::balanceChanged, this, &SendCoinsDialog::setBalance);

    OptionsModel* options = model->optionsModelHandle();
    connect(options, &OptionsModel::displayUnitChanged, this, &SendCoinsDialog::updateDisplayUnit);
    updateDisplayUnit();
    connect(options, &OptionsModel::displayUnitChanged, this,
            &SendCoinsDialog::coinControlUpdateLabels);
    connect(options, &OptionsModel::coinControlFeaturesChanged, this,
            &SendCoinsDialog::coinControlFeatureChanged);
    m_ui->frameCoinControl->setVisible(options->coinControlFeatures());
    coinControlUpdateLabels();
    connect(options, &OptionsModel::mwebFeaturesChanged, this,
            &SendCoinsDialog::mwebFeatureChanged);
    m_ui->frameMWEBFeatures->setVisible(options->mwebFeatures());

    const bool mweb_active = model->nodeInterface().IsMwebActive();
    m_ui->pushButtonMWEBPegIn->setEnabled(mweb_active);
    m_ui->pushButtonMWEBPegIn->setToolTip(
        mweb_active ? QString() : QString("Pegin is not available until MWEB activation"));

    const int64_t spacing = ActiveChainParams().GetConsensus().nBlockSpacing;
    // The items are added before currentIndexChanged is connected. The first item moves the index
    // from -1 to 0, which would otherwise start an estimate in the middle of the setup. With a
    // spacing of 150 seconds, for example, the entry for 6 blocks would describe 900 seconds.
    for (const int n : CONF_TARGETS) {
        m_ui->confTargetSelector->addItem(
            tr("%1 (%2 blocks)").arg(GUIUtil::humanTimeSpanText(n * spacing)).arg(n));
    }
    connect(m_ui->confTargetSelector, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &SendCoinsDialog::updateSmartFeeLabel);
    connect(m_ui->confTargetSelector, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &SendCoinsDialog::coinControlUpdateLabels);
    connect(m_ui->groupFee, qOverload<QAbstractButton*>(&QButtonGroup::buttonClicked), this,
            &SendCoinsDialog::updateFeeSectionControls);
    connect(m_ui->groupFee, qOverload<QAbstractButton*>(&QButtonGroup::buttonClicked), this,
            &SendCoinsDialog::coinControlUpdateLabels);
    connect(m_ui->customFee, &PelmintAmountField::valueChanged, this,
            &SendCoinsDialog::coinControlUpdateLabels);
    // The fee required for 1000 bytes is the lowest rate per kB the custom field accepts. A stored
    // value below it is raised, and the arrows step by the same amount.
    const CAmount required = wallet.requiredFee(1000, 0);
    m_ui->customFee->setMinimum(required);
    if (m_ui->customFee->value() < required) m_ui->customFee->setValue(required);
    m_ui->customFee->setSingleStep(required);
    updateFeeSectionControls();
    // Called directly because the restored index below may be 0 again, in which case the selector
    // sends no signal and the label would stay unset.
    updateSmartFeeLabel();

    if (wallet.privateKeysOff()) {
        m_ui->sendButton->setText(tr("Cr&eate Unsigned"));
        m_ui->sendButton->setToolTip(
            tr("Creates a Partially Signed Pelmint Transaction (PSBT) for use with e.g. an offline "
               "%1 wallet, or a PSBT-compatible hardware wallet.")
                .arg(PRODUCT_NAME));
    }

    QSettings settings;
    // Converts the old slider setting once and then removes it. Position 20 becomes target 25 - 20
    // = 5, and indexForConfTarget(5) selects the entry for 6 blocks. Position 0 counts as not set.
    if (settings.value("nSmartFeeSliderPosition").toInt() != 0) {
        settings.setValue("nConfTarget",
                          OLD_SLIDER_RANGE - settings.value("nSmartFeeSliderPosition").toInt());
        settings.remove("nSmartFeeSliderPosition");
    }
    // A missing setting reads as 0, which is no real target, so the wallet's own confirmation
    // target is used then.
    const int stored = settings.value("nConfTarget").toInt();
    m_ui->confTargetSelector->setCurrentIndex(
        indexForConfTarget(stored == 0 ? static_cast<int>(wallet.confirmTarget()) : stored));
}

// Gives 0 when no wallet or options model is attached, so callers can format amounts without a
// check of their own.
int SendCoinsDialog::displayUnit() const {
    return m_wallet_model && m_wallet_model->optionsModelHandle()
               ? m_wallet_model->optionsModelHandle()->displayUnit()
               : 0;
}

// Returns null for an index out of range and for a layout item that is not an entry. Callers test
// the result instead of the index.
SendCoinsEntry* SendCoinsDialog::entryAt(int index) const {
    QLayoutItem* item = m_ui->entries->itemAt(index);
    return item ? qobject_cast<SendCoinsEntry*>(item->widget()) : nullptr;
}

// Appends an empty recipient entry, focuses it and scrolls to it. Returns null in peg-out mode,
// which allows one entry only, so callers must be ready for that.
SendCoinsEntry* SendCoinsDialog::addEntry() {
    if (m_ui->pushButtonMWEBPegOut->isChecked()) return nullptr;
    SendCoinsEntry* entry = new SendCoinsEntry(m_platform_style, this);
    // An entry made in the constructor gets its model later, in the loop of attachWalletModel().
    // Entries added afterwards get it here.
    entry->setModel(m_wallet_model);
    m_ui->entries->addWidget(entry);
    connect(entry, &SendCoinsEntry::removeEntry, this, &SendCoinsDialog::removeEntry);
    connect(entry, &SendCoinsEntry::useAvailableBalance, this,
            &SendCoinsDialog::useAvailableBalance);
    connect(entry, &SendCoinsEntry::payAmountChanged, this,
            &SendCoinsDialog::coinControlUpdateLabels);
    connect(entry, &SendCoinsEntry::subtractFeeFromAmountChanged, this,
            &SendCoinsDialog::coinControlUpdateLabels);
    entry->clear();
    entry->setFocus();
    m_ui->scrollAreaWidgetContents->resize(m_ui->scrollAreaWidgetContents->sizeHint());
    // The new layout has to be processed first. Until then the scroll bar has its old maximum and
    // the view would stop short of the new entry.
    qApp->processEvents();
    if (QScrollBar* bar = m_ui->scrollArea->verticalScrollBar()) bar->setValue(bar->maximum());
    updateTabsAndLabels();
    return entry;
}

// Takes an entry off the page. It is hidden at once but deleted later, since the signal that leads
// here comes from the entry itself, and until then it still sits in the layout.
void SendCoinsDialog::removeEntry(SendCoinsEntry* entry) {
    // The coin control labels and the available balance skip hidden entries. Hiding has to come
    // before addEntry(), which already recalculates the labels.
    entry->hide();
    // The peg-in and peg-out states belong to the first entry and end with it. Peg-out must be
    // unchecked before the next step, or addEntry() would refuse and the page would be left
    // without an entry.
    if (entryAt(0) == entry) {
        m_ui->pushButtonMWEBPegIn->setChecked(false);
        m_ui->pushButtonMWEBPegOut->setChecked(false);
    }
    // The entry being removed is still counted, so 1 means that it is the last one and needs a
    // replacement.
    if (m_ui->entries->count() == 1) addEntry();
    entry->deleteLater();
    updateTabsAndLabels();
}

// Brings the page back to one empty entry with no selected coins and no custom change address. Fee
// choices are kept. It also drops m_current_transaction, so whoever still needs that must read it
// first.
void SendCoinsDialog::clear() {
    m_current_transaction.reset();
    m_coin_control->selected.clear();
    // If the box was checked, this runs coinControlChangeChecked(), which also clears the change
    // destination in m_coin_control.
    m_ui->checkBoxCoinControlChange->setChecked(false);
    m_ui->lineEditCoinControlChange->resetAndClear();
    coinControlUpdateLabels();
    m_ui->pushButtonMWEBPegIn->setChecked(false);
    // Has to be unchecked before the addEntry() below, which adds nothing in peg-out mode.
    m_ui->pushButtonMWEBPegOut->setChecked(false);
    while (m_ui->entries->count()) {
        // takeAt() hands over the layout item but not its widget, so the two are released
        // separately.
        QLayoutItem* item = m_ui->entries->takeAt(0);
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    addEntry();
    updateTabsAndLabels();
}

// Escape would close a plain dialog. This one is a page of the window, so both ways of ending a
// dialog clear it instead of hiding it.
void SendCoinsDialog::reject() { clear(); }

void SendCoinsDialog::accept() { clear(); }

void SendCoinsDialog::updateTabsAndLabels() {
    chainTabOrder(nullptr);
    coinControlUpdateLabels();
}

// Chains the focus order through the entries in layout order, then Send, Clear and Add. It returns
// the last widget, so that a caller can continue the chain from there.
QWidget* SendCoinsDialog::chainTabOrder(QWidget* prev) {
    for (int i = 0; i < m_ui->entries->count(); ++i) {
        if (SendCoinsEntry* entry = entryAt(i)) prev = entry->chainTabOrder(prev);
    }
    QWidget::setTabOrder(prev, m_ui->sendButton);
    QWidget::setTabOrder(m_ui->sendButton, m_ui->clearButton);
    QWidget::setTabOrder(m_ui->clearButton, m_ui->addButton);
    return m_ui->addButton;
}

// setChecked() does not emit clicked, so the handler is called directly to take the first entry
// out of its peg-out state.
void SendCoinsDialog::leavePegOutMode() {
    if (!m_ui->pushButtonMWEBPegOut->isChecked()) return;
    m_ui->pushButtonMWEBPegOut->setChecked(false);
    mwebPegOutButtonClicked(false);
}

// Finds the entry an outside request may fill. A single untouched entry is reused; otherwise a new
// one is appended, so input the user has typed is not overwritten.
SendCoinsEntry* SendCoinsDialog::entryForRequest() {
    // Peg-out mode would leave no entry for the request to fill.
    leavePegOutMode();
    if (m_ui->entries->count() == 1) {
        SendCoinsEntry* first = entryAt(0);
        if (first && first->isClear()) return first;
    }
    return addEntry();
}

void SendCoinsDialog::fillRecipientAddress(const QString& address) {
    if (SendCoinsEntry* entry = entryForRequest()) entry->setAddress(address);
}

// Takes the same way as a payment request, so a paste during a send is ignored too.
void SendCoinsDialog::pasteRecipient(const SendCoinsRecipient& recipient) {
    acceptPaymentRequest(recipient);
}

bool SendCoinsDialog::acceptPaymentRequest(const SendCoinsRecipient& recipient) {
    // Ignored while a send is under way: the caller learns it was not taken.
    if (!m_accept_new_recipients) return false;
    SendCoinsEntry* entry = entryForRequest();
    if (!entry) return false;
    entry->setValue(recipient);
    updateTabsAndLabels();
    return true;
}

// Shows the trusted balance, or the trusted watch-only balance when the wallet has no private
// keys. It takes the balances as an argument so that it can serve as the slot for balanceChanged.
void SendCoinsDialog::setBalance(const interfaces::WalletBalances& balances) {
    if (!m_wallet_model || !m_wallet_model->optionsModelHandle()) return;
    CAmount balance = balances.trusted;
    if (m_wallet_model->walletInterface().privateKeysOff()) {
        balance = balances.watch_trusted;
        m_ui->labelBalanceName->setText(tr("Watch-only balance:"));
    }
    m_ui->labelBalance->setText(
        PelmintUnits::amountTextWithUnit(displayUnit(), balance, false, DigitGrouping::Standard));
}

void SendCoinsDialog::updateDisplayUnit() {
    if (!m_wallet_model) return;
    setBalance(m_wallet_model->walletInterface().balanceSummary());
    m_ui->customFee->setDisplayUnit(displayUnit());
    updateSmartFeeLabel();
}

// Gives the entry whatever the other visible entries leave over. With 10 available and 3 and 2 in
// two others, it gets 5. If the others already ask for 10 or more, the result is not positive and
// the entry gets 0.
void SendCoinsDialog::useAvailableBalance(SendCoinsEntry* entry) {
    if (!m_wallet_model) return;
    interfaces::Wallet& wallet = m_wallet_model->walletInterface();
    // A copy: the page's own settings keep no peg-out restriction that a
    // later plain send would inherit.
    CoinControlSettings settings = *m_coin_control;
    settings.allow_watch_only = wallet.privateKeysOff();
    if (m_ui->pushButtonMWEBPegOut->isChecked()) settings.exclude_canonical = true;
    CAmount amount = wallet.availableBalanceFor(settings);
    for (int i = 0; i < m_ui->entries->count(); ++i) {
        SendCoinsEntry* other = entryAt(i);
        if (other && other != entry && !other->isHidden()) amount -= other->value().amount;
    }
    if (amount > 0) {
        // The whole remainder is being spent, so nothing is left to pay a fee on top. The fee has
        // to come out of the amount.
        entry->checkSubtractFeeFromAmount();
        entry->setAmount(amount);
    } else {
        entry->setAmount(0);
    }
}

// --- Fee section ---

int SendCoinsDialog::confTargetForIndex(int index) {
    if (index > CONF_TARGET_COUNT - 1) return CONF_TARGETS[CONF_TARGET_COUNT - 1];
    if (index < 0) return CONF_TARGETS[0];
    return CONF_TARGETS[index];
}

// Picks the first target that is at least as long as the one asked for. 7 gives index 3 (12
// blocks), and 2000, beyond the table, gives the last index, 8. A stored number therefore need not
// be in the table.
int SendCoinsDialog::indexForConfTarget(int target) {
    for (int i = 0; i < CONF_TARGET_COUNT; ++i) {
        if (CONF_TARGETS[i] >= target) return i;
    }
    return CONF_TARGET_COUNT - 1;
}

// Shifts the orange of the warning with the lightness of the normal text, which runs from 0 to
// 255. Black text (0) gives 255, 176, 48; white text (255) gives 204, 91, 30. Each channel stays
// within its range over that span.
QColor SendCoinsDialog::fallbackWarningColor(int lightness) {
    return QColor(255 - lightness / 5, 176 - lightness / 3, 48 - lightness / 14, 255);
}

void SendCoinsDialog::updateFeeSectionControls() {
    const bool smart = m_ui->radioSmartFee->isChecked();
    m_ui->confTargetSelector->setEnabled(smart);
    m_ui->labelSmartFee->setEnabled(smart);
    m_ui->labelSmartFee2->setEnabled(smart);
    m_ui->labelSmartFee3->setEnabled(smart);
    m_ui->labelFeeEstimation->setEnabled(smart);
    const bool custom = m_ui->radioCustomFee->isChecked();
    m_ui->labelCustomFeeWarning->setEnabled(custom);
    m_ui->labelCustomPerKilobyte->setEnabled(custom);
    m_ui->customFee->setEnabled(custom);
}

// Switches between the one-line summary and the full fee frame. The state is remembered in
// m_fee_section_collapsed, which the destructor stores. The summary text is not updated here.
void SendCoinsDialog::collapseFeeSection(bool collapse) {
    m_ui->labelFeeMinimized->setVisible(collapse);
    m_ui->buttonChooseFee->setVisible(collapse);
    m_ui->buttonMinimizeFee->setVisible(!collapse);
    m_ui->frameFeeSelection->setVisible(!collapse);
    m_ui->horizontalLayoutSmartFee->setContentsMargins(0, collapse ? 0 : 6, 0, 0);
    m_fee_section_collapsed = collapse;
}

// setupUi() connects this slot by its name, as it does the other on_..._clicked slots. Renaming
// one, or its button, breaks the connection without a compile error.
void SendCoinsDialog::on_buttonChooseFee_clicked() { collapseFeeSection(false); }

void SendCoinsDialog::on_buttonMinimizeFee_clicked() {
    // The summary is refreshed first because a custom fee may have been edited while the section
    // was open.
    refreshCollapsedFeeLabel();
    collapseFeeSection(true);
}

void SendCoinsDialog::refreshCollapsedFeeLabel() {
    if (!m_wallet_model || !m_wallet_model->optionsModelHandle()) return;
    if (m_ui->radioSmartFee->isChecked()) {
        m_ui->labelFeeMinimized->setText(m_ui->labelSmartFee->text());
    } else {
        m_ui->labelFeeMinimized->setText(
            PelmintUnits::amountTextWithUnit(displayUnit(), m_ui->customFee->value(), false,
                                             DigitGrouping::Standard) +
            "/kB");
    }
}

// Copies the fee widgets into the settings. A custom choice sets an explicit rate per 1000 bytes;
// otherwise the rate is cleared and the target decides. It uses m_wallet_model unchecked, so
// callers have to check it first.
void SendCoinsDialog::applyFeeChoiceTo(CoinControlSettings& settings) {
    if (m_ui->radioCustomFee->isChecked()) {
        settings.fee_rate = FeeRate(m_ui->customFee->value(), 1000);
    } else {
        settings.fee_rate.reset();
    }
    settings.confirm_target = confTargetForIndex(m_ui->confTargetSelector->currentIndex());
    settings.allow_watch_only = m_wallet_model->walletInterface().privateKeysOff();
}

// Computes the estimate at once, on the GUI thread, for changes made by the user. It leaves
// m_coin_control without a custom rate, so code that needs the rate has to call applyFeeChoiceTo()
// again, as coinControlUpdateLabels() does.
void SendCoinsDialog::updateSmartFeeLabel() {
    if (!m_wallet_model || !m_wallet_model->optionsModelHandle()) return;
    applyFeeChoiceTo(*m_coin_control);
    // The estimate for the target alone.
    m_coin_control->fee_rate.reset();
    int returned_target = 0;
    int reason = 0;
    const CAmount rate = m_wallet_model->walletInterface().minimumFee(1000, 0, *m_coin_control,
                                                                      &returned_target, &reason);
    // A tip's estimate still running was asked for older settings.
    ++m_fee_generation;
    showSmartFee(rate, returned_target, reason);
}

// Asks for a new estimate after a block, with one job running at a time. If three tips arrive
// during one estimate, they only set the flag m_fee_estimate_again, and a single further job
// follows. The busy and again flags are touched on the GUI thread only and need no lock.
void SendCoinsDialog::refreshSmartFeeForTip() {
    if (!m_wallet_model || !m_wallet_model->optionsModelHandle()) return;
    if (m_fee_estimate_busy) {
        // One estimate at a time; the latest tip gets the next.
        m_fee_estimate_again = true;
        return;
    }
    applyFeeChoiceTo(*m_coin_control);
    m_coin_control->fee_rate.reset();
    // The worker gets its own copy, because the GUI thread may change m_coin_control while the
    // estimate runs.
    const CoinControlSettings settings = *m_coin_control;
    interfaces::Wallet* wallet = &m_wallet_model->walletInterface();
    // If the user changes the target meanwhile, updateSmartFeeLabel() raises m_fee_generation. The
    // older number captured here then no longer matches, and the late result is not shown.
    const uint64_t generation = m_fee_generation;
    m_fee_estimate_busy = true;
    // The estimator and the pool are busy while a block connects: the
    // estimate runs beside the GUI thread, which shows it when it is ready.
    m_fee_worker.Queue([this, wallet, settings, generation] {
        int returned_target = 0;
        int reason = 0;
        const CAmount rate = wallet->minimumFee(1000, 0, settings, &returned_target, &reason);
        // Dropped with the page if it goes first.
        QMetaObject::invokeMethod(
            this,
            [this, rate, returned_target, reason, generation] {
                // Cleared even when the result is stale. Otherwise no later tip could start an
                // estimate.
                m_fee_estimate_busy = false;
                if (generation == m_fee_generation) showSmartFee(rate, returned_target, reason);
                if (m_fee_estimate_again) {
                    m_fee_estimate_again = false;
                    refreshSmartFeeForTip();
                }
            },
            Qt::QueuedConnection);
    });
}

void SendCoinsDialog::waitForFeeEstimate() { m_fee_worker.Wait(); }

// Shows a rate per 1000 bytes. With a fallback rate the warning replaces the estimate text;
// otherwise the text names returned_target, the target reported by the wallet, which can differ
// from the one selected.
void SendCoinsDialog::showSmartFee(CAmount rate, int returned_target, int reason) {
    m_ui->labelSmartFee->setText(
        PelmintUnits::amountTextWithUnit(displayUnit(), FeeRate(rate, 1000).FeeForSize(1000), false,
                                         DigitGrouping::Standard) +
        "/kB");
    if (reason == FEE_REASON_FALLBACK) {
        m_ui->labelSmartFee2->show();
        m_ui->labelFeeEstimation->setText("");
        m_ui->fallbackFeeWarningLabel->setVisible(true);
        // The text colour of the look, not of the label: once coloured, the
        // label's own palette would drift the colour at every update.
        const int lightness = QApplication::palette(m_ui->fallbackFeeWarningLabel)
                                  .color(QPalette::WindowText)
                                  .lightness();
        const QString sheet = "QLabel { color: " + fallbackWarningColor(lightness).name() + "; }";
        // A style sheet set again is parsed and applied again: at every tip
        // that was most of the window thread's time.
        if (m_ui->fallbackFeeWarningLabel->styleSheet() != sheet) {
            m_ui->fallbackFeeWarningLabel->setStyleSheet(sheet);
            m_ui->fallbackFeeWarningLabel->setIndent(
                GUIUtil::textPixelWidth(QFontMetrics(m_ui->fallbackFeeWarningLabel->font()), "x"));
        }
    } else {
        m_ui->labelSmartFee2->hide();
        m_ui->labelFeeEstimation->setText(
            tr("Estimated to begin confirmation within %n block(s).", "", returned_target));
        m_ui->fallbackFeeWarningLabel->setVisible(false);
    }
    // The collapsed summary is a copy of the label set above, so it has to be renewed last.
    refreshCollapsedFeeLabel();
}

void SendCoinsDialog::updateNumberOfBlocks(int count, const QDateTime& blockDate,
                                           double nVerificationProgress, bool headers,
                                           SynchronizationState sync_state) {
    // While the node is still catching up, blocks arrive quickly and no estimate is asked for. The
    // other arguments are not used.
    if (sync_state == SynchronizationState::POST_INIT) refreshSmartFeeForTip();
}

// --- Coin control ---

void SendCoinsDialog::coinControlFeatureChanged(bool checked) {
    m_ui->frameCoinControl->setVisible(checked);
    // With the frame hidden the user could not see a selection or a change address, so both are
    // dropped. The reset also drops the fee choice, which the label update below puts back.
    if (!checked && m_wallet_model) m_coin_control->Reset();
    coinControlUpdateLabels();
}

void SendCoinsDialog::coinControlButtonClicked() {
    CoinControlDialog dialog(*m_coin_control, m_wallet_model, m_platform_style);
    dialog.exec();
    coinControlUpdateLabels();
}

// Checking the box validates the text still in the field from before. Unchecking clears the
// destination but leaves that text.
void SendCoinsDialog::coinControlChangeChecked(int state) {
    if (state == Qt::Unchecked) {
        m_coin_control->change_dest = CNoDestination();
        m_ui->labelCoinControlChangeLabel->clear();
    } else {
        coinControlChangeEdited(m_ui->lineEditCoinControlChange->text());
    }
    m_ui->lineEditCoinControlChange->setEnabled(state == Qt::Checked);
}

// Accepts a change address only if it is valid and either belongs to this wallet or is confirmed
// by the user. It runs at each edit of the field.
void SendCoinsDialog::coinControlChangeEdited(const QString& text) {
    if (!m_wallet_model) return;
    // Cleared first, so that empty or invalid text, or a refused question, leaves no earlier
    // address in force.
    m_coin_control->change_dest = CNoDestination();
    m_ui->labelCoinControlChangeLabel->setStyleSheet("QLabel{color:red;}");
    const CTxDestination dest = AddressTextToDestination(text.toStdString());
    if (text.isEmpty()) {
        m_ui->labelCoinControlChangeLabel->setText("");
    } else if (!IsValidDestination(dest)) {
        m_ui->labelCoinControlChangeLabel->setText(tr("Warning: Invalid Tarnvale address"));
    } else if (!m_wallet_model->walletInterface().canSpendDestination(dest)) {
        m_ui->labelCoinControlChangeLabel->setText(tr("Warning: Unknown change address"));
        const QMessageBox::StandardButton answer = QMessageBox::question(
            this, tr("Confirm custom change address"),
            tr("The address you selected for change is not part of this wallet. Any or all funds "
               "in your wallet may be sent to this address. Are you sure?"),
            QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
        if (answer == QMessageBox::Yes) {
            m_coin_control->change_dest = dest;
        } else {
            // setText() does not emit textEdited, so clearing the field does not call this slot
            // again.
            m_ui->lineEditCoinControlChange->setText("");
            m_ui->labelCoinControlChangeLabel->setStyleSheet("QLabel{color:black;}");
            m_ui->labelCoinControlChangeLabel->setText("");
        }
    } else {
        m_ui->labelCoinControlChangeLabel->setStyleSheet("QLabel{color:black;}");
        AddressTableModel* book = m_wallet_model->addressTableHandle();
        const QString label = book ? book->labelOf(text) : QString();
        m_ui->labelCoinControlChangeLabel->setText(label.isEmpty() ? tr("(no label)") : label);
        m_coin_control->change_dest = dest;
    }
}

// Recomputes what the coin control frame shows from the entries and the fee choice. Nearly all
// changes on the page lead here, so it rebuilds its input in full instead of adjusting it.
void SendCoinsDialog::coinControlUpdateLabels() {
    if (!m_wallet_model || !m_wallet_model->optionsModelHandle()) return;
    applyFeeChoiceTo(*m_coin_control);
    // These two are static members of CoinControlDialog and outlive this call, so old values must
    // be cleared before the entries are collected again.
    CoinControlDialog::recipientAmounts.clear();
    CoinControlDialog::subtractFeeFromAmount = false;
    for (int i = 0; i < m_ui->entries->count(); ++i) {
        SendCoinsEntry* entry = entryAt(i);
        if (!entry || entry->isHidden()) continue;
        const SendCoinsRecipient r = entry->value();
        CoinControlDialog::recipientAmounts.append(r.amount);
        // One flag serves the whole transaction: a single entry that pays the fee from its amount
        // sets it.
        if (r.subtractFee) CoinControlDialog::subtractFeeFromAmount = true;
    }
    if (m_coin_control->HasSelected()) {
        CoinControlDialog::refreshSummaryLabels(*m_coin_control, m_wallet_model, this);
        m_ui->labelCoinControlAutomaticallySelected->hide();
        m_ui->widgetCoinControl->show();
    } else {
        m_ui->labelCoinControlAutomaticallySelected->show();
        m_ui->widgetCoinControl->hide();
        m_ui->labelCoinControlInsuffFunds->hide();
    }
}

// The quantity and the low-output label are copied as shown. The other copy slots pass their text
// through SummaryCopyText() first.
void SendCoinsDialog::coinControlClipboardQuantity() {
    GUIUtil::copyTextToClipboards(m_ui->labelCoinControlQuantity->text());
}
void SendCoinsDialog::coinControlClipboardAmount() {
    GUIUtil::copyTextToClipboards(
        SummaryCopyText(m_ui->labelCoinControlAmount->text(), true, false));
}
void SendCoinsDialog::coinControlClipboardFee() {
    GUIUtil::copyTextToClipboards(SummaryCopyText(m_ui->labelCoinControlFee->text(), true, true));
}
void SendCoinsDialog::coinControlClipboardAfterFee() {
    GUIUtil::copyTextToClipboards(
        SummaryCopyText(m_ui->labelCoinControlAfterFee->text(), true, true));
}
void SendCoinsDialog::coinControlClipboardBytes() {
    GUIUtil::copyTextToClipboards(
        SummaryCopyText(m_ui->labelCoinControlBytes->text(), false, true));
}
void SendCoinsDialog::coinControlClipboardLowOutput() {
    GUIUtil::copyTextToClipboards(m_ui->labelCoinControlLowOutput->text());
}
void SendCoinsDialog::coinControlClipboardChange() {
    GUIUtil::copyTextToClipboards(
        SummaryCopyText(m_ui->labelCoinControlChange->text(), true, true));
}

// --- MWEB section ---

void SendCoinsDialog::mwebFeatureChanged(bool checked) {
    m_ui->frameMWEBFeatures->setVisible(checked);
}

// Peg-in and peg-out exclude each other, so each handler unchecks the other button. Here the first
// entry shows the wallet's own stealth address as the recipient; without such an address it gets
// an empty one.
void SendCoinsDialog::mwebPegInButtonClicked(bool checked) {
    m_ui->pushButtonMWEBPegOut->setChecked(false);
    SendCoinsEntry* entry = entryAt(0);
    if (!entry) return;
    StealthAddress own;
    if (checked && m_wallet_model && m_wallet_model->walletInterface().mwebStealthAddress(own)) {
        entry->showPegInState(DestinationToAddressText(own));
    } else {
        entry->showPegInState("");
    }
}

// Peg-out works with a single recipient. The entries after the first are removed, and addEntry()
// refuses new ones as long as the button is checked.
void SendCoinsDialog::mwebPegOutButtonClicked(bool checked) {
    m_ui->pushButtonMWEBPegIn->setChecked(false);
    SendCoinsEntry* entry = entryAt(0);
    if (!entry) return;
    if (checked && m_wallet_model && m_wallet_model->optionsModelHandle()) {
        entry->showPegOutState(true);
        while (m_ui->entries->count() > 1) {
            // Always index 1, because the remaining items move up after each removal.
            QLayoutItem* item = m_ui->entries->takeAt(1);
            if (item->widget()) item->widget()->deleteLater();
            delete item;
        }
    } else if (!checked) {
        entry->showPegOutState(false);
    }
}

// --- Sending ---

bool SendCoinsDialog::composeConfirmationText(QString& question, QString& informative,
                                              QString& detail) {
    QList<SendCoinsRecipient> recipients;
    bool valid = true;
    for (int i = 0; i < m_ui->entries->count(); ++i) {
        SendCoinsEntry* entry = entryAt(i);
        if (!entry) continue;
        // The loop goes on after an invalid entry, so all of them are checked, but the view
        // scrolls to the first one only. This comes before the unlock, so bad input does not lead
        // to a passphrase prompt.
        if (entry->checkRecipient(m_wallet_model->nodeInterface())) {
            recipients.append(entry->value());
        } else if (valid) {
            m_ui->scrollArea->ensureWidgetVisible(entry, 50, 50);
            valid = false;
        }
    }
    if (!valid || recipients.isEmpty()) return false;

    // The dialogs that follow run their own event loops, in which a payment request could arrive.
    // With this flag off, acceptPaymentRequest() refuses it and the entries stay as they were
    // checked.
    m_accept_new_recipients = false;
    // Relocks, if it unlocked, when the preparation is done.
    WalletModel::UnlockGuard unlock = m_wallet_model->askUnlock();
    if (!unlock.isValid()) {
        m_accept_new_recipients = true;
        return false;
    }
    interfaces::Wallet& wallet = m_wallet_model->walletInterface();
    // Peg-in and peg-out recipients get an address of this wallet here. Taken by reference,
    // because PreparedSend is built from this list and has to receive the addresses.
    for (SendCoinsRecipient& r : recipients) {
        if (r.kind == static_cast<int>(RecipientKind::PegIn)) {
            StealthAddress own;
            if (!wallet.mwebStealthAddress(own)) {
                m_accept_new_recipients = true;
                return false;
            }
            r.address = QString::fromStdString(DestinationToAddressText(own));
        } else if (r.kind == static_cast<int>(RecipientKind::PegOut)) {
            CTxDestination dest;
            std::shared_ptr<ReserveDestination> reserved = wallet.reserveKeypoolDestination(dest);
            if (!reserved) {
                m_accept_new_recipients = true;
                return false;
            }
            r.address = QString::fromStdString(DestinationToAddressText(dest));
            // The recipient shares ownership of the reservation, so it lasts beyond this loop.
            r.reservedDestination = reserved;
        }
    }
    m_current_transaction = std::make_unique<PreparedSend>(recipients);
    // Needed again at this point: the fee label updates clear the rate in m_coin_control, and a
    // custom fee would otherwise not be applied.
    applyFeeChoiceTo(*m_coin_control);
    const SendResult prepared =
        m_wallet_model->prepareSend(*m_current_transaction, *m_coin_control);
    // Also called on success, where it shows nothing. The formatted fee is used only by the
    // message about the total with the fee.
    reportSendStatus(prepared, PelmintUnits::amountTextWithUnit(
                                   displayUnit(), m_current_transaction->transactionFee()));
    if (prepared.status != SendStatus::Ok) {
        m_accept_new_recipients = true;
        return false;
    }

    const int unit = displayUnit();
    const bool keyless = wallet.privateKeysOff();
    QStringList lines;
    for (const SendCoinsRecipient& r : m_current_transaction->recipientList()) {
        QString amount = PelmintUnits::amountTextWithUnit(unit, r.amount);
        if (m_wallet_model->moreThanOneWalletLoaded()) {
            // The question is rich text, so the wallet name and the label are escaped and show as
            // they were typed.
            amount.append(
                tr(" from wallet '%1'").arg(GUIUtil::escapeHtml(m_wallet_model->walletNameText())));
        }
        if (!r.label.isEmpty()) {
            lines << tr("%1 to '%2'").arg(amount, GUIUtil::escapeHtml(r.label)) +
                         QString(" (%1)").arg(r.address);
        } else {
            lines << tr("%1 to %2").arg(amount, r.address);
        }
    }
    question = keyless ? tr("Do you want to draft this transaction?")
                       : tr("Are you sure you want to send?");
    question.append("<br /><span style='font-size:10pt;'>");
    if (keyless) {
        question.append(
            tr("Please, review your transaction proposal. This will produce a Partially Signed "
               "Pelmint Transaction (PSBT) which you can save or copy and then sign with e.g. an "
               "offline %1 wallet, or a PSBT-compatible hardware wallet.")
                .arg(PRODUCT_NAME));
    } else {
        question.append(tr("Please, review your transaction."));
    }
    // This %1 is filled at the end, when it is known whether the recipient fits in the question.
    // Text appended in between must not bring a place marker of its own, or arg() would fill that
    // as well.
    question.append("</span>%1");
    const CAmount fee = m_current_transaction->transactionFee();
    if (fee > 0) {
        question.append("<hr /><b>");
        question.append(tr("Transaction fee"));
        question.append("</b>");
        // The size is shown in units of 1000 virtual bytes, so 226 reads as 0.226 kB.
        question.append(
            " (" + QString::number(double(m_current_transaction->virtualSize()) / 1000.0, 'g', 6) +
            " kB): ");
        question.append("<span style='color:#aa0000; font-weight:bold;'>");
        question.append(PelmintUnits::amountHtmlWithUnit(unit, fee));
        question.append("</span><br />");
    }
    question.append("<hr />");
    const CAmount total = m_current_transaction->totalAmount() + fee;
    question.append(QString("<b>%1</b>: <b>%2</b>")
                        .arg(tr("Total Amount"), PelmintUnits::amountHtmlWithUnit(unit, total)));
    QStringList others;
    // The total is repeated in each of the other units, so a mistake in the chosen unit is easier
    // to notice.
    for (const int u : PelmintUnits::unitList()) {
        if (u != unit) others << PelmintUnits::amountHtmlWithUnit(u, total);
    }
    question.append(QString("<br /><span style='font-size:10pt; font-weight:normal;'>(=%1)</span>")
                        .arg(others.join(" " + tr("or") + " ")));
    // A single recipient is written into the question itself. Several go to the details section,
    // separated by blank lines, and the informative text points there.
    if (lines.size() == 1) {
        question = question.arg("<br /><br />" + lines[0]);
    } else {
        question = question.arg("");
        detail = lines.join("\n\n");
        informative = tr("To review recipient list click \"Show Details...\"");
    }
    return true;
}

// Carries a send from the click to the end. Each way out after the preparation sets
// m_accept_new_recipients to true again, and a new return must do the same or payment requests
// stay refused. The entries are cleared only after success.
void SendCoinsDialog::on_sendButton_clicked() {
    if (!m_wallet_model || !m_wallet_model->optionsModelHandle()) return;
    QString question, informative, detail;
    if (!composeConfirmationText(question, informative, detail)) return;
    const bool keyless = m_wallet_model->walletInterface().privateKeysOff();
    const QString title = keyless ? tr("Confirm transaction proposal") : tr("Confirm send coins");
    const QString button = keyless ? tr("Create Unsigned") : tr("Send");
    SendConfirmationDialog confirmation(title, question, informative, detail, CONFIRM_DELAY_SECONDS,
                                        button, this);
    confirmation.exec();
    // Anything other than Yes counts as a refusal, closing the window included.
    if (static_cast<QMessageBox::StandardButton>(confirmation.result()) != QMessageBox::Yes) {
        m_accept_new_recipients = true;
        return;
    }
    if (keyless) {
        if (!makeUnsignedTransaction()) {
            m_accept_new_recipients = true;
            return;
        }
    } else {
        const SendResult committed = m_wallet_model->commitSend(*m_current_transaction);
        reportSendStatus(committed);
        if (committed.status != SendStatus::Ok) {
            // The wallet's text was shown; the entries stay for another try.
            m_accept_new_recipients = true;
            m_current_transaction.reset();
            return;
        }
        // The hash has to be read before accept(), which runs clear() and drops the prepared
        // transaction.
        Q_EMIT coinsSent(m_current_transaction->builtTransaction()->GetHash());
    }
    accept();
    m_coin_control->selected.clear();
    coinControlUpdateLabels();
    m_accept_new_recipients = true;
    m_current_transaction.reset();
}

// Turns the prepared transaction into a PSBT, copies it to the clipboard and offers to save it.
// True lets the caller clear the page; false keeps the entries.
bool SendCoinsDialog::makeUnsignedTransaction() {
    CMutableTransaction mtx(*m_current_transaction->builtTransaction());
    PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(mtx);
    bool complete = false;
    const TxErrorCode error = m_wallet_model->walletInterface().completePsbt(
        SIGHASH_ALL_TYPE, false, true, psbt, complete, nullptr);
    // Unsigned, a keyless wallet's PSBT is never complete; anything else
    // means it could not be made, and nothing goes to the clipboard.
    if (error != TxErrorCode::Ok || complete) {
        Q_EMIT message(tr("Send Coins"), tr("Could not make the unsigned transaction."),
                       MessageStyle::StyleError);
        return false;
    }
    CDataStream stream(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    WritePsbt(stream, psbt);
    // The length is given explicitly because the data is binary and may contain zero bytes. The
    // same bytes go to the clipboard as Base64 and to the file unchanged.
    const std::string bytes(reinterpret_cast<const char*>(stream.data()), stream.size());
    GUIUtil::copyTextToClipboards(QString::fromStdString(ToBase64FromString(bytes)));

    QMessageBox box;
    box.setText(tr("Unsigned Transaction"));
    box.setInformativeText(tr("The PSBT has been copied to the clipboard. You can also save it."));
    box.setStandardButtons(QMessageBox::Save | QMessageBox::Discard);
    box.setDefaultButton(QMessageBox::Discard);
    if (box.exec() != QMessageBox::Save) return true;

    // Suggests a file name from the recipients, by label or else by address, each followed by its
    // amount and joined with " - ".
    QStringList parts;
    for (const SendCoinsRecipient& r : m_current_transaction->recipientList()) {
        parts << (r.label.isEmpty() ? r.address : r.label) + "-" +
                     PelmintUnits::amountTextWithUnit(displayUnit(), r.amount);
    }
    const QString path =
        GUIUtil::askSaveFilePath(this, tr("Save Transaction Data"), parts.join(" - ") + ".psbt",
                                 tr("Partially Signed Transaction (Binary) (*.psbt)"), nullptr);
    // Cancelling the file dialog keeps the entries on the page. The clipboard already holds the
    // PSBT.
    if (path.isEmpty()) return false;
    // Written beside the target and renamed over it, so a failed write
    // leaves no half file and is reported instead of "saved".
    QString write_error;
    if (!GUIUtil::writeFileReplacing(path, QByteArray::fromStdString(bytes), false, &write_error)) {
        Q_EMIT message(tr("Save Transaction Data"),
                       tr("The PSBT could not be saved to %1: %2").arg(path, write_error),
                       MessageStyle::StyleError);
        return true;
    }
    Q_EMIT message(tr("PSBT saved"), "PSBT saved to disk", MessageStyle::StyleInformation);
    return true;
}

// Turns a send status into a message for the window. Ok shows nothing, and argument is used only
// where the text needs the fee. The style is a warning unless a case raises it to an error.
void SendCoinsDialog::reportSendStatus(const SendResult& result, const QString& argument) {
    QString text;
    unsigned int style = MessageStyle::StyleWarning;
    switch (result.status) {
        case SendStatus::BadAmount:
            text = tr("The amount to pay must be larger than 0.");
            break;
        case SendStatus::BadAddress:
            text = tr("The recipient address is not valid. Please recheck.");
            break;
        case SendStatus::OverBalance:
            text = tr("The amount exceeds your balance.");
            break;
        case SendStatus::OverBalanceWithFee:
            text = tr("The total exceeds your balance when the %1 transaction fee is included.")
                       .arg(argument);
            break;
        case SendStatus::RepeatedAddress:
            text = tr("Duplicate address found: addresses should only be used once each.");
            break;
        case SendStatus::BuildFailed:
            // The wallet model has shown the wallet's own reason: one box.
            if (!result.reason.isEmpty()) return;
            text = tr("Transaction creation failed!");
            style = MessageStyle::StyleError;
            break;
        case SendStatus::FeeAboveMaximum:
            text = tr("A fee higher than %1 is considered an absurdly high fee.")
                       .arg(PelmintUnits::amountTextWithUnit(
                           displayUnit(), m_wallet_model->walletInterface().maxTxFeeSetting()));
            break;
        case SendStatus::RequestExpired:
            text = tr("Payment request expired.");
            style = MessageStyle::StyleError;
            break;
        case SendStatus::Ok:
            return;
    }
    Q_EMIT message(tr("Send Coins"), text, style);
}

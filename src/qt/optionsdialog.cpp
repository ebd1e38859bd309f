/*
 * Ties the form's widgets to the rows of the options model. The constructor sets ranges,
 * validators and the connections between widgets; attachOptionsModel() then maps the widgets,
 * loads them, and only afterwards connects the restart notices. Edits stay in the widgets until OK
 * submits the mapper, which writes them through the model's setData(). Proxy edits run through
 * updateProxyValidationState(), which decides whether OK can be pressed, and it shares the one
 * status label with the restart notices.
 */
#include <interfaces/node.h>
#include <netbase.h>
#include <qt/guiutil.h>
#include <qt/guiutil_widgets.h>
#include <qt/optionsdialog.h>
#include <qt/optionsmodel.h>
#include <qt/pelmintunits.h>
#include <util/datadir.h>
#include <util/system.h>

#include <QApplication>
#include <QDataWidgetMapper>
#include <QDir>
#include <QIntValidator>
#include <QLocale>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>

#include "ui_optionsdialog.h"

namespace {
const char* const CLIENT_NAME_TEXT = "Tarnvale Core";
const char* const RED_STYLE = "QLabel { color: red; }";
}  // namespace

// Knows no intermediate state: a half-typed address is simply invalid. The port is edited in a
// field of its own, so 9050 is passed along just to make the setting complete.
QValidator::State ProxyAddressValidator::validate(QString& input, int&) const {
    const ProxySetting proxy{ParseNumericService(input.toStdString(), 9050), true};
    return proxy.IsValid() ? QValidator::Acceptable : QValidator::Invalid;
}

OptionsDialog::OptionsDialog(QWidget* parent, bool wallet_enabled)
    : QDialog(parent), m_ui(new Ui::OptionsDialog) {
    Ui::OptionsDialog& ui = *m_ui;
    ui.setupUi(this);
    // Ranges are set before the model's values are loaded, and a spin box clamps what it is given:
    // a stored cache of 2 would show as 4.
    ui.databaseCache->setRange(4, 16384);
    // Negative thread counts are allowed down to the number of cores, so with 8 cores the range is
    // -8 to 15.
    ui.threadsScriptVerif->setRange(-CountProcessorCores(), 15);
    ui.pruneWarning->setVisible(false);
    ui.pruneWarning->setStyleSheet(RED_STYLE);
    ui.pruneSize->setEnabled(false);
    // toggled also fires when the mapper loads the box, so the size field follows the stored
    // setting as well as the user's clicks.
    connect(ui.prune, &QCheckBox::toggled, ui.pruneSize, &QWidget::setEnabled);

    ui.proxyIp->setEnabled(false);
    ui.proxyPort->setEnabled(false);
    ui.proxyPort->setValidator(new QIntValidator(1, 65535, this));
    ui.proxyIpTor->setEnabled(false);
    ui.proxyPortTor->setEnabled(false);
    ui.proxyPortTor->setValidator(new QIntValidator(1, 65535, this));

    // Slots run in the order they were connected. The fields must be enabled or disabled before
    // updateProxyValidationState() runs, since that skips the empty-host and port checks for
    // disabled fields.
    connect(ui.connectSocks, &QCheckBox::toggled, ui.proxyIp, &QWidget::setEnabled);
    connect(ui.connectSocks, &QCheckBox::toggled, ui.proxyPort, &QWidget::setEnabled);
    connect(ui.connectSocks, &QCheckBox::toggled, this, &OptionsDialog::updateProxyValidationState);
    connect(ui.connectSocksTor, &QCheckBox::toggled, ui.proxyIpTor, &QWidget::setEnabled);
    connect(ui.connectSocksTor, &QCheckBox::toggled, ui.proxyPortTor, &QWidget::setEnabled);
    connect(ui.connectSocksTor, &QCheckBox::toggled, this,
            &OptionsDialog::updateProxyValidationState);

    // removeTab() takes the page out of view but does not delete it, so bindWidgets() can still
    // map the widgets on it.
    if (!wallet_enabled) {
        ui.tabWidget->removeTab(ui.tabWidget->indexOf(ui.tabWallet));
        ui.thirdPartyTxUrlsLabel->setVisible(false);
        ui.thirdPartyTxUrls->setVisible(false);
    }

    ui.pelmintAtStartup->setToolTip(ui.pelmintAtStartup->toolTip().arg(CLIENT_NAME_TEXT));
    ui.pelmintAtStartup->setText(ui.pelmintAtStartup->text().arg(CLIENT_NAME_TEXT));
    ui.openPelmintConfButton->setToolTip(ui.openPelmintConfButton->toolTip().arg(CLIENT_NAME_TEXT));
    ui.lang->setToolTip(ui.lang->toolTip().arg(CLIENT_NAME_TEXT));

    ui.lang->addItem(QStringLiteral("(") + tr("default") + QStringLiteral(")"), QString());
    // Each entry's name is a locale name and becomes the item's value. "de" is listed as "Deutsch
    // (de)"; a name with an underscore, such as "de_DE", also gets its country: "Deutsch -
    // Deutschland (de_DE)".
    for (const QString& name : QDir(QStringLiteral(":translations")).entryList()) {
        const QLocale locale(name);
        QString text = locale.nativeLanguageName();
        if (name.contains('_')) text += QStringLiteral(" - ") + locale.nativeCountryName();
        ui.lang->addItem(text + QStringLiteral(" (") + name + QStringLiteral(")"), name);
    }
    ui.unit->setModel(new PelmintUnits(this));

    m_mapper = new QDataWidgetMapper(this);
    // With manual submit nothing reaches the model before OK, so Cancel needs no undo.
    m_mapper->setSubmitPolicy(QDataWidgetMapper::ManualSubmit);
    // The model is a list with one option per row. Vertical orientation makes the mapper's
    // sections rows; with the default they would be columns.
    m_mapper->setOrientation(Qt::Vertical);
    auto* delegate = new GUIUtil::ItemDelegate(m_mapper);
    connect(delegate, &GUIUtil::ItemDelegate::keyEscapePressed, this, &OptionsDialog::reject);
    // Has to be set before bindWidgets(): the mapper installs the delegate it has at that moment
    // as the event filter of each widget it maps.
    m_mapper->setItemDelegate(delegate);

    // Owned by the dialog: owned by its parent they outlived it (for good
    // when it had none), two more with each opening.
    ui.proxyIp->installCheckValidator(new ProxyAddressValidator(this));
    ui.proxyIpTor->installCheckValidator(new ProxyAddressValidator(this));
    connect(ui.proxyIp, &QValidatedLineEdit::validationDidChange, this,
            &OptionsDialog::updateProxyValidationState);
    connect(ui.proxyIpTor, &QValidatedLineEdit::validationDidChange, this,
            &OptionsDialog::updateProxyValidationState);
    // The port fields report plain text changes, because their range validators let an unfinished
    // text such as "0" stand.
    connect(ui.proxyPort, &QLineEdit::textChanged, this,
            &OptionsDialog::updateProxyValidationState);
    connect(ui.proxyPortTor, &QLineEdit::textChanged, this,
            &OptionsDialog::updateProxyValidationState);

    // Without a system tray both boxes are frozen in the state that fits. bindWidgets() leaves
    // them unmapped under the same condition, so OK does not write this forced state over the
    // user's stored choice.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        ui.hideTrayIcon->setChecked(true);
        ui.hideTrayIcon->setEnabled(false);
        ui.minimizeToTray->setChecked(false);
        ui.minimizeToTray->setEnabled(false);
    }
    if (!gArgs.IsOptionSet("-debug")) ui.mwebFeatures->setVisible(false);
    GUIUtil::addCtrlWCloseShortcut(this);
}

OptionsDialog::~OptionsDialog() { delete m_ui; }

// Call it once per dialog, since each call adds the notice connections again. The steps build on
// each other: the mapper needs its model before it can map, toFirst() fills the widgets, and
// updateDefaultProxyNets() reads the filled proxy fields.
void OptionsDialog::attachOptionsModel(OptionsModel* model) {
    Ui::OptionsDialog& ui = *m_ui;
    m_model = model;
    if (model) {
        if (model->restartRequiredFlag()) showRestartWarning(true);
        // The lower bound of 1 keeps "prune to nothing" out of this field; pruning is switched off
        // by its box.
        ui.pruneSize->setRange(1, std::numeric_limits<int>::max());
        const QString overridden = model->overriddenByCommandLine();
        ui.overriddenByCommandLineLabel->setText(overridden.isEmpty() ? tr("none") : overridden);
        m_mapper->setModel(model);
        bindWidgets();
        m_mapper->toFirst();
        updateDefaultProxyNets();
    }
    // After loading, so that loading shows no notice.
    for (QCheckBox* box : {ui.prune, ui.spendZeroConfChange, ui.allowIncoming, ui.connectSocks,
                           ui.connectSocksTor}) {
        // clicked fires for the user's clicks, not for changes made by code. Its checked state
        // arrives as fPersistent, so ticking a box leaves a lasting notice and unticking it a
        // ten-second one.
        connect(box, &QCheckBox::clicked, this, &OptionsDialog::showRestartWarning);
    }
    connect(ui.prune, &QCheckBox::clicked, this, &OptionsDialog::togglePruneWarning);
    for (QSpinBox* box : {ui.pruneSize, ui.databaseCache, ui.threadsScriptVerif}) {
        connect(box, qOverload<int>(&QSpinBox::valueChanged), this,
                [this](int value) { showRestartWarning(value != 0); });
    }
    connect(ui.lang, &QValueComboBox::valueChanged, this, [this] { showRestartWarning(); });
    connect(ui.thirdPartyTxUrls, &QLineEdit::textChanged, this, [this] { showRestartWarning(); });
}

// Pairs each widget with its model row. On OK the mapper commits the widgets in the order they are
// added here, one setData() call each.
void OptionsDialog::bindWidgets() {
    Ui::OptionsDialog& ui = *m_ui;
    m_mapper->addMapping(ui.pelmintAtStartup, OptionsModel::StartOnSystemLogin);
    m_mapper->addMapping(ui.threadsScriptVerif, OptionsModel::ThreadsScriptVerif);
    m_mapper->addMapping(ui.databaseCache, OptionsModel::DatabaseCache);
    m_mapper->addMapping(ui.prune, OptionsModel::Prune);
    m_mapper->addMapping(ui.pruneSize, OptionsModel::PruneSize);
    m_mapper->addMapping(ui.spendZeroConfChange, OptionsModel::SpendZeroConfChange);
    m_mapper->addMapping(ui.coinControlFeatures, OptionsModel::CoinControlFeatures);
    m_mapper->addMapping(ui.mwebFeatures, OptionsModel::MWEBFeatures);
    m_mapper->addMapping(ui.mapPortUpnp, OptionsModel::MapPortUpnp);
    m_mapper->addMapping(ui.allowIncoming, OptionsModel::Listen);
    m_mapper->addMapping(ui.connectSocks, OptionsModel::UseProxy);
    m_mapper->addMapping(ui.proxyIp, OptionsModel::ProxyIp);
    m_mapper->addMapping(ui.proxyPort, OptionsModel::ProxyPort);
    m_mapper->addMapping(ui.connectSocksTor, OptionsModel::UseSeparateProxyTor);
    m_mapper->addMapping(ui.proxyIpTor, OptionsModel::ProxyIpTor);
    m_mapper->addMapping(ui.proxyPortTor, OptionsModel::ProxyPortTor);
    // Must match the tray test in the constructor.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        m_mapper->addMapping(ui.hideTrayIcon, OptionsModel::HideTrayIcon);
        m_mapper->addMapping(ui.minimizeToTray, OptionsModel::MinimizeToTray);
    }
    m_mapper->addMapping(ui.minimizeOnClose, OptionsModel::MinimizeOnClose);
    m_mapper->addMapping(ui.lang, OptionsModel::Language);
    m_mapper->addMapping(ui.unit, OptionsModel::DisplayUnit);
    m_mapper->addMapping(ui.thirdPartyTxUrls, OptionsModel::ThirdPartyTxUrls);
}

void OptionsDialog::showTab(Tab tab) {
    // A value outside the enum gives a null page and leaves the current tab as it is.
    QWidget* page = tab == Main ? m_ui->tabMain : tab == Network ? m_ui->tabNetwork : nullptr;
    if (page && m_ui->tabWidget->currentWidget() != page) m_ui->tabWidget->setCurrentWidget(page);
}

void OptionsDialog::setOkButtonState(bool fState) { m_ui->okButton->setEnabled(fState); }

// This and the other on_<widget>_<signal> slots are connected by name in setupUi(), so renaming a
// widget or a slot breaks the link without a compile error.
void OptionsDialog::on_resetButton_clicked() {
    if (!m_model) return;
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, tr("Confirm options reset"),
        tr("Client restart required to activate changes.") + QStringLiteral("<br><br>") +
            tr("Client will be shut down. Do you want to proceed?"),
        QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
    if (answer == QMessageBox::Cancel) return;
    // Only the stored settings are cleared; the model's members keep their old values, which is
    // why the program quits right after.
    m_model->resetSettings();
    QApplication::quit();
}

void OptionsDialog::on_openPelmintConfButton_clicked() {
    QMessageBox::information(this, tr("Configuration options"),
                             tr("The configuration file is used to specify advanced user options "
                                "which override GUI settings. Additionally, any command-line "
                                "options will override this configuration file."),
                             QMessageBox::Ok);
    if (!GUIUtil::showConfigFileInEditor()) {
        QMessageBox::critical(this, tr("Error"), tr("The configuration file could not be opened."));
    }
}

void OptionsDialog::on_okButton_clicked() {
    // Writes the edits before the dialog closes.
    m_mapper->submit();
    accept();
    updateDefaultProxyNets();
}

void OptionsDialog::on_cancelButton_clicked() { reject(); }

// With the icon hidden there is no tray to minimize to, so that option is unticked and locked.
// Showing the icon again unlocks it but does not restore the tick.
void OptionsDialog::on_hideTrayIcon_stateChanged(int fState) {
    if (fState) {
        m_ui->minimizeToTray->setChecked(false);
        m_ui->minimizeToTray->setEnabled(false);
    } else {
        m_ui->minimizeToTray->setEnabled(true);
    }
}

void OptionsDialog::togglePruneWarning(bool) {
    // Each click flips the label, which starts hidden, so it shows while the box differs from its
    // state at the first click. isHidden() asks for the label's own flag; isVisible() would also
    // be false while its tab is not the current one.
    m_ui->pruneWarning->setVisible(m_ui->pruneWarning->isHidden());
}

void OptionsDialog::showRestartWarning(bool fPersistent) {
    m_ui->statusLabel->setStyleSheet(RED_STYLE);
    if (fPersistent) {
        m_ui->statusLabel->setText(tr("Client restart required to activate changes."));
    } else {
        m_ui->statusLabel->setText(tr("This change would require a client restart."));
        // The dialog is the timer's context, so a pending call is dropped if the dialog is
        // destroyed within the ten seconds.
        QTimer::singleShot(10000, this, &OptionsDialog::clearStatusLabel);
    }
}

void OptionsDialog::clearStatusLabel() {
    m_ui->statusLabel->clear();
    // Changes already saved still await a restart, so their lasting notice comes back after a
    // temporary text has gone.
    if (m_model && m_model->restartRequiredFlag()) showRestartWarning(true);
}

namespace {

// An enabled proxy field needs an address: an empty host would be stored as
// ":9050", which the node refuses at the next start.
bool EnabledAndEmpty(const QLineEdit* edit) { return edit->isEnabled() && edit->text().isEmpty(); }

// A disabled port does not matter. For an enabled one, toInt() gives 0 for empty text, which fails
// here; the field's validator keeps the upper bound of 65535.
bool ProxyPortIsGood(const QLineEdit* edit) {
    return !edit->isEnabled() || edit->text().toInt() > 0;
}

}  // namespace

void OptionsDialog::updateProxyValidationState() {
    Ui::OptionsDialog& ui = *m_ui;
    if (!EnabledAndEmpty(ui.proxyIp) && !EnabledAndEmpty(ui.proxyIpTor) &&
        ui.proxyIp->hasValidInput() && ProxyPortIsGood(ui.proxyPort) &&
        ProxyPortIsGood(ui.proxyPortTor)) {
        setOkButtonState(ui.proxyIpTor->hasValidInput());
        // Not a plain clear: a lasting restart notice that the error text had replaced is shown
        // again.
        clearStatusLabel();
    } else {
        setOkButtonState(false);
        ui.statusLabel->setStyleSheet(RED_STYLE);
        ui.statusLabel->setText(tr("The supplied proxy address is invalid."));
    }
}

void OptionsDialog::updateDefaultProxyNets() {
    Ui::OptionsDialog& ui = *m_ui;
    ProxySetting proxy;
    const QString reference = ui.proxyIp->text() + QStringLiteral(":") + ui.proxyPort->text();
    const auto serves = [&](NetworkId net) {
        m_model->node().ProxyForNetwork(net, proxy);
        // The cast selects the address's own text; the port is appended here to give the same form
        // as the reference.
        const QString text =
            QString::fromStdString(static_cast<const CNetAddress&>(proxy.proxy).ToText()) +
            QStringLiteral(":") + QString::number(proxy.proxy.Port());
        return text == reference;
    };
    ui.proxyReachIPv4->setChecked(serves(NETWORK_IPV4));
    ui.proxyReachIPv6->setChecked(serves(NETWORK_IPV6));
    ui.proxyReachTor->setChecked(serves(NETWORK_ONION));
}

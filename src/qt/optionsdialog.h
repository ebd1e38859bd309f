// OptionsDialog: the options model's rows bound to the widgets of its form
// through a mapper that writes nothing until OK; the SOCKS5 proxy fields
// gate OK, a status line shows restart notices, and the reach boxes show
// which networks the node's current proxy serves. ProxyAddressValidator
// accepts only a numeric address (no name lookup).
//
// Thread safety: GUI thread only.
#ifndef TARNVALE_QT_OPTIONSDIALOG_H
#define TARNVALE_QT_OPTIONSDIALOG_H

#include <QDialog>
#include <QValidator>

class OptionsModel;
class QDataWidgetMapper;

namespace Ui {
class OptionsDialog;
}

class ProxyAddressValidator : public QValidator {
    Q_OBJECT
public:
    explicit ProxyAddressValidator(QObject* parent) : QValidator(parent) {}
    State validate(QString& input, int& pos) const override;
};

class OptionsDialog : public QDialog {
    Q_OBJECT
public:
    enum Tab { Main = 0, Network = 1 };

    OptionsDialog(QWidget* parent, bool wallet_enabled);
    ~OptionsDialog() override;

    void attachOptionsModel(OptionsModel* model);
    void showTab(Tab tab);
    // The form, for the window's own checks.
    Ui::OptionsDialog& form() { return *m_ui; }

public Q_SLOTS:
    void setOkButtonState(bool fState);
    void on_resetButton_clicked();
    void on_openPelmintConfButton_clicked();
    void on_okButton_clicked();
    void on_cancelButton_clicked();
    void on_hideTrayIcon_stateChanged(int fState);
    void togglePruneWarning(bool enabled);
    void showRestartWarning(bool fPersistent = false);
    void clearStatusLabel();
    void updateProxyValidationState();
    void updateDefaultProxyNets();

private:
    void bindWidgets();

    Ui::OptionsDialog* m_ui;
    OptionsModel* m_model{nullptr};
    QDataWidgetMapper* m_mapper{nullptr};
};

#endif  // TARNVALE_QT_OPTIONSDIALOG_H

#include <client_version.h>
#include <qt/guiutil.h>
#include <qt/utilitydialog.h>
#include <util/system.h>

#include <QCloseEvent>
#include <QLabel>
#include <QRegularExpression>
#include <QTextCursor>
#include <QTextTable>
#include <QVBoxLayout>
#include <cassert>

#include "ui_helpmessagedialog.h"

namespace {

QString versionLine() {
    return QStringLiteral("%1 %2 %3")
        .arg(QString::fromUtf8(PACKAGE_NAME_TEXT), HelpMessageDialog::tr("version"),
             QString::fromStdString(ClientVersionString()));
}

}  // namespace

HelpMessageDialog::HelpMessageDialog(QWidget* parent, bool about)
    : QDialog(parent), m_ui(std::make_unique<Ui::HelpMessageDialog>()) {
    m_ui->setupUi(this);
    const QString version = versionLine();
    const QString product = QString::fromUtf8(PACKAGE_NAME_TEXT);

    if (about) {
        setWindowTitle(tr("About %1").arg(product));
        const QString html = licenseHtml(QString::fromStdString(LicenseText()));
        m_ui->aboutMessage->setTextFormat(Qt::RichText);
        m_ui->aboutMessage->setText(version + QStringLiteral("<br><br>") + html);
        m_ui->aboutMessage->setWordWrap(true);
        m_ui->scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        m_ui->helpMessage->setVisible(false);
    } else {
        setWindowTitle(tr("Command-line options"));
        QTextCursor cursor(m_ui->helpMessage->document());
        cursor.insertText(version);
        cursor.insertBlock();
        cursor.insertText(usageLine());
        cursor.insertBlock();

        const QString options = QString::fromStdString(gArgs.BuildHelpText());
        QTextTableFormat table_format;
        table_format.setBorderStyle(QTextFrameFormat::BorderStyle_None);
        table_format.setCellPadding(2);
        table_format.setColumnWidthConstraints({QTextLength(QTextLength::PercentageLength, 35),
                                                QTextLength(QTextLength::PercentageLength, 65)});
        QTextCharFormat title_format;
        title_format.setFontWeight(75);

        for (const QString& line : options.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("  -"))) {
                QTextTable* table = cursor.currentTable();
                // The option help always opens with a group title, which
                // makes the table.
                if (!table) continue;
                table->appendRows(1);
                cursor.movePosition(QTextCursor::PreviousCell);
                cursor.movePosition(QTextCursor::NextRow);
                cursor.insertText(line.trimmed());
                cursor.movePosition(QTextCursor::NextCell);
            } else if (line.startsWith(QLatin1String("   "))) {
                cursor.insertText(line.trimmed() + QLatin1Char(' '));
            } else if (!line.isEmpty()) {
                if (QTextTable* table = cursor.currentTable()) table->appendRows(1);
                cursor.movePosition(QTextCursor::Down);
                cursor.insertText(line.trimmed(), title_format);
                cursor.insertTable(1, 2, table_format);
            }
        }
        m_ui->helpMessage->moveCursor(QTextCursor::Start);
        m_ui->scrollArea->setVisible(false);
        m_ui->aboutLogo->setVisible(false);
    }
    GUIUtil::addCtrlWCloseShortcut(this);
}

HelpMessageDialog::~HelpMessageDialog() = default;

QString HelpMessageDialog::usageLine() {
    return QStringLiteral("Usage:  tarnvale-qt [command-line options]                     \n");
}

QString HelpMessageDialog::licenseHtml(const QString& text) {
    QString html = text;
    const QRegularExpression bracketed(QStringLiteral("<(.*)>"),
                                       QRegularExpression::InvertedGreedinessOption);
    html.replace(bracketed, QStringLiteral("<a href=\"\\1\">\\1</a>"));
    html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return html;
}

void HelpMessageDialog::present() { exec(); }

void HelpMessageDialog::on_okButton_accepted() { close(); }

ShutdownWindow::ShutdownWindow(QWidget* parent, Qt::WindowFlags flags) : QWidget(parent, flags) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(
        new QLabel(tr("%1 is shutting down...").arg(QString::fromUtf8(PACKAGE_NAME_TEXT)) +
                   QStringLiteral("<br /><br />") +
                   tr("Do not shut down the computer until this window disappears.")));
    GUIUtil::addCtrlWCloseShortcut(this);
}

QWidget* ShutdownWindow::createAndShow(QWidget* window) {
    assert(window);
    auto* shutdown_window = new ShutdownWindow();
    shutdown_window->setWindowTitle(window->windowTitle());
    const QPoint centre = window->geometry().center();
    shutdown_window->move(centre.x() - shutdown_window->width() / 2,
                          centre.y() - shutdown_window->height() / 2);
    shutdown_window->show();
    return shutdown_window;
}

void ShutdownWindow::closeEvent(QCloseEvent* event) { event->ignore(); }

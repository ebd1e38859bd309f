/*
 * Runs the chooser dialog as a loop between two threads. A change of the path text turns Ok off
 * and queues a check; the worker takes the path, looks at the disk and replies; setStatus turns
 * the reply into labels, the prune tick and the state of Ok. askDataDirectoryAtStartup drives the
 * dialog and writes the settings only after the directory calls have passed without an exception.
 * refreshSizeTexts sets m_required_gb, which showFreeSpace reads, so it has to run first. The
 * on_... slots are connected by name inside setupUi, so renaming a slot or its widget cuts the
 * link.
 */
#include <chainparams.h>
#include <client_version.h>
#include <fs.h>
#include <qt/guiutil.h>
#include <qt/intro.h>
#include <util/files.h>
#include <util/system.h>

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <filesystem>
#include <system_error>

#include "ui_intro.h"

namespace {

const QString kProduct = QStringLiteral("Tarnvale Core");

// Turns a size in MiB into whole GB, rounding up: 550 MiB gives 1, and 2000 MiB (2,097,152,000
// bytes) gives 3. Values of 1 or less name no size, so the default is used.
int64_t PruneTargetGb(int64_t prune_mib) {
    if (prune_mib <= 1) return Intro::kDefaultPruneTargetGb;
    const int64_t bytes = prune_mib * 1024 * 1024;
    return (bytes + Intro::GB_BYTES - 1) / Intro::GB_BYTES;
}

}  // namespace

void FreespaceChecker::check() {
    const QString text = m_intro->takePathToCheck();
    const std::filesystem::path path(GUIUtil::pathFromQString(text));
    quint64 free_bytes = 0;
    int status = ST_OK;
    QString message = tr("A new data directory will be created.");

    // Free space can be asked only of something that exists, so the walk climbs to the nearest
    // existing ancestor: for /data/a/b with only /data present it ends at /data. A root is its own
    // parent, and the comparison with the previous step ends the loop there. Passing ec makes a
    // failed lookup count as absent instead of throwing outside the try block.
    std::filesystem::path ancestor = path;
    std::filesystem::path previous;
    std::error_code ec;
    while (ancestor.has_parent_path() && !std::filesystem::exists(ancestor, ec) &&
           ancestor != previous) {
        previous = ancestor;
        ancestor = ancestor.parent_path();
    }
    // An empty path, or a missing relative name without a parent, reaches this point unchanged;
    // space then throws and the reply is an error.
    try {
        free_bytes = std::filesystem::space(ancestor).available;
        if (std::filesystem::exists(path)) {
            if (std::filesystem::is_directory(path)) {
                const QString separator = QDir::toNativeSeparators(QStringLiteral("/"));
                message = tr("Directory already exists. Add %1 if you intend to create a new "
                             "directory here.")
                              .arg(QStringLiteral("<code>") + separator + tr("name") +
                                   QStringLiteral("</code>"));
            } else {
                status = ST_ERROR;
                message = tr("Path already exists, and is not a directory.");
            }
        }
    } catch (const std::filesystem::filesystem_error&) {
        status = ST_ERROR;
        message = tr("Cannot create data directory here.");
    }
    Q_EMIT reply(status, message, free_bytes);
}

Intro::Intro(QWidget* parent, int64_t blockchain_size_gb, int64_t chain_state_size_gb)
    : QDialog(parent),
      m_ui(std::make_unique<Ui::Intro>()),
      m_blockchain_size_gb(blockchain_size_gb),
      m_chain_state_size_gb(chain_state_size_gb) {
    const int64_t prune_mib = gArgs.GetIntegerArg("-prune", 0);
    m_prune_target_gb = PruneTargetGb(prune_mib);

    m_ui->setupUi(this);
    m_ui->welcomeLabel->setText(m_ui->welcomeLabel->text().arg(kProduct));
    m_ui->storageLabel->setText(m_ui->storageLabel->text().arg(kProduct));
    m_ui->lblExplanation1->setText(m_ui->lblExplanation1->text()
                                       .arg(kProduct)
                                       .arg(m_blockchain_size_gb)
                                       .arg(2011)
                                       .arg(tr("Tarnvale")));
    m_ui->lblExplanation2->setText(m_ui->lblExplanation2->text().arg(kProduct));

    // A size on the command line fixes the choice: the box is ticked and locked, and setStatus
    // leaves a disabled box alone. With 0 or 1 the free space found decides the tick.
    if (prune_mib > 1) {
        m_ui->prune->setChecked(true);
        m_ui->prune->setEnabled(false);
    }
    m_ui->prune->setText(tr("Discard blocks after verification, except most recent %1 GB (prune)")
                             .arg(m_prune_target_gb));
    // The tick above came before the connection below, so the texts need this first call.
    refreshSizeTexts(m_ui->prune->isChecked());
    connect(m_ui->prune, &QCheckBox::toggled, this, [this](bool pruned) {
        refreshSizeTexts(pruned);
        showFreeSpace();
    });
    startSpaceCheckThread();
}

// The worker holds a pointer to this dialog and uses m_pending_check, so it must have stopped
// before the members go. A QThread must not be destroyed while running either. The form can go
// first, since the checker does not touch it.
Intro::~Intro() {
    m_ui.reset();
    m_thread->quit();
    m_thread->wait();
}

QString Intro::dataDirectoryText() const { return m_ui->dataDirectory->text(); }

// A changed text queues a check through textChanged. setChecked emits no clicked signal, so the
// two clicked slots do not run from here.
void Intro::showDataDirectory(const QString& path) {
    m_ui->dataDirectory->setText(path);
    const bool is_default = path == GUIUtil::dataDirQString();
    m_ui->dataDirDefault->setChecked(is_default);
    m_ui->dataDirCustom->setChecked(!is_default);
    m_ui->dataDirectory->setEnabled(!is_default);
    m_ui->ellipsisButton->setEnabled(!is_default);
}

bool Intro::askDataDirectoryAtStartup(bool& shown, bool& prune) {
    shown = false;
    QSettings settings;
    if (!gArgs.GetStringArg("-datadir", "").empty()) return true;

    const QString default_dir = GUIUtil::dataDirQString();
    QString dir = settings.value(QStringLiteral("strDataDir"), default_dir).toString();

    bool needed = !QDir(dir).exists();
    if (!needed) {
        needed = gArgs.GetFlagArg("-choosedatadir", false) ||
                 settings.value(QStringLiteral("fReset"), false).toBool() ||
                 gArgs.GetFlagArg("-resetguisettings", false);
    }
    if (needed) {
        // The chain sizes shown in the dialog come from the selected network's parameters, so the
        // network is selected before they are read.
        try {
            SelectNetwork(gArgs.SelectNetworkName());
        } catch (const std::exception&) {
            return false;
        }
        const CChainParams& params = ActiveChainParams();
        Intro intro(nullptr, int64_t(params.AssumedChainSizeGB()),
                    int64_t(params.AssumedStateSizeGB()));
        intro.showDataDirectory(dir);
        intro.setWindowIcon(QIcon(QStringLiteral(":icons/pelmint")));
        shown = true;
        // A directory that cannot be created shows an error and reopens the same dialog with the
        // text still in it. Cancelling returns before any setting is written.
        while (true) {
            if (!intro.exec()) return false;
            dir = intro.dataDirectoryText();
            try {
                if (CreateDirectoriesSafely(GUIUtil::pathFromQString(dir))) {
                    CreateDirectoriesSafely(GUIUtil::pathFromQString(dir) / "wallets");
                }
                break;
            } catch (const fs::filesystem_error&) {
                QMessageBox::critical(
                    nullptr, kProduct,
                    tr("Error: Specified data directory \"%1\" cannot be created.").arg(dir));
            }
        }
        prune = intro.m_ui->prune->isChecked();
        settings.setValue(QStringLiteral("strDataDir"), dir);
        settings.setValue(QStringLiteral("fReset"), false);
    }
    // The default directory is not passed on as an option; only a different one is.
    if (dir != default_dir) {
        gArgs.SetDefaultIfUnset("-datadir", fs::PathToString(GUIUtil::pathFromQString(dir)));
    }
    return true;
}

// The path is replaced even when a check is already queued. Typing /a, /ab, /abc before the worker
// gets to run asks for one check, and that check sees /abc.
bool PendingPathCheck::Set(const QString& path) {
    LOCK(m_mutex);
    m_path = path;
    if (m_pending) return false;
    m_pending = true;
    return true;
}

// Clearing the mark and reading the path under one lock leaves no gap: a path set earlier is
// returned here, and one set later queues a new check.
QString PendingPathCheck::Take() {
    LOCK(m_mutex);
    m_pending = false;
    return m_path;
}

QString Intro::takePathToCheck() { return m_pending_check.Take(); }

void Intro::queuePathCheck(const QString& path) {
    if (m_pending_check.Set(path)) Q_EMIT requestCheck();
}

void Intro::refreshSizeTexts(bool pruned) {
    m_required_gb = m_blockchain_size_gb + m_chain_state_size_gb;
    QString storage =
        tr("At least %1 GB of data will be stored in this directory, and it will "
           "grow over time.");
    // Pruning lowers the need only if the target fits within the chain size. With a chain of 600
    // GB, a state of 10 and a target of 2, the need is 610 GB unpruned and 12 pruned.
    if (pruned && m_prune_target_gb <= m_blockchain_size_gb) {
        m_required_gb = m_prune_target_gb + m_chain_state_size_gb;
        storage = tr("Approximately %1 GB of data will be stored in this directory.");
    }
    m_ui->lblExplanation3->setVisible(pruned);
    m_ui->sizeWarningLabel->setText(
        tr("%1 will download and store a copy of the Tarnvale block chain.").arg(kProduct) +
        QLatin1Char(' ') + storage.arg(m_required_gb) + QLatin1Char(' ') +
        tr("The wallet will also be stored in this directory."));
    adjustSize();
}

void Intro::showFreeSpace() {
    const int64_t free_gb = int64_t(m_bytes_available / GB_BYTES);
    QString text = tr("%n GB of free space available", "", int(free_gb));
    // The shortage test compares bytes, the others whole GB rounded down. With 12 GB needed, 11.9
    // GB free is red, 12 up to just below 22 is yellow, and from 22 on the style is plain.
    if (m_bytes_available < quint64(m_required_gb * GB_BYTES)) {
        text += QLatin1Char(' ') + tr("(of %n GB needed)", "", int(m_required_gb));
        m_ui->freeSpace->setStyleSheet(QStringLiteral("QLabel { color: #800000 }"));
    } else if (free_gb - m_required_gb > 9) {
        m_ui->freeSpace->setStyleSheet(QString());
    } else {
        text += QLatin1Char(' ') + tr("(%n GB needed for full chain)", "", int(m_required_gb));
        m_ui->freeSpace->setStyleSheet(QStringLiteral("QLabel { color: #999900 }"));
    }
    m_ui->freeSpace->setText(text + QLatin1Char('.'));
}

void Intro::setStatus(int status, const QString& message, quint64 bytes_available) {
    if (status == FreespaceChecker::ST_OK) {
        m_ui->errorMessage->setText(message);
        m_ui->errorMessage->setStyleSheet(QString());
    } else {
        m_ui->errorMessage->setText(tr("Error") + QStringLiteral(": ") + message);
        m_ui->errorMessage->setStyleSheet(QStringLiteral("QLabel { color: #800000 }"));
        m_ui->freeSpace->setText(QString());
    }
    if (status != FreespaceChecker::ST_ERROR) {
        // Stored before the tick changes, because the toggled handler calls showFreeSpace, which
        // reads it. The call further down covers the case where the tick stays as it was and no
        // signal comes.
        m_bytes_available = bytes_available;
        if (m_ui->prune->isEnabled()) {
            m_ui->prune->setChecked(
                m_bytes_available <
                quint64((m_blockchain_size_gb + m_chain_state_size_gb + kHeadroomGb) * GB_BYTES));
        }
        showFreeSpace();
    }
    m_ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(status != FreespaceChecker::ST_ERROR);
}

void Intro::on_dataDirectory_textChanged(const QString& text) {
    m_ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    queuePathCheck(text);
}

void Intro::on_ellipsisButton_clicked() {
    const QString dir = QDir::toNativeSeparators(
        QFileDialog::getExistingDirectory(nullptr, QStringLiteral("Choose data directory"),
                                          m_ui->dataDirectory->text(), QFileDialog::ShowDirsOnly));
    // A cancelled file dialog returns an empty string, and the path then stays as it was.
    if (!dir.isEmpty()) m_ui->dataDirectory->setText(dir);
}

void Intro::on_dataDirDefault_clicked() { showDataDirectory(GUIUtil::dataDirQString()); }

void Intro::on_dataDirCustom_clicked() {
    m_ui->dataDirectory->setEnabled(true);
    m_ui->ellipsisButton->setEnabled(true);
}

void Intro::startSpaceCheckThread() {
    m_thread = new QThread(this);
    // The checker has no parent because Qt does not move an object with a parent to another
    // thread. Once it is moved, signals cross between the threads as queued events, so check runs
    // on the worker and setStatus on the GUI thread. The finished signal disposes of the checker.
    auto* checker = new FreespaceChecker(this);
    checker->moveToThread(m_thread);
    connect(checker, &FreespaceChecker::reply, this, &Intro::setStatus);
    connect(this, &Intro::requestCheck, checker, &FreespaceChecker::check);
    connect(m_thread, &QThread::finished, checker, &QObject::deleteLater);
    m_thread->start();
}

// Intro: the data-directory chooser of the first start (and of
// "-choosedatadir" and a settings reset). It decides whether it is needed,
// lets the user pick a directory while a FreespaceChecker on its own thread
// reports whether the path can be used and how much space is free, creates
// the directory, remembers it in the main network's settings store
// ("strDataDir", "fReset") and passes it on as "-datadir".
//
// One GB is 1,000,000,000 bytes here. The chooser runs before any
// configuration file is read, so only command-line options reach it.
//
// Threads: FreespaceChecker::check runs on the dialog's worker thread;
// everything else on the GUI thread. The path to check and the pending mark
// are shared, under the lock of the dialog's PendingPathCheck; at most one
// check is queued and the latest path is always the one examined.
#ifndef TARNVALE_QT_INTRO_H
#define TARNVALE_QT_INTRO_H

#include <sync.h>

#include <QDialog>
#include <QObject>
#include <QString>
#include <QThread>
#include <cstdint>
#include <memory>

namespace Ui {
class Intro;
}

class Intro;

// The path the checker examines next and whether a check is queued: set on
// the GUI thread, taken on the checker's. Its own class, so that the lock
// stays out of the dialog's slots (which moc's dispatcher calls).
class PendingPathCheck {
public:
    // Returns: true when no check was queued, so the caller asks for one.
    bool Set(const QString& path) REQUIRES(!m_mutex);
    // The latest path; no check is queued from here on.
    QString Take() REQUIRES(!m_mutex);

private:
    Mutex m_mutex;
    bool m_pending GUARDED_BY(m_mutex){false};
    QString m_path GUARDED_BY(m_mutex);
};

class FreespaceChecker : public QObject {
    Q_OBJECT
public:
    enum Status { ST_OK = 0, ST_ERROR = 1 };
    explicit FreespaceChecker(Intro* intro) : m_intro(intro) {}

public Q_SLOTS:
    void check();

Q_SIGNALS:
    void reply(int status, const QString& message, quint64 available_bytes);

private:
    Intro* m_intro;
};

class Intro : public QDialog {
    Q_OBJECT
public:
    static constexpr int64_t GB_BYTES = 1000000000;
    static constexpr int64_t kHeadroomGb = 10;
    static constexpr int64_t kDefaultPruneTargetGb = 2;

    Intro(QWidget* parent, int64_t blockchain_size_gb, int64_t chain_state_size_gb);
    ~Intro() override;

    QString dataDirectoryText() const;
    void showDataDirectory(const QString& path);

    // Decides whether the chooser is needed, runs it until a usable
    // directory is chosen, and sets "-datadir". `shown` and `prune` (out):
    // whether the dialog was shown and whether pruning was ticked. Returns:
    // false when the program must end quietly (cancelled, or the network of
    // the command line cannot be selected).
    static bool askDataDirectoryAtStartup(bool& shown, bool& prune);

    // Called by the checker: the path to examine; clears the pending mark.
    QString takePathToCheck();

    int64_t requiredSpaceGb() const { return m_required_gb; }
    Ui::Intro& form() { return *m_ui; }

Q_SIGNALS:
    void requestCheck();

public Q_SLOTS:
    void setStatus(int status, const QString& message, quint64 bytes_available);

private Q_SLOTS:
    void on_dataDirectory_textChanged(const QString& text);
    void on_ellipsisButton_clicked();
    void on_dataDirDefault_clicked();
    void on_dataDirCustom_clicked();

private:
    void refreshSizeTexts(bool pruned);
    void showFreeSpace();
    void queuePathCheck(const QString& path);
    void startSpaceCheckThread();

    std::unique_ptr<Ui::Intro> m_ui;
    QThread* m_thread{nullptr};
    PendingPathCheck m_pending_check;
    const int64_t m_blockchain_size_gb;
    const int64_t m_chain_state_size_gb;
    int64_t m_required_gb{0};
    quint64 m_bytes_available{0};
    int64_t m_prune_target_gb{kDefaultPruneTargetGb};
};

#endif  // TARNVALE_QT_INTRO_H

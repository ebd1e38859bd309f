// ModalOverlay: the sheet that slides over the main window's central area
// while the node catches up with the chain. It warns that balances and
// recent transactions may not be shown yet and reports the sync: blocks (or
// headers) left, the newest block's time, the progress with its gain per
// hour and an estimate of the time left from the samples of the last 500
// seconds. Once the user hides it, only the user brings it back.
//
// Ownership: a child of the widget it covers; it follows that widget's size
// through an event filter. GUI thread only.
#ifndef TARNVALE_QT_MODALOVERLAY_H
#define TARNVALE_QT_MODALOVERLAY_H

#include <QDateTime>
#include <QList>
#include <QPair>
#include <QPropertyAnimation>
#include <QWidget>
#include <functional>

namespace Ui {
class ModalOverlay;
}

class ModalOverlay : public QWidget {
    Q_OBJECT

public:
    // Progress samples older than this are not needed for the rate.
    static constexpr qint64 SAMPLE_HORIZON_MS = 500 * 1000;
    static constexpr int MAX_SAMPLES = 5000;
    // Fewer headers than this missing counts as caught up with the headers.
    static constexpr int HEADER_HEIGHT_DELTA_SYNC = 24;
    static constexpr int ANIMATION_DURATION_MS = 300;

    ModalOverlay(bool enable_wallet, QWidget* parent);
    ~ModalOverlay() override;

    // A new active tip.
    void onTipProgress(int count, const QDateTime& blockDate, double nVerificationProgress);
    // A new best header; heights not above the one held are ignored.
    void noteBestHeaderHeight(int count, const QDateTime& blockDate);
    // Slides in or out; a show that the user did not ask for is refused once
    // the user has hidden the overlay.
    void animateVisibility(bool hide, bool userRequested);
    // Whether the overlay is shown or sliding in.
    bool isLayerVisible() const { return m_layer_visible; }
    Ui::ModalOverlay& form() { return *m_ui; }
    // The clock of the samples and the header estimate (the local time by
    // default); tests set their own.
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }

public Q_SLOTS:
    void toggleVisibility();
    void closeClicked();

Q_SIGNALS:
    // At the start of every change of visibility; true when hiding.
    void triggered(bool hidden);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;

private:
    void refreshHeaderSyncText();
    // Whole target spacings from the best header's time to now.
    int headersMissingEstimate() const;

    Ui::ModalOverlay* m_ui;
    int m_best_header_height{0};
    QDateTime m_best_header_date;
    // (milliseconds since 1970, verification progress), newest first.
    QList<QPair<qint64, double>> m_progress_samples;
    bool m_layer_visible{false};
    bool m_user_closed{false};
    QPropertyAnimation m_slide_animation;
    // In UTC: the local time would read the zone's rules at every tip.
    std::function<QDateTime()> m_clock{[] { return QDateTime::currentDateTimeUtc(); }};
};

#endif  // TARNVALE_QT_MODALOVERLAY_H

/*
 * Slides a sheet over its parent widget and fills in the sync labels. noteBestHeaderHeight keeps
 * the highest header and its time; onTipProgress compares the tip with them to choose between a
 * count of blocks left and a header-sync text. m_layer_visible tells where the sheet is or is
 * heading, while Qt's own visible flag is not turned off again after the first show. m_user_closed
 * is never cleared once set, which is what keeps automatic shows refused.
 */
#include <chainparams.h>
#include <qt/guiutil.h>
#include <qt/modaloverlay.h>

#include <QEvent>
#include <QResizeEvent>

#include "ui_modaloverlay.h"

namespace {

int64_t TargetSpacingSeconds() { return ActiveChainParams().GetConsensus().nBlockSpacing; }

}  // namespace

ModalOverlay::ModalOverlay(bool enable_wallet, QWidget* parent)
    : QWidget(parent), m_ui(new Ui::ModalOverlay) {
    m_ui->setupUi(this);
    connect(m_ui->closeButton, &QPushButton::clicked, this, &ModalOverlay::closeClicked);
    if (parent) {
        parent->installEventFilter(this);
        raise();
    }
    m_progress_samples.clear();
    setVisible(false);
    if (!enable_wallet) {
        m_ui->infoText->setVisible(false);
        m_ui->infoTextStrong->setText(
            tr("%1 is currently syncing.  It will download headers and blocks from peers and "
               "validate them until reaching the tip of the block chain.")
                .arg(QStringLiteral("Tarnvale Core")));
    }
    m_slide_animation.setTargetObject(this);
    m_slide_animation.setPropertyName("pos");
    m_slide_animation.setDuration(ANIMATION_DURATION_MS);
    m_slide_animation.setEasingCurve(QEasingCurve::OutQuad);
}

// Frees only the struct of pointers; the widgets in it are children of this one and go with it.
ModalOverlay::~ModalOverlay() { delete m_ui; }

bool ModalOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent()) {
        if (event->type() == QEvent::Resize) {
            const QSize size = static_cast<QResizeEvent*>(event)->size();
            resize(size);
            // A hidden sheet is parked just below the parent: when the parent grows from 600 to
            // 900 pixels high, it moves from y 600 to y 900, so no strip of it comes into view.
            if (!m_layer_visible) setGeometry(0, size.height(), size.width(), size.height());
            // An end value below the top means the last slide was outwards, so its target follows
            // the new height. Before the first slide the end value is unset and reads as y 0.
            if (m_slide_animation.endValue().toPoint().y() > 0)
                m_slide_animation.setEndValue(QPoint(0, size.height()));
        } else if (event->type() == QEvent::ChildAdded) {
            // A child added later would otherwise be stacked above the sheet.
            raise();
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool ModalOverlay::event(QEvent* event) {
    // parent() is still the old parent at this event and the new one at ParentChange, so the
    // filter moves along with the sheet.
    if (event->type() == QEvent::ParentAboutToChange) {
        if (parent()) parent()->removeEventFilter(this);
    } else if (event->type() == QEvent::ParentChange) {
        if (parent()) {
            parent()->installEventFilter(this);
            raise();
        }
    }
    return QWidget::event(event);
}

// Needs a valid m_best_header_date. The division drops the remainder: with a spacing of 600
// seconds, a header 7,500 seconds old gives 12.
int ModalOverlay::headersMissingEstimate() const {
    return static_cast<int>(m_best_header_date.secsTo(m_clock()) / TargetSpacingSeconds());
}

void ModalOverlay::onTipProgress(int count, const QDateTime& blockDate,
                                 double nVerificationProgress) {
    const qint64 now_ms = m_clock().toMSecsSinceEpoch();
    m_progress_samples.push_front(qMakePair(now_ms, nVerificationProgress));
    if (m_progress_samples.size() >= 2) {
        // The rate is measured against the newest sample past the horizon, or the oldest one if
        // none is that old. With ages of 0, 200, 490, 510 and 700 seconds, the one at 510 is
        // taken.
        int reference = m_progress_samples.size() - 1;
        for (int i = 1; i < m_progress_samples.size(); ++i) {
            if (m_progress_samples[i].first < now_ms - SAMPLE_HORIZON_MS) {
                reference = i;
                break;
            }
        }
        const double progress_delta =
            m_progress_samples[0].second - m_progress_samples[reference].second;
        const double time_delta =
            static_cast<double>(m_progress_samples[0].first - m_progress_samples[reference].first);
        // Samples taken within one millisecond give no rate (it would be a
        // division by zero); the labels keep the last figures.
        if (time_delta != 0) {
            // Progress is a fraction and time is in milliseconds. A gain of 0.001 in 360,000 ms
            // gives 1.00% per hour; at a progress of 0.9 the remaining 0.1 then takes 36,000,000
            // ms, or ten hours. Without a gain the time left is unknown.
            const double progress_per_hour = progress_delta / time_delta * 1000 * 3600 * 100;
            m_ui->progressIncreasePerH->setText(QString::number(progress_per_hour, 'f', 2) +
                                                QStringLiteral("%"));
            const qint64 remaining_ms =
                progress_delta > 0 ? static_cast<qint64>(time_delta * ((1 - nVerificationProgress) /
                                                                       progress_delta))
                                   : -1;
            m_ui->expectedTimeLeft->setText(remaining_ms < 0
                                                ? QObject::tr("unknown")
                                                : GUIUtil::humanTimeSpanText(remaining_ms / 1000));
        }
        if (m_progress_samples.size() > MAX_SAMPLES)
            m_progress_samples.erase(m_progress_samples.begin() + MAX_SAMPLES,
                                     m_progress_samples.end());
    }
    m_ui->newestBlockDate->setText(blockDate.toString());
    m_ui->percentageProgress->setText(QString::number(nVerificationProgress * 100, 'f', 2) +
                                      QStringLiteral("%"));
    m_ui->progressBar->setValue(static_cast<int>(nVerificationProgress * 100));
    if (m_best_header_date.isValid()) {
        // While headers are still missing, or the best one is below the tip, the difference in
        // heights says nothing about the blocks left, and the time worked out above is
        // overwritten.
        if (headersMissingEstimate() >= HEADER_HEIGHT_DELTA_SYNC || m_best_header_height < count) {
            refreshHeaderSyncText();
            m_ui->expectedTimeLeft->setText(tr("Unknown..."));
        } else {
            m_ui->numberOfBlocksLeft->setText(QString::number(m_best_header_height - count));
        }
    }
}

void ModalOverlay::refreshHeaderSyncText() {
    const int estimate = headersMissingEstimate();
    // The estimate stands for the headers still to come: 90,000 held and 10,000 estimated give
    // 90.0%.
    const double percent = 100.0 / (m_best_header_height + estimate) * m_best_header_height;
    m_ui->numberOfBlocksLeft->setText(tr("Unknown. Syncing Headers (%1, %2%)...")
                                          .arg(m_best_header_height)
                                          .arg(QString::number(percent, 'f', 1)));
}

void ModalOverlay::noteBestHeaderHeight(int count, const QDateTime& blockDate) {
    if (count <= m_best_header_height) return;
    m_best_header_height = count;
    m_best_header_date = blockDate;
    refreshHeaderSyncText();
}

void ModalOverlay::animateVisibility(bool hide, bool userRequested) {
    if ((m_layer_visible && !hide) || (!m_layer_visible && hide) ||
        (!hide && m_user_closed && !userRequested))
        return;
    // Emitted before m_layer_visible changes, so a slot should use the argument; isLayerVisible()
    // still gives the old state.
    Q_EMIT triggered(hide);
    if (!isVisible() && !hide) setVisible(true);
    m_slide_animation.setStartValue(QPoint(0, hide ? 0 : height()));
    m_slide_animation.setEndValue(QPoint(0, hide ? height() : 0));
    m_slide_animation.start();
    m_layer_visible = !hide;
}

void ModalOverlay::toggleVisibility() {
    animateVisibility(m_layer_visible, true);
    // animateVisibility has already updated the flag, so false here means that this call hid the
    // sheet.
    if (!m_layer_visible) m_user_closed = true;
}

void ModalOverlay::closeClicked() {
    // The second argument matters only when showing, so false does not hinder the hiding.
    animateVisibility(true, false);
    m_user_closed = true;
}

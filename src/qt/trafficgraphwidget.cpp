/*
 * Samples the node's byte totals on a timer and paints the resulting rates as two curves that run
 * from right to left. A tick calls updateRates, which turns the growth of the totals into rates,
 * finds the shared maximum and asks for a repaint; paintEvent then scales the grid and both curves
 * by that maximum. setGraphRangeMins sets the period and restarts sampling through clear, and it
 * has to run before the first tick because updateRates divides by the interval.
 */
#include <interfaces/node.h>
#include <qt/clientmodel.h>
#include <qt/trafficgraphwidget.h>

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace {
constexpr int MARGIN = 10;
constexpr int TEXT_LIFT = 2;
}  // namespace

TrafficGraphWidget::TrafficGraphWidget(QWidget* parent)
    : QWidget(parent), m_timer(new QTimer(this)) {
    connect(m_timer, &QTimer::timeout, this, &TrafficGraphWidget::updateRates);
}

// Takes the current totals as the baseline, so that the first sample holds new traffic and not
// everything since the node started. The timer is not started here; clear does that.
void TrafficGraphWidget::attachClientModel(ClientModel* model) {
    m_client_model = model;
    if (model) {
        m_last_received = static_cast<uint64_t>(model->nodeInterface().BytesReceivedTotal());
        m_last_sent = static_cast<uint64_t>(model->nodeInterface().BytesSentTotal());
    }
}

int TrafficGraphWidget::sampleIntervalMs() const { return m_timer->interval(); }

void TrafficGraphWidget::setGraphRangeMins(int mins) {
    m_span_minutes = mins;
    m_timer->stop();
    // The product comes first, so the division is exact: 5 minutes give 300000 / 800 = 375 ms.
    m_timer->setInterval(mins * 60 * 1000 / SAMPLE_COUNT);
    clear();
}

void TrafficGraphWidget::clear() {
    m_timer->stop();
    m_incoming.clear();
    m_outgoing.clear();
    m_maximum = 0;
    if (m_client_model) {
        // A fresh baseline keeps traffic from before the reset out of the first new sample.
        m_last_received =
            static_cast<uint64_t>(m_client_model->nodeInterface().BytesReceivedTotal());
        m_last_sent = static_cast<uint64_t>(m_client_model->nodeInterface().BytesSentTotal());
    }
    m_timer->start();
}

void TrafficGraphWidget::updateRates() {
    if (!m_client_model) return;
    const uint64_t received =
        static_cast<uint64_t>(m_client_model->nodeInterface().BytesReceivedTotal());
    const uint64_t sent = static_cast<uint64_t>(m_client_model->nodeInterface().BytesSentTotal());
    // Scales one period's growth to a second. At 375 ms, 3840 more bytes are 3.75 KB, times 2.667,
    // or 10 KB/s.
    const float per_period = 1000.0f / static_cast<float>(m_timer->interval());
    m_incoming.push_front(static_cast<float>(received - m_last_received) * (1.0f / 1024) *
                          per_period);
    m_outgoing.push_front(static_cast<float>(sent - m_last_sent) * (1.0f / 1024) * per_period);
    m_last_received = received;
    m_last_sent = sent;
    while (m_incoming.size() > SAMPLE_COUNT) m_incoming.pop_back();
    while (m_outgoing.size() > SAMPLE_COUNT) m_outgoing.pop_back();
    // Searched anew on each tick, so the scale shrinks again once a peak has dropped off the old
    // end.
    float maximum = 0;
    for (const float sample : m_incoming) maximum = std::max(maximum, sample);
    for (const float sample : m_outgoing) maximum = std::max(maximum, sample);
    m_maximum = maximum;
    update();
}

// Needs m_maximum above zero, which paintEvent checks first. Index 0 is the newest sample and lies
// at the right edge.
void TrafficGraphWidget::traceSeries(QPainterPath& path, const QQueue<float>& samples) {
    if (samples.isEmpty()) return;
    const int h = height() - MARGIN * 2;
    const int w = width() - MARGIN * 2;
    path.moveTo(MARGIN + w, MARGIN + h);
    int x = MARGIN + w;
    for (int i = 0; i < samples.size(); ++i) {
        x = MARGIN + w - w * i / SAMPLE_COUNT;
        const int y = MARGIN + h - static_cast<int>(h * samples.at(i) / m_maximum);
        path.lineTo(x, y);
    }
    // Drops to the baseline under the oldest sample, so the filled area ends there while the queue
    // is still short.
    path.lineTo(x, MARGIN + h);
}

void TrafficGraphWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (m_maximum <= 0.0f) return;

    const QColor axis_color(Qt::gray);
    const int h = height() - MARGIN * 2;
    painter.setPen(axis_color);
    painter.drawLine(MARGIN, MARGIN + h, width() - MARGIN, MARGIN + h);

    // The decade of the maximum: 25 KB/s gives base 1, so lines at 10 and 20. As 25 / 10 is under
    // 3, darker lines at 1 to 24 follow, without 10 and 20.
    const int base = static_cast<int>(std::floor(std::log10(m_maximum)));
    const auto y_of = [&](float rate) {
        return MARGIN + h - static_cast<int>(h * rate / m_maximum);
    };
    // The label of a decade and its lines at 1, 2, 3, ... times its value
    // below the maximum, but for every tenth (`skip_tenths`).
    const auto draw_grid = [&](float val, bool skip_tenths) {
        painter.drawText(MARGIN, y_of(val) - TEXT_LIFT,
                         QStringLiteral("%1 %2").arg(val).arg(tr("KB/s")));
        for (int k = 1; k * val < m_maximum; ++k) {
            if (skip_tenths && k % 10 == 0) continue;
            painter.drawLine(MARGIN, y_of(k * val), width() - MARGIN, y_of(k * val));
        }
    };
    const float val = std::pow(10.0f, base);
    draw_grid(val, false);
    // Three lines or fewer: a finer grid one decade down.
    if (m_maximum / val <= 3.0f) {
        painter.setPen(axis_color.darker(200));
        draw_grid(std::pow(10.0f, base - 1), true);
    }
    painter.setRenderHint(QPainter::Antialiasing);
    // The outgoing curve goes over the incoming one.
    const auto draw_series = [&](const QQueue<float>& samples, const QColor& colour) {
        if (samples.isEmpty()) return;
        QPainterPath path;
        traceSeries(path, samples);
        QColor fill = colour;
        fill.setAlpha(128);
        painter.fillPath(path, fill);
        painter.setPen(colour);
        painter.drawPath(path);
    };
    draw_series(m_incoming, QColor(0, 255, 0));
    draw_series(m_outgoing, QColor(255, 0, 0));
}

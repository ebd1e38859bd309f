// TrafficGraphWidget: the node's incoming and outgoing traffic rates of the
// recent past as two filled curves over a logarithmic grid. It samples the
// node's byte totals itself, on a timer whose period makes the chosen span
// exactly 800 samples.
//
// Thread safety: GUI thread only.
#ifndef TARNVALE_QT_TRAFFICGRAPHWIDGET_H
#define TARNVALE_QT_TRAFFICGRAPHWIDGET_H

#include <QQueue>
#include <QWidget>
#include <cstdint>

class ClientModel;
class QPainterPath;
class QTimer;

class TrafficGraphWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int SAMPLE_COUNT = 800;

    explicit TrafficGraphWidget(QWidget* parent = nullptr);
    void attachClientModel(ClientModel* model);
    int graphRangeMinutes() const { return m_span_minutes; }
    int sampleIntervalMs() const;
    float maximumRate() const { return m_maximum; }
    const QQueue<float>& incomingSamples() const { return m_incoming; }
    const QQueue<float>& outgoingSamples() const { return m_outgoing; }

public Q_SLOTS:
    void updateRates();
    void setGraphRangeMins(int mins);
    void clear();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void traceSeries(QPainterPath& path, const QQueue<float>& samples);

    QTimer* m_timer;
    float m_maximum{0};
    int m_span_minutes{0};
    QQueue<float> m_incoming;
    QQueue<float> m_outgoing;
    uint64_t m_last_received{0};
    uint64_t m_last_sent{0};
    ClientModel* m_client_model{nullptr};
};

#endif  // TARNVALE_QT_TRAFFICGRAPHWIDGET_H

// OptionsModel: the GUI's persistent preferences in the platform settings
// store, one row per option for the options dialog, and the node options
// among them soft-set into the option registry at start-up, so that the
// command line and the configuration file always win. Options the node
// reads only at start-up mark a restart as pending.
//
// Thread safety: GUI thread only. Every operation opens its own QSettings.
#ifndef TARNVALE_QT_OPTIONSMODEL_H
#define TARNVALE_QT_OPTIONSMODEL_H

#include <QAbstractListModel>
#include <QString>

namespace interfaces {
class Node;
}
class QSettings;

// A stored proxy: "host:port", or "[host]:port" for an IPv6 host (read also
// without the brackets, as earlier versions wrote it). Absent when missing or
// malformed.
struct ProxyAddressParts {
    bool is_set{false};
    QString ip;
    QString port;
};

ProxyAddressParts ReadProxySetting(QSettings& settings, const QString& key);
void StoreProxySetting(QSettings& settings, const QString& key, const ProxyAddressParts& parts);
QString DefaultProxyAddressText();

class OptionsModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Option {
        StartOnSystemLogin,   // bool
        HideTrayIcon,         // bool
        MinimizeToTray,       // bool
        MapPortUpnp,          // bool
        MinimizeOnClose,      // bool
        UseProxy,             // bool
        ProxyIp,              // QString
        ProxyPort,            // QString
        UseSeparateProxyTor,  // bool
        ProxyIpTor,           // QString
        ProxyPortTor,         // QString
        DisplayUnit,          // int
        ThirdPartyTxUrls,     // QString
        Language,             // QString
        CoinControlFeatures,  // bool
        MWEBFeatures,         // bool
        ThreadsScriptVerif,   // int
        Prune,                // bool
        PruneSize,            // int, GB
        DatabaseCache,        // int, MiB
        SpendZeroConfChange,  // bool
        Listen,               // bool
        OptionIDRowCount,
    };

    OptionsModel(QObject* parent = nullptr, bool reset_settings = false);

    void setNode(interfaces::Node& node);
    interfaces::Node& node() const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    void storeDisplayUnit(const QVariant& value);
    void storePruneTarget(int gigabytes, bool force);
    void writePruneSettings(bool prune, bool force);
    // Backs the store up to <network data directory>/guisettings.ini.bak,
    // clears it but for the data directory, and marks "fReset".
    void resetSettings();
    bool restartRequiredFlag() const;
    void setRestartRequiredFlag(bool required);

    int displayUnit() const { return m_display_unit; }
    QString thirdPartyTxUrls() const { return m_third_party_tx_urls; }
    bool hideTrayIcon() const { return m_hide_tray_icon; }
    bool minimizeToTray() const { return m_minimize_to_tray; }
    bool minimizeOnClose() const { return m_minimize_on_close; }
    bool coinControlFeatures() const { return m_coin_control_features; }
    bool mwebFeatures() const { return m_mweb_features; }
    // Each node option whose GUI value did not apply: "name=value ".
    QString overriddenByCommandLine() const { return m_overridden_by_command_line; }

Q_SIGNALS:
    void displayUnitChanged(int unit);
    void coinControlFeaturesChanged(bool);
    void mwebFeaturesChanged(bool);
    void hideTrayIconChanged(bool);

private:
    void loadSettings(bool reset_settings);
    void upgradeStoredSettings();
    void noteCommandLineOverride(const std::string& option);
    void applyProxyRule(QSettings& settings, const char* use_key, const char* address_key,
                        const std::string& option);

    interfaces::Node* m_node{nullptr};
    bool m_hide_tray_icon{false};
    bool m_minimize_to_tray{false};
    bool m_minimize_on_close{false};
    QString m_language;
    int m_display_unit{0};
    QString m_third_party_tx_urls;
    bool m_coin_control_features{false};
    bool m_mweb_features{false};
    QString m_overridden_by_command_line;
};

#endif  // TARNVALE_QT_OPTIONSMODEL_H

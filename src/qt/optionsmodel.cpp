/*
 * Carries the GUI's options between the settings store, the program's arguments and the options
 * dialog. On construction the stored values become defaults for arguments not given otherwise, and
 * those already given win and are listed as overridden. Later data() and setData() serve one
 * option per row: some act at once through members, signals or the node, the others are only
 * stored, raise the restart flag and take effect when loadSettings() runs at the next start. The
 * node has to be set before a row that reaches it is written.
 */
#include <interfaces/node.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <util/datadir.h>
#include <util/system.h>

#include <QHostAddress>
#include <QSettings>
#include <QtDebug>
#include <cassert>
#include <cstdint>

namespace {

// Stored as nSettingsVersion after an upgrade; a store with a lower number goes through the
// version steps of upgradeStoredSettings() once.
constexpr int SETTINGS_VERSION = 210300;

// The parts used when no readable proxy is stored. is_set is false, which makes setData() store an
// address even if the user keeps these very values. Host and port must agree with
// DefaultProxyAddressText().
const ProxyAddressParts& DefaultProxyParts() {
    static const ProxyAddressParts parts{false, QStringLiteral("127.0.0.1"),
                                         QStringLiteral("%1").arg(9050)};
    return parts;
}

// Writes the fallback into the store when the key is missing. Later reads that pass no default,
// such as those in data(), rely on the key being there.
template <typename T>
QVariant ReadWithDefault(QSettings& settings, const char* key, const T& fallback) {
    if (!settings.contains(key)) settings.setValue(key, fallback);
    return settings.value(key);
}

}  // namespace

QString DefaultProxyAddressText() { return QStringLiteral("%1:%2").arg("127.0.0.1").arg(9050); }

// Splits a stored address into host and port, in three forms: a bracketed IPv6 host, a bare IPv6
// host, and "host:port". Anything else gives the defaults with is_set false, so a damaged entry
// behaves like a missing one.
ProxyAddressParts ReadProxySetting(QSettings& settings, const QString& key) {
    if (!settings.contains(key)) return DefaultProxyParts();
    const QString text = settings.value(key).toString();
    if (text.startsWith('[')) {
        // In "[::1]:9050" the "]:" is at 4, so the host is the 3 characters from 1, "::1", and the
        // port starts at 6.
        const int close = text.indexOf(QStringLiteral("]:"));
        const QString host = close > 0 ? text.mid(1, close - 1) : QString();
        const QString port = close > 0 ? text.mid(close + 2) : QString();
        if (host.isEmpty() || port.isEmpty() || port.contains(':')) return DefaultProxyParts();
        return {true, host, port};
    }
    // Earlier versions wrote an IPv6 host without brackets ("::1:9050"): the
    // port follows the last colon.
    const int last = text.lastIndexOf(':');
    // "::1:9050" splits at 3 into "::1" and "9050". The host must parse as IPv6, so a bare "::1",
    // which would leave ":" as its host, is not taken here and ends as the default.
    const QString before_port = text.left(last);
    if (last > 0 && last + 1 < text.size() && before_port.contains(':') &&
        QHostAddress(before_port).protocol() == QAbstractSocket::IPv6Protocol) {
        return {true, before_port, text.mid(last + 1)};
    }
    const QStringList pieces = text.split(':', Qt::SkipEmptyParts);
    if (pieces.size() != 2) return DefaultProxyParts();
    return {true, pieces[0], pieces[1]};
}

void StoreProxySetting(QSettings& settings, const QString& key, const ProxyAddressParts& parts) {
    // An IPv6 host in brackets, so that its colons are not read as the port's.
    const QString format =
        parts.ip.contains(':') ? QStringLiteral("[%1]:%2") : QStringLiteral("%1:%2");
    // One arg() call fills both places in a single pass, so a "%2" inside the host text is not
    // itself replaced by the port.
    settings.setValue(key, format.arg(parts.ip, parts.port));
}

// Loading works on the settings store and the arguments and never asks for the node, so the model
// can be made before setNode() is called.
OptionsModel::OptionsModel(QObject* parent, bool reset_settings) : QAbstractListModel(parent) {
    loadSettings(reset_settings);
}

void OptionsModel::setNode(interfaces::Node& node) {
    // The node is set once and cannot be exchanged; node() in turn insists that it has been set.
    assert(!m_node);
    m_node = &node;
}

interfaces::Node& OptionsModel::node() const {
    assert(m_node);
    return *m_node;
}

// Adds the option with the value in force, for instance "-dbcache=1000 ", to the text the dialog
// shows as overridden.
void OptionsModel::noteCommandLineOverride(const std::string& option) {
    m_overridden_by_command_line +=
        QString::fromStdString(option + "=" + gArgs.GetStringArg(option, "") + " ");
}

// Applies one proxy switch and its address to an argument. When the switch is on, the address
// becomes the argument's default, or the override is noted. When it is off, the argument is left
// alone, but a non-empty value given elsewhere is still noted, because the dialog then shows "off"
// while a proxy is in use.
void OptionsModel::applyProxyRule(QSettings& settings, const char* use_key, const char* address_key,
                                  const std::string& option) {
    ReadWithDefault(settings, use_key, false);
    ReadWithDefault(settings, address_key, DefaultProxyAddressText());
    if (settings.value(use_key).toBool()) {
        if (!gArgs.SetDefaultIfUnset(option,
                                     settings.value(address_key).toString().toStdString())) {
            noteCommandLineOverride(option);
        }
    } else if (!gArgs.GetStringArg(option, "").empty()) {
        noteCommandLineOverride(option);
    }
}

void OptionsModel::loadSettings(bool reset_settings) {
    if (reset_settings) resetSettings();
    // Runs before the reads below, since it may rewrite values they pick up.
    upgradeStoredSettings();
    // This start is the restart that the flag was asking for.
    setRestartRequiredFlag(false);
    QSettings settings;

    m_hide_tray_icon = ReadWithDefault(settings, "fHideTrayIcon", false).toBool();
    Q_EMIT hideTrayIconChanged(m_hide_tray_icon);
    // A hidden tray icon overrules minimizing to the tray, but only in the member; the stored
    // choice is kept.
    m_minimize_to_tray =
        ReadWithDefault(settings, "fMinimizeToTray", false).toBool() && !m_hide_tray_icon;
    m_minimize_on_close = ReadWithDefault(settings, "fMinimizeOnClose", false).toBool();
    m_display_unit = ReadWithDefault(settings, "nDisplayUnit", 0).toInt();
    m_third_party_tx_urls = ReadWithDefault(settings, "strThirdPartyTxUrls", QString()).toString();
    m_coin_control_features = ReadWithDefault(settings, "fCoinControlFeatures", false).toBool();
    m_mweb_features =
        ReadWithDefault(settings, "fMWEBFeatures", false).toBool() && gArgs.IsOptionSet("-debug");

    // Both keys get their defaults first, because writePruneSettings() reads the size back from
    // the store.
    ReadWithDefault(settings, "bPrune", false);
    ReadWithDefault(settings, "nPruneSize", 2);
    writePruneSettings(settings.value("bPrune").toBool(), false);

    // Setting a default fails when the argument already has a value; that value stays in force and
    // is listed for the user.
    const auto soft_set = [&](const std::string& option, const std::string& value) {
        if (!gArgs.SetDefaultIfUnset(option, value)) noteCommandLineOverride(option);
    };
    const auto soft_set_bool = [&](const std::string& option, bool value) {
        if (!gArgs.SetBoolDefaultIfUnset(option, value)) noteCommandLineOverride(option);
    };
    soft_set("-dbcache",
             std::to_string(ReadWithDefault(settings, "nDatabaseCache", qint64{450}).toLongLong()));
    soft_set("-par", std::to_string(ReadWithDefault(settings, "nThreadsScriptVerif", 0).toInt()));
    // Only makes sure the key exists; the value is not used here.
    ReadWithDefault(settings, "strDataDir", GUIUtil::dataDirQString());
    soft_set_bool("-spendzeroconfchange",
                  ReadWithDefault(settings, "bSpendZeroConfChange", true).toBool());
    soft_set_bool("-upnp", ReadWithDefault(settings, "fUseUPnP", false).toBool());
    soft_set_bool("-listen", ReadWithDefault(settings, "fListen", true).toBool());
    applyProxyRule(settings, "fUseProxy", "addrProxy", "-proxy");
    applyProxyRule(settings, "fUseSeparateProxyTor", "addrSeparateProxyTor", "-onion");
    const QString language = ReadWithDefault(settings, "language", QString()).toString();
    soft_set("-lang", language.toStdString());
    // Keeps the stored choice, even when a -lang argument overrules it for this run.
    m_language = language;
}

void OptionsModel::upgradeStoredSettings() {
    QSettings settings;
    const int version = settings.value("nSettingsVersion", 0).toInt();
    if (version < SETTINGS_VERSION) {
        // Older versions stored the then default cache of 100 MiB.
        if (version < 130000 && settings.contains("nDatabaseCache") &&
            settings.value("nDatabaseCache").toLongLong() == 100) {
            settings.setValue("nDatabaseCache", qint64{450});
        }
        settings.setValue("nSettingsVersion", SETTINGS_VERSION);
    }
    // Checked on every start, whatever the stored version. A text ending in a literal "%2" has a
    // placeholder where its port belongs, yet ReadProxySetting() would accept it as host and port.
    for (const char* key : {"addrProxy", "addrSeparateProxyTor"}) {
        if (settings.contains(key) && settings.value(key).toString().endsWith("%2")) {
            settings.setValue(key, DefaultProxyAddressText());
        }
    }
}

// Stores the switch and sets -prune. The size is kept in units of 10^9 bytes while the argument is
// in MiB: 2 becomes 2000000000 / 1048576 = 1907, rounded down. Pruning off is passed as "0". The
// product is computed in 64 bits, as 3 * 10^9 would already overflow a 32-bit int.
void OptionsModel::writePruneSettings(bool prune, bool force) {
    QSettings settings;
    settings.setValue("bPrune", prune);
    const uint64_t gigabytes = static_cast<uint64_t>(settings.value("nPruneSize").toInt());
    const uint64_t mebibytes = gigabytes * 1000000000 / 1048576;
    const std::string value = prune ? std::to_string(mebibytes) : "0";
    // Forcing replaces a value given on the command line; otherwise such a value wins and is
    // noted.
    if (force) {
        gArgs.ForceOption("-prune", value);
    } else if (!gArgs.SetDefaultIfUnset("-prune", value)) {
        noteCommandLineOverride("-prune");
    }
}

void OptionsModel::storePruneTarget(int gigabytes, bool force) {
    const bool prune = gigabytes > 0;
    // Stored before the call below, which reads it back. A target of 0 or less only turns pruning
    // off and leaves the last size for later.
    if (prune) QSettings().setValue("nPruneSize", gigabytes);
    writePruneSettings(prune, force);
}

// Empties the settings store after copying it to guisettings.ini.bak in the data directory. The
// data directory entry survives and fReset is set. Members of a running model are not touched.
void OptionsModel::resetSettings() {
    const QString backup = GUIUtil::qstringFromPath(GetDataDirectory(true) / "guisettings.ini.bak");
    qInfo() << "Backing up GUI settings to" << backup;
    QSettings settings;
    {
        // Clearing first drops the keys of an earlier backup. The inner scope ends the copy's
        // life, and so has it written out, before the originals are cleared.
        QSettings copy(backup, QSettings::IniFormat);
        copy.clear();
        for (const QString& key : settings.allKeys()) copy.setValue(key, settings.value(key));
    }
    // Has to be read before clear(), which would remove it.
    const QString data_dir = settings.value("strDataDir", GUIUtil::dataDirQString()).toString();
    settings.clear();
    settings.setValue("strDataDir", data_dir);
    settings.setValue("fReset", true);
    if (GUIUtil::autostartShortcutExists()) GUIUtil::setAutostartShortcut(false);
}

// The flag lives in the settings store rather than in a member, so each reader sees the state left
// by the last write.
bool OptionsModel::restartRequiredFlag() const {
    return QSettings().value("fRestartRequired", false).toBool();
}

void OptionsModel::setRestartRequiredFlag(bool required) {
    QSettings().setValue("fRestartRequired", required);
}

int OptionsModel::rowCount(const QModelIndex&) const { return OptionIDRowCount; }

namespace {

// The settings key of the rows read and written as stored values.
const char* StoredKey(int row) {
    // A row listed here without a case of its own is handled by the general branches of data() and
    // setData(). Its default has to be stored in loadSettings(), because data() may read the key
    // without a fallback.
    switch (row) {
        case OptionsModel::MapPortUpnp:
            return "fUseUPnP";
        case OptionsModel::UseProxy:
            return "fUseProxy";
        case OptionsModel::UseSeparateProxyTor:
            return "fUseSeparateProxyTor";
        case OptionsModel::Language:
            return "language";
        case OptionsModel::ThreadsScriptVerif:
            return "nThreadsScriptVerif";
        case OptionsModel::Prune:
            return "bPrune";
        case OptionsModel::PruneSize:
            return "nPruneSize";
        case OptionsModel::DatabaseCache:
            return "nDatabaseCache";
        case OptionsModel::SpendZeroConfChange:
            return "bSpendZeroConfChange";
        case OptionsModel::Listen:
            return "fListen";
    }
    return nullptr;
}

}  // namespace

QVariant OptionsModel::data(const QModelIndex& index, int role) const {
    // The edit role is the one the dialog's mapper loads its widgets with; other roles get an
    // empty value.
    if (role != Qt::EditRole) return {};
    QSettings settings;
    const int row = index.row();
    switch (row) {
        case StartOnSystemLogin:
            return GUIUtil::autostartShortcutExists();
        case HideTrayIcon:
            return m_hide_tray_icon;
        case MinimizeToTray:
            return m_minimize_to_tray;
        case MinimizeOnClose:
            return m_minimize_on_close;
        case DisplayUnit:
            return m_display_unit;
        case ThirdPartyTxUrls:
            return m_third_party_tx_urls;
        case CoinControlFeatures:
            return m_coin_control_features;
        case MWEBFeatures:
            return m_mweb_features;
        case UseProxy:
        case UseSeparateProxyTor:
            return settings.value(StoredKey(row), false);
        // Host and port are separate rows but come from one stored text, so each is split out on
        // reading.
        case ProxyIp:
            return ReadProxySetting(settings, "addrProxy").ip;
        case ProxyPort:
            return ReadProxySetting(settings, "addrProxy").port;
        case ProxyIpTor:
            return ReadProxySetting(settings, "addrSeparateProxyTor").ip;
        case ProxyPortTor:
            return ReadProxySetting(settings, "addrSeparateProxyTor").port;
    }
    if (const char* key = StoredKey(row)) return settings.value(key);
    return {};
}

// Writes one row. The result is false only when the autostart shortcut could not be changed.
bool OptionsModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    bool successful = true;
    if (role == Qt::EditRole) {
        QSettings settings;
        const int row = index.row();
        switch (row) {
            case StartOnSystemLogin:
                successful = GUIUtil::setAutostartShortcut(value.toBool());
                break;
            case HideTrayIcon:
                m_hide_tray_icon = value.toBool();
                settings.setValue("fHideTrayIcon", m_hide_tray_icon);
                Q_EMIT hideTrayIconChanged(m_hide_tray_icon);
                break;
            case MinimizeToTray:
                m_minimize_to_tray = value.toBool();
                settings.setValue("fMinimizeToTray", m_minimize_to_tray);
                break;
            case MinimizeOnClose:
                m_minimize_on_close = value.toBool();
                settings.setValue("fMinimizeOnClose", m_minimize_on_close);
                break;
            case MapPortUpnp:
                settings.setValue("fUseUPnP", value.toBool());
                // Takes effect in the running node, so no restart is asked for; setNode() must
                // have been called.
                node().SetPortMapping(value.toBool());
                break;
            case ProxyIp:
            case ProxyPort:
            case ProxyIpTor:
            case ProxyPortTor: {
                const QString key =
                    row == ProxyIp || row == ProxyPort ? "addrProxy" : "addrSeparateProxyTor";
                const bool host = row == ProxyIp || row == ProxyIpTor;
                ProxyAddressParts parts = ReadProxySetting(settings, key);
                QString& part = host ? parts.ip : parts.port;
                if (!parts.is_set || part != value.toString()) {
                    part = value.toString();
                    StoreProxySetting(settings, key, parts);
                    setRestartRequiredFlag(true);
                }
                break;
            }
            case DisplayUnit:
                storeDisplayUnit(value);
                break;
            case ThirdPartyTxUrls:
                // OK submits this row even if the user did not touch it; the comparison keeps that
                // from asking for a restart.
                if (m_third_party_tx_urls != value.toString()) {
                    m_third_party_tx_urls = value.toString();
                    settings.setValue("strThirdPartyTxUrls", m_third_party_tx_urls);
                    setRestartRequiredFlag(true);
                }
                break;
            case CoinControlFeatures:
                m_coin_control_features = value.toBool();
                settings.setValue("fCoinControlFeatures", m_coin_control_features);
                Q_EMIT coinControlFeaturesChanged(m_coin_control_features);
                break;
            case MWEBFeatures:
                m_mweb_features = value.toBool();
                settings.setValue("fMWEBFeatures", m_mweb_features);
                Q_EMIT mwebFeaturesChanged(m_mweb_features);
                break;
            // The remaining stored rows. They do not change the running program: loadSettings()
            // turns them into arguments at the next start.
            default:
                if (const char* key = StoredKey(row)) {
                    // The two proxy switches are compared as booleans, and a missing key counts as
                    // off.
                    const bool is_flag = row == UseProxy || row == UseSeparateProxyTor;
                    const QVariant stored =
                        is_flag ? settings.value(key, false) : settings.value(key);
                    const QVariant fresh = is_flag ? QVariant(value.toBool()) : value;
                    if (stored != fresh) {
                        settings.setValue(key, fresh);
                        setRestartRequiredFlag(true);
                    }
                }
                break;
        }
    }
    // Names just this row, so the mapper reloads one widget. A wider range would reload the others
    // too and lose edits that OK has not submitted yet.
    Q_EMIT dataChanged(index, index);
    return successful;
}

void OptionsModel::storeDisplayUnit(const QVariant& value) {
    // A null value converts to 0 and would silently switch the unit, so it is ignored.
    if (value.isNull()) return;
    m_display_unit = value.toInt();
    QSettings().setValue("nDisplayUnit", m_display_unit);
    // Sent after the member and the store are updated, so receivers that ask the model find the
    // new unit.
    Q_EMIT displayUnitChanged(m_display_unit);
}

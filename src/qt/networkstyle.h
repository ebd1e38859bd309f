// ChainStyle: the look by which the user tells the networks apart. Each
// network gets an application name (which also keeps the GUI settings of
// the networks apart, since the settings store is addressed by it), the
// program's icon recoloured for the network, and a suffix for window titles.
//
// The GUI main function makes the look of the selected network once and
// hands it to the splash screen and the main window; it owns it for the run.
// A look is a plain value and never changes. Made and used on the GUI thread
// only (the icons are pixmaps). The icons are drawn at their first use: a
// second instance that only hands a payment link to a running one ends
// before it shows any.
#ifndef TARNVALE_QT_NETWORKSTYLE_H
#define TARNVALE_QT_NETWORKSTYLE_H

#include <QIcon>
#include <QString>
#include <memory>

class ChainStyle {
public:
    // The look of a network id ("main", "test", "signet", "regtest"; the
    // caller passes the active parameters' id, which is "test" on signet);
    // null for any other id. The caller owns it.
    static std::unique_ptr<const ChainStyle> forChain(const QString& network_id);

    const QString& applicationName() const { return m_application_name; }
    const QIcon& applicationIcon() const;
    // The application icon's image scaled to exactly 256 by 256 pixels.
    const QIcon& trayWindowIcon() const;
    // Translated "[<id>]"; empty on the main network.
    const QString& titleSuffix() const { return m_title_suffix; }

private:
    ChainStyle(const QString& application_name, int hue_shift, int saturation_reduction,
               const char* raw_title_suffix);

    void makeIcons() const;

    QString m_application_name;
    int m_hue_shift;
    int m_saturation_reduction;
    QString m_title_suffix;
    mutable bool m_icons_made{false};
    mutable QIcon m_application_icon;
    mutable QIcon m_tray_window_icon;
};

#endif  // TARNVALE_QT_NETWORKSTYLE_H

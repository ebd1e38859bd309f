// The options model over a fresh settings store and option registry:
// defaults written and soft-set, command-line overrides noted, the prune
// conversion, proxy texts, the upgrade of old stores and the reset with its
// backup; and the options dialog's proxy check with OK's state, restart
// notices and the reach boxes.
#include <gtest/gtest.h>
#include <netbase.h>
#include <qt/gui_shot.h>
#include <qt/optionsdialog.h>
#include <qt/optionsmodel.h>
#include <qt/qt_test_support.h>
#include <qt/stub_node.h>
#include <util/datadir.h>
#include <util/system.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <string>
#include <vector>

#include "ui_optionsdialog.h"

namespace {

// The model's constructor does the work under test: it reads the store, fills in defaults and
// soft-sets the option registry. So each case prepares the command line and the stored values
// first, constructs the model, then compares the registry, the override text and the store.
TEST(OptionsModel, DefaultsOverridesAndConversions) {
    const struct {
        const char* name;
        std::vector<std::string> command_line;
        // Store keys mixed with the expected option texts show the conversions. For example,
        // nPruneSize 2 means 2,000,000,000 bytes, and divided by 1,048,576 that is 1907.3, cut to
        // the 1907 expected for -prune.
        std::vector<std::pair<const char*, QVariant>> stored;   // before the model loads
        std::vector<std::pair<const char*, std::string>> args;  // after
        // Each override is written as option=value with a space after it, hence the trailing
        // spaces. The order is the model's load order, not that of the command line: -lang=de is
        // given first in the last case, yet -dbcache=100 comes out first.
        const char* overridden;
    } cases[] = {
        {"empty store",
         {},
         {},
         {{"-dbcache", "450"},
          {"-par", "0"},
          {"-prune", "0"},
          {"-listen", "1"},
          {"-spendzeroconfchange", "1"},
          {"-upnp", "0"},
          {"-lang", ""},
          {"-proxy", ""},
          {"-onion", ""}},
         ""},
        {"listen off on the command line", {"-listen=0"}, {}, {{"-listen", "0"}}, "-listen=0 "},
        {"prune 2 GB", {}, {{"bPrune", true}, {"nPruneSize", 2}}, {{"-prune", "1907"}}, ""},
        {"proxy on",
         {},
         {{"fUseProxy", true}, {"addrProxy", "127.0.0.1:9999"}},
         {{"-proxy", "127.0.0.1:9999"}},
         ""},
        {"GUI proxy off, proxy on the command line",
         {"-proxy=10.0.0.1:9050"},
         {},
         {{"-proxy", "10.0.0.1:9050"}},
         "-proxy=10.0.0.1:9050 "},
        {"several overrides in load order",
         {"-lang=de", "-dbcache=100"},
         {},
         {{"-dbcache", "100"}, {"-lang", "de"}},
         "-dbcache=100 -lang=de "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QSettings().clear();
        // Declared before the model, so it is destroyed after it and the registry stays in place
        // for the model's whole life.
        ScopedOptions options(c.command_line);
        for (const auto& [key, value] : c.stored) QSettings().setValue(key, value);
        OptionsModel model;
        for (const auto& [option, value] : c.args)
            EXPECT_EQ(gArgs.GetStringArg(option, ""), value) << option;
        EXPECT_EQ(model.overriddenByCommandLine().toStdString(), c.overridden);
        // The defaults are written back, the command line leaves them alone.
        QSettings settings;
        // Holds in the -dbcache=100 case too: the registry says 100 while the store keeps 450. An
        // override lasts for one run and must not become the saved setting.
        EXPECT_EQ(settings.value("nDatabaseCache").toLongLong(), 450);
        EXPECT_TRUE(settings.value("fListen").toBool());
        EXPECT_EQ(settings.value("nSettingsVersion").toInt(), 210300);
        // Loading soft-sets many options, but none of that counts as a user's change.
        EXPECT_FALSE(model.restartRequiredFlag());
    }
}

TEST(OptionsModel, ProxyTextsAndUpgrades) {
    const struct {
        const char* stored;
        bool present;
        const char* host;
        const char* port;
    } proxies[] = {
        {"10.1.2.3:1080", true, "10.1.2.3", "1080"},
        {"10.1.2.3::1080", true, "10.1.2.3", "1080"},  // empty pieces dropped
        {"nocolon", false, "127.0.0.1", "9050"},
        {"a:b:c", false, "127.0.0.1", "9050"},
        {"127.0.0.1:%2", true, "127.0.0.1", "9050"},  // rewritten at start
        {"[::1]:9050", true, "::1", "9050"},
        {"[2001:db8::5]:1080", true, "2001:db8::5", "1080"},
        {"::1:9050", true, "::1", "9050"},  // as earlier versions wrote it
        {"[::1]", false, "127.0.0.1", "9050"},
        {"[::1]:", false, "127.0.0.1", "9050"},
        {"[]:9050", false, "127.0.0.1", "9050"},
        {"[::1]:90:50", false, "127.0.0.1", "9050"},
    };
    for (const auto& p : proxies) {
        SCOPED_TRACE(p.stored);
        QSettings().clear();
        ScopedOptions options;
        QSettings().setValue("addrProxy", p.stored);
        OptionsModel model;
        QSettings settings;
        // Read after the model is constructed, because the constructor repairs the store: the "%2"
        // row reports port 9050 here only thanks to that rewrite.
        const ProxyAddressParts parts = ReadProxySetting(settings, "addrProxy");
        EXPECT_EQ(parts.is_set, p.present);
        EXPECT_EQ(parts.ip, p.host);
        EXPECT_EQ(parts.port, p.port);
        // The model's own row must agree with the parser, including the fallback host for texts
        // that do not parse.
        EXPECT_EQ(model.data(model.index(OptionsModel::ProxyIp), Qt::EditRole).toString(), p.host);
    }

    const struct {
        int version;
        qint64 cache;
        // A stored cache of 100 from version 120000 is replaced by the 450 default, while from
        // 130000 on the same 100 is kept as the user's choice.
        qint64 after;
        // The stored version is raised to 210300 but never lowered: 300000 stays as it is.
        int version_after;
    } upgrades[] = {{120000, 100, 450, 210300},
                    {130000, 100, 100, 210300},
                    {210299, 100, 100, 210300},
                    {210300, 100, 100, 210300},
                    {300000, 100, 100, 300000}};
    for (const auto& u : upgrades) {
        SCOPED_TRACE(u.version);
        QSettings().clear();
        ScopedOptions options;
        QSettings().setValue("nSettingsVersion", u.version);
        QSettings().setValue("nDatabaseCache", u.cache);
        OptionsModel model;
        EXPECT_EQ(QSettings().value("nDatabaseCache").toLongLong(), u.after);
        EXPECT_EQ(QSettings().value("nSettingsVersion").toInt(), u.version_after);
    }
}

TEST(OptionsModel, RowsRestartFlagAndReset) {
    // The network decides the subfolder the reset's backup goes to, so it is selected before
    // anything else.
    ScopedNetwork regtest("regtest");
    QSettings().clear();
    ScopedOptions options;
    // This is the one setting that must survive the reset below; the others are there to be gated
    // by the model or wiped.
    QSettings().setValue("strDataDir", "/some/where");
    QSettings().setValue("fMinimizeToTray", true);
    QSettings().setValue("fHideTrayIcon", true);
    QSettings().setValue("fMWEBFeatures", true);
    OptionsModel model;
    EXPECT_EQ(model.rowCount(), 22);
    // fMinimizeToTray is stored as true, but without a tray icon there would be nothing to restore
    // the window from, so the getter answers false.
    EXPECT_FALSE(model.minimizeToTray());  // hidden tray icon
    EXPECT_FALSE(model.mwebFeatures());    // no -debug
    EXPECT_FALSE(model.data(model.index(OptionsModel::Listen), Qt::DisplayRole).isValid());
    // Rows run from 0 to 21, so 22 is the first index past the end and must give an invalid
    // QVariant.
    EXPECT_FALSE(model.data(model.index(22), Qt::EditRole).isValid());

    // Another role stores nothing, answers true and still announces.
    int changes = 0;
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&] { ++changes; });
    EXPECT_TRUE(model.setData(model.index(OptionsModel::Listen), false, Qt::DisplayRole));
    EXPECT_EQ(changes, 1);
    // The call above passed false, so a true here proves that the value was dropped although
    // setData reported success.
    EXPECT_TRUE(QSettings().value("fListen").toBool());
    // The same value: no restart; another: restart.
    EXPECT_TRUE(model.setData(model.index(OptionsModel::Listen), true, Qt::EditRole));
    EXPECT_FALSE(model.restartRequiredFlag());
    // The store holds the default 450 at this point, so 1000 is a real change and raises the
    // restart flag.
    EXPECT_TRUE(model.setData(model.index(OptionsModel::DatabaseCache), 1000, Qt::EditRole));
    EXPECT_TRUE(model.restartRequiredFlag());
    EXPECT_TRUE(model.setData(model.index(OptionsModel::ProxyPort), "1080", Qt::EditRole));
    // Host and port are two rows over one stored text. Setting the port alone has to keep the
    // host, here the default 127.0.0.1.
    EXPECT_EQ(QSettings().value("addrProxy").toString(), "127.0.0.1:1080");

    // Taken before the reset, which empties the store; the backup is compared with this list.
    const QStringList keys = QSettings().allKeys();
    model.resetSettings();
    const QString backup = options.DataDir() + "/regtest/guisettings.ini.bak";
    QSettings copy(backup, QSettings::IniFormat);
    EXPECT_EQ(copy.value("nDatabaseCache").toLongLong(), 1000);
    EXPECT_EQ(copy.value("addrProxy").toString(), "127.0.0.1:1080");
    // The restart flag lives in the store as well, so the cache change above is carried into the
    // backup.
    EXPECT_TRUE(copy.value("fRestartRequired").toBool());
    EXPECT_EQ(copy.allKeys(), keys);
    QSettings settings;
    // After the reset the store holds just these two keys. The comparison is of whole lists, so a
    // leftover key or a default written back too early would fail it.
    EXPECT_EQ(settings.allKeys(), (QStringList{"fReset", "strDataDir"}));
    EXPECT_TRUE(settings.value("fReset").toBool());
    EXPECT_EQ(settings.value("strDataDir").toString(), "/some/where");
}

// A node whose proxies are set by the test. A network without an entry answers false and leaves
// the caller's ProxySetting untouched, so an empty map means no proxy anywhere.
class ProxyNode : public StubNode {
public:
    std::map<NetworkId, std::string> proxies;
    bool ProxyForNetwork(NetworkId net, ProxySetting& proxy) override {
        const auto it = proxies.find(net);
        if (it == proxies.end()) return false;
        // 9050 is used when the text has no port of its own.
        proxy.proxy = ParseNumericService(it->second, 9050);
        return true;
    }
};

TEST(OptionsDialog, ProxyAddressValidator) {
    ProxyAddressValidator validator(nullptr);
    const struct {
        const char* text;
        QValidator::State state;
    } cases[] = {{"127.0.0.1", QValidator::Acceptable},      {"::1", QValidator::Acceptable},
                 {"10.0.0.1:1080", QValidator::Acceptable},  {"0.0.0.0", QValidator::Invalid},
                 {"proxy.example.org", QValidator::Invalid}, {"", QValidator::Invalid}};
    for (const auto& c : cases) {
        // validate() takes its text and position by non-const reference and could edit them, so it
        // gets a local copy; the second check shows that the text comes back unchanged.
        QString text = c.text;
        int pos = 0;
        EXPECT_EQ(validator.validate(text, pos), c.state) << c.text;
        EXPECT_EQ(text, c.text);
    }
}

// The proxy fields' validators go with the dialog, whether or not it has a
// parent: none is left on the window that opened it.
TEST(OptionsDialog, TheProxyValidatorsGoWithTheDialog) {
    QWidget window;
    // Opened several times because validators parented to the window would pile up there, out of
    // sight of a single dialog.
    for (int opening = 0; opening < 3; ++opening) {
        OptionsDialog dialog(&window, true);
        // findChildren searches the whole subtree, so validators owned by the fields inside the
        // dialog are counted too.
        EXPECT_EQ(dialog.findChildren<ProxyAddressValidator*>().size(), 2);
    }
    EXPECT_TRUE(window.findChildren<ProxyAddressValidator*>().isEmpty());
}

TEST(OptionsDialog, ProxyFieldsGateOk) {
    QSettings().clear();
    ScopedOptions options;
    ProxyNode node;
    OptionsModel model;
    model.setNode(node);
    // Declared after the node and the model it uses, so it is destroyed before them.
    OptionsDialog dialog(nullptr, true);
    dialog.attachOptionsModel(&model);
    Ui::OptionsDialog& ui = dialog.form();
    const struct {
        const char* name;
        bool ticked;
        const char* host;
        const char* port;
        // A bad host or port blocks OK only while the box is ticked: the empty host and port 0
        // both appear once with each state of the box.
        bool ok;
    } cases[] = {
        {"IPv4", true, "127.0.0.1", "9050", true},
        {"IPv6", true, "::1", "9050", true},
        {"unspecified address", true, "0.0.0.0", "9050", false},
        {"DNS name", true, "proxy.example.org", "9050", false},
        {"empty host, box ticked", true, "", "9050", false},
        {"empty host, box clear", false, "", "9050", true},
        {"port 0 enabled", true, "127.0.0.1", "0", false},
        {"port 0 disabled", false, "127.0.0.1", "0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ui.connectSocks->setChecked(c.ticked);
        ui.proxyIp->setText(c.host);
        ui.proxyPort->setText(c.port);
        // Leaving the field runs its check.
        QMetaObject::invokeMethod(ui.proxyIp, "checkValidity");
        // Runs once the box, host and port of the row are all in place, so the result does not
        // reflect a half-filled form.
        dialog.updateProxyValidationState();
        EXPECT_EQ(ui.okButton->isEnabled(), c.ok);
        // The error text must appear exactly when OK is disabled. A bad port gives the same
        // message as a bad address.
        EXPECT_EQ(ui.statusLabel->text() == "The supplied proxy address is invalid.", !c.ok);
    }
}

// Two starts in one test. The inner block is the first; when it ends, its dialog, model and
// options are gone and the settings store alone carries the proxy over to the second.
TEST(OptionsDialog, AnIPv6ProxyIsStoredInBracketsAndStartsTheNodeWithIt) {
    QSettings().clear();
    {
        ScopedOptions options;
        ProxyNode node;
        OptionsModel model;
        model.setNode(node);
        OptionsDialog dialog(nullptr, true);
        dialog.attachOptionsModel(&model);
        Ui::OptionsDialog& ui = dialog.form();
        // Key presses and clicks go through the widgets' own signals, so the dialog has to react
        // by itself; no validation is called by hand here.
        QTest::keyClick(ui.connectSocks, Qt::Key_Space);
        ASSERT_TRUE(ui.connectSocks->isChecked());
        ui.proxyIp->clear();
        QTest::keyClicks(ui.proxyIp, "::1");
        ui.proxyPort->clear();
        QTest::keyClicks(ui.proxyPort, "9050");
        ASSERT_TRUE(ui.okButton->isEnabled());
        QTest::mouseClick(ui.okButton, Qt::LeftButton);
    }
    // The brackets separate the address's colons from the one before the port; the field itself
    // was typed without them.
    EXPECT_EQ(QSettings().value("addrProxy").toString(), "[::1]:9050");
    // The next start reads it back and hands the node a proxy it parses.
    ScopedOptions options;
    // Constructing the model is what puts the stored proxy into -proxy, which is read below.
    OptionsModel model;
    EXPECT_EQ(model.data(model.index(OptionsModel::ProxyIp), Qt::EditRole).toString(), "::1");
    EXPECT_EQ(model.data(model.index(OptionsModel::ProxyPort), Qt::EditRole).toString(), "9050");
    const std::string proxy = gArgs.GetStringArg("-proxy", "");
    EXPECT_EQ(proxy, "[::1]:9050");
    // The default port is 0, so the 9050 checked below can come only from the text.
    const CService service = ParseNumericService(proxy, 0);
    // The cast picks the base class's ToText, which gives the address without the port.
    EXPECT_EQ(static_cast<const CNetAddress&>(service).ToText(), "::1");
    EXPECT_EQ(service.Port(), 9050);
}

TEST(OptionsDialog, NoticesReachBoxesAndTabs) {
    QSettings().clear();
    ScopedOptions options({"-listen=0"});
    ProxyNode node;
    node.proxies[NETWORK_IPV4] = "127.0.0.1:9050";
    node.proxies[NETWORK_IPV6] = "[::1]:9050";
    node.proxies[NETWORK_ONION] = "127.0.0.1:9050";
    OptionsModel model;
    model.setNode(node);
    OptionsDialog dialog(nullptr, false);
    dialog.attachOptionsModel(&model);
    Ui::OptionsDialog& ui = dialog.form();
    EXPECT_EQ(ui.overriddenByCommandLineLabel->text(), "-listen=0 ");
    // The reach boxes compare with the main proxy fields (127.0.0.1:9050).
    EXPECT_TRUE(ui.proxyReachIPv4->isChecked());
    EXPECT_FALSE(ui.proxyReachIPv6->isChecked());
    EXPECT_TRUE(ui.proxyReachTor->isChecked());
    // The dialog was built with false as its second argument, which takes the wallet page out of
    // the tabs; indexOf gives -1 for a page that is not there.
    EXPECT_EQ(ui.tabWidget->indexOf(ui.tabWallet), -1);

    QTest::mouseClick(ui.prune, Qt::LeftButton);
    EXPECT_EQ(ui.statusLabel->text(), "Client restart required to activate changes.");
    // isHidden is used because the dialog is never shown, and isVisible would be false for any
    // child of it.
    EXPECT_FALSE(ui.pruneWarning->isHidden());
    // The second click clears the box again: the warning goes away and the notice changes to the
    // milder text.
    QTest::mouseClick(ui.prune, Qt::LeftButton);
    EXPECT_EQ(ui.statusLabel->text(), "This change would require a client restart.");
    EXPECT_TRUE(ui.pruneWarning->isHidden());
    // A spin box signals only a real change of value. Going to 0 first makes the step to 2 one for
    // certain, whatever the box held before.
    ui.threadsScriptVerif->setValue(0);
    ui.threadsScriptVerif->setValue(2);
    EXPECT_EQ(ui.statusLabel->text(), "Client restart required to activate changes.");

    // OK writes every bound row, also the hidden wallet ones.
    ui.databaseCache->setValue(1234);
    QTest::mouseClick(ui.okButton, Qt::LeftButton);
    EXPECT_EQ(QSettings().value("nDatabaseCache").toLongLong(), 1234);
    EXPECT_FALSE(QSettings().value("fMWEBFeatures").toBool());
    // The cache went from 450 to 1234 through the dialog, so writing the rows raises the flag just
    // as a direct setData does.
    EXPECT_TRUE(model.restartRequiredFlag());

    // Built with true this time, so that the wallet page is among the pictures.
    OptionsDialog shown(nullptr, true);
    shown.attachOptionsModel(&model);
    // One picture for each tab, numbered from 0 as in optionsdialog-0; the count comes from the
    // widget, so a new tab is covered without a change here.
    for (int tab = 0; tab < shown.form().tabWidget->count(); ++tab) {
        shown.form().tabWidget->setCurrentIndex(tab);
        shown.show();
        EXPECT_TRUE(GuiShot(shown, QStringLiteral("optionsdialog-%1").arg(tab)));
    }
}

}  // namespace

// tarnvale-qt: the node behind a window. GuiMain takes the process through
// the same front door as tarnvaled (the node's options, the console handlers,
// the node interface and its base and main initialisation), with the GUI's
// steps in between: the language, help and version windows, the
// data-directory chooser, the hand-over of payment URIs to a running
// instance, the splash and the main window. The node initialises and shuts
// down on the application's core thread while the GUI thread runs the event
// loop: once for normal operation, once while the node shuts down.
//
// Exit codes: 0 for success, a cancel, help or version and a hand-over to a
// running instance; 1 for every failure.

#include <chainparams.h>
#include <init.h>
#include <interfaces/node.h>
#include <logging.h>
#include <node/node_context.h>
#include <node/ui_console.h>
#include <node/ui_interface.h>
#include <qt/guiutil.h>
#include <qt/guiutil_widgets.h>
#include <qt/intro.h>
#include <qt/networkstyle.h>
#include <qt/optionsmodel.h>
#include <qt/paymentserver.h>
#include <qt/pelmint.h>
#include <qt/utilitydialog.h>
#include <shutdown_request.h>
#include <util/datadir.h>
#include <util/exception.h>
#include <util/system.h>
#include <util/translation.h>

#include <QApplication>
#include <QDebug>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QSettings>
#include <QTranslator>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

std::string TranslateNodeMessage(const char* text) {
    return QCoreApplication::translate("pelmint-core", text).toStdString();
}

// The node's texts are translated through the GUI's translators.
const std::function<std::string(const char*)> g_translation_function = TranslateNodeMessage;

namespace {

const QString kProduct = QStringLiteral("Tarnvale Core");

// An init error of the GUI's own steps: the same text in both forms.
bilingual_str Plain(const std::string& text) { return bilingual_str{text, text}; }

void LogGuiMessage(const QString& text) {
    DebugLogger& logger = GetDebugLogger();
    if (!logger.HasOutput()) return;
    LogPrintf("GUI: %s\n", text.toStdString());
}

void RegisterGuiOptions(ArgsManager& args) {
    args.RegisterOption("-choosedatadir",
                        StringFormat("Choose data directory on startup (default: %u)", 0),
                        OPTION_ANY, CAT_UI);
    args.RegisterOption("-lang=<lang>",
                        "Set language, for example \"de_DE\" (default: system locale)", OPTION_ANY,
                        CAT_UI);
    args.RegisterOption("-min", "Start minimized", OPTION_ANY, CAT_UI);
    args.RegisterOption("-resetguisettings", "Reset all settings changed in the GUI", OPTION_ANY,
                        CAT_UI);
    args.RegisterOption("-splash", StringFormat("Show splash screen on startup (default: %u)", 1),
                        OPTION_ANY, CAT_UI);
    args.RegisterOption("-uiplatform",
                        StringFormat("Select platform to customize UI for (one of windows, "
                                     "macosx, other; default: %s)",
                                     "windows"),
                        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_UI);
}

struct Translators {
    QTranslator qt_base;
    QTranslator qt_specific;
    QTranslator base;
    QTranslator specific;
};

void InstallTranslators(Translators& translators) {
    QApplication::removeTranslator(&translators.qt_base);
    QApplication::removeTranslator(&translators.qt_specific);
    QApplication::removeTranslator(&translators.base);
    QApplication::removeTranslator(&translators.specific);

    QString name = QLocale::system().name();
    const QString stored = QSettings().value(QStringLiteral("language"), QString()).toString();
    if (!stored.isEmpty()) name = stored;
    name = QString::fromStdString(gArgs.GetStringArg("-lang", name.toStdString()));

    const int cut = name.lastIndexOf(QLatin1Char('_'));
    const QString base = cut < 0 ? QString() : name.left(cut);
    const QString qt_dir = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    const auto install = [](QTranslator& translator, const QString& file, const QString& dir) {
        if (translator.load(file, dir)) QApplication::installTranslator(&translator);
    };
    if (!base.isEmpty()) install(translators.qt_base, QStringLiteral("qt_") + base, qt_dir);
    install(translators.qt_specific, QStringLiteral("qt_") + name, qt_dir);
    if (!base.isEmpty()) install(translators.base, base, QStringLiteral(":/translations/"));
    install(translators.specific, name, QStringLiteral(":/translations/"));
}

void CriticalBox(const QString& text) { QMessageBox::critical(nullptr, kProduct, text); }

}  // namespace

void GuiMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg && !GetDebugLogger().IsCategoryEnabled(LogCategory::QT)) return;
    LogGuiMessage(message);
}

int GuiMain(int argc, char* argv[]) {
    const Utf8CommandLine command_line = CommandLineToUtf8Args(argc, argv);
    argc = command_line.argc;
    argv = command_line.argv;
    SetupProcessEnvironment();
    RenameCurrentThread("main");

    NodeContext node_context;
    const std::unique_ptr<interfaces::Node> node = interfaces::CreateNodeInterface(&node_context);

    const ScopedConsoleHandlers console_handlers;

    RegisterGuiResources();
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);

    PelmintApplication app;

    RegisterNodeOptions(node_context);
    RegisterGuiOptions(gArgs);
    std::string error;
    if (!gArgs.ParseCommandLine(argc, argv, error)) {
        NodeUiSignals::EmitInitError(
            Plain(StringFormat("Error parsing command line arguments: %s\n", error)));
        // No translator yet.
        CriticalBox(QStringLiteral("Error parsing command line arguments: %1.")
                        .arg(QString::fromStdString(error)));
        return EXIT_FAILURE;
    }

    app.choosePlatformStyle();
    QApplication::setOrganizationName(QStringLiteral("Tarnvale"));
    QApplication::setOrganizationDomain(QStringLiteral("tarnvale.org"));
    QApplication::setApplicationName(QStringLiteral("Tarnvale-Qt"));

    Translators translators;
    InstallTranslators(translators);

    if (HelpOrVersionRequested(gArgs)) {
        HelpMessageDialog help(nullptr, gArgs.IsOptionSet("-version"));
        help.present();
        return EXIT_SUCCESS;
    }

    app.installEventFilter(new GUIUtil::ToolTipToRichTextFilter(80, &app));

    bool chooser_shown = false;
    bool prune_chosen = false;
    if (!Intro::askDataDirectoryAtStartup(chooser_shown, prune_chosen)) return EXIT_SUCCESS;

    if (!IsDataDirOptionValid()) {
        const std::string dir = gArgs.GetStringArg("-datadir", "");
        NodeUiSignals::EmitInitError(
            Plain(StringFormat("Specified data directory \"%s\" does not exist.\n", dir)));
        CriticalBox(QObject::tr("Error: Specified data directory \"%1\" does not exist.")
                        .arg(QString::fromStdString(dir)));
        return EXIT_FAILURE;
    }
    fs::path failed_file;
    if (!gArgs.ReadConfigFilesFromDisk(error, true, &failed_file)) {
        const std::string described = DescribeConfigFileError(failed_file, error);
        NodeUiSignals::EmitInitError(
            Plain(StringFormat("Error reading configuration file: %s\n", described)));
        CriticalBox(QObject::tr("Error: Cannot parse configuration file: %1.")
                        .arg(QString::fromStdString(described)));
        return EXIT_FAILURE;
    }
    try {
        SelectNetwork(gArgs.SelectNetworkName());
    } catch (const std::exception& e) {
        NodeUiSignals::EmitInitError(Plain(StringFormat("%s\n", e.what())));
        CriticalBox(QObject::tr("Error: %1").arg(QString::fromUtf8(e.what())));
        return EXIT_FAILURE;
    }

    PaymentServer::collectCommandLineUris(argc, argv);

    if (!gArgs.InitSettingsFile(error)) {
        NodeUiSignals::EmitInitError(Plain(error));
        CriticalBox(
            QObject::tr("Error initializing settings: %1").arg(QString::fromStdString(error)));
        return EXIT_FAILURE;
    }

    const std::unique_ptr<const ChainStyle> chain_style =
        ChainStyle::forChain(QString::fromStdString(ActiveChainParams().NetworkName()));
    assert(chain_style);
    QApplication::setApplicationName(chain_style->applicationName());
    InstallTranslators(translators);

    // Another instance took the URIs: nothing of this run is needed.
    if (PaymentServer::forwardToRunningInstance()) std::_Exit(EXIT_SUCCESS);

    if (PelmintApplication::walletSupportEnabled()) app.makePaymentServer();
    app.installEventFilter(new GUIUtil::LabelOutOfFocusEventFilter(&app));
    // The desktop's end of session: the node shuts down in order.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app,
                     [](QSessionManager&) { RequestShutdown(); });
    qInstallMessageHandler(GuiMessageHandler);

    app.prepareNodeParameters(*node);
    LogQtAndSystemInfo();
    app.makeOptionsModel(gArgs.GetFlagArg("-resetguisettings", false));
    if (chooser_shown) app.optionsModel()->storePruneTarget(prune_chosen ? 2 : 0, true);
    if (gArgs.GetFlagArg("-splash", true) && !gArgs.GetFlagArg("-min", false)) {
        app.showSplash(chain_style.get());
    }
    app.attachNode(*node);

    int result = EXIT_FAILURE;
    try {
        app.buildMainWindow(chain_style.get());
        if (app.runBaseInitialisation()) {
            app.requestInitialize();
            // Only the Windows monitor registers a reason; here it is logged.
            qDebug() << "registerShutdownBlockReason:"
                     << QObject::tr("%1 didn't yet exit safely...").arg(kProduct);
            QApplication::exec();
            app.requestShutdown();
            QApplication::exec();
            result = app.returnValue();
        }
    } catch (const std::exception& e) {
        ReportUncaughtException(&e, "Runaway exception");
        app.handleRunawayException(QString::fromStdString(node->WarningsText().m_translated));
    } catch (...) {
        ReportUncaughtException(nullptr, "Runaway exception");
        app.handleRunawayException(QString::fromStdString(node->WarningsText().m_translated));
    }
    return result;
}

int main(int argc, char* argv[]) { return GuiMain(argc, argv); }

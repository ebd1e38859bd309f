/*
 * Registers the node's options in a fresh registry and checks how -dbbatchsize and -dbcrashratio
 * are flagged, parsed and listed in the help. It then listens on the node's message-box signal to
 * check what ShowCoinsReadError shows with and without a detail text.
 */
#include <gtest/gtest.h>
#include <init.h>
#include <node/node_context.h>
#include <node/ui_interface.h>
#include <util/system.h>

#include <boost/signals2/connection.hpp>
#include <string>
#include <vector>

TEST(CoinsDatabaseOptions, BatchSizeIsADebugOptionAndTheCrashRatioHidden) {
    NodeContext node;
    ArgsManager args;
    RegisterNodeOptions(node, args);
    ASSERT_TRUE(args.GetOptionFlags("-dbbatchsize"));
    EXPECT_TRUE(*args.GetOptionFlags("-dbbatchsize") & OPTION_DEBUG_ONLY);
    ASSERT_TRUE(args.GetOptionFlags("-dbcrashratio"));

    const char* argv[] = {"tarnvaled", "-help-debug", "-dbbatchsize=0", "-dbcrashratio=5"};
    std::string error;
    ASSERT_TRUE(args.ParseCommandLine(4, argv, error)) << error;
    // The given 0 differs from the fallback 16777216, so this shows that an explicit zero is kept
    // and not read as unset.
    EXPECT_EQ(args.GetIntegerArg("-dbbatchsize", 16777216), 0);
    EXPECT_EQ(args.GetIntegerArg("-dbcrashratio", 0), 5);
    const std::string help = args.BuildHelpText();
    EXPECT_NE(help.find("  -dbbatchsize\n"), std::string::npos);
    EXPECT_NE(help.find("Maximum database write batch size in bytes (default: 16777216)"),
              std::string::npos);
    // -help-debug is on the command line, so hidden means left out of the debug help as well.
    EXPECT_EQ(help.find("dbcrashratio"), std::string::npos);
}

TEST(CoinsDatabaseOptions, ReadErrorCallbackShowsAnErrorBox) {
    std::vector<std::pair<std::string, unsigned int>> shown;
    // The slot writes into `shown` by reference; the scoped connection ends with the test, before
    // `shown` is destroyed.
    boost::signals2::scoped_connection connection = g_node_ui_signals.ConnectMessageBox(
        [&](const bilingual_str& message, const std::string&, unsigned int style) {
            shown.emplace_back(message.m_original, style);
            return false;
        });
    ShowCoinsReadError();
    ShowCoinsReadError("Corrupted record in chainstate: end of data");
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].first, "Error reading from database, shutting down.");
    EXPECT_EQ(shown[0].second, static_cast<unsigned int>(StyleError));
    EXPECT_EQ(shown[1].first,
              "Error reading from database, shutting down. Corrupted record in chainstate: end "
              "of data\nPlease restart with -reindex-chainstate to recover.");
}

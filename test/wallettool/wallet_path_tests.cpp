// Where "-wallet=<name>" points, as a table: absolute paths as given, names
// inside the wallet directory, and the names refused because they leave it
// or have a part with the staging prefix, which only the tool's own working
// directories may have.
#include <gtest/gtest.h>
#include <util/scratch_dir.h>
#include <wallettool/wallet_path.h>

#include <string>

namespace {

TEST(ToolWalletPath, NamesAndPathsTable) {
    ScratchDir root;
    const fs::path walletdir = root.Path() / "wallets";
    fs::create_directories(walletdir / "inside");
    fs::create_directories(root.Path() / "elsewhere");
    fs::create_directory_symlink(root.Path() / "elsewhere", walletdir / "out");
    fs::create_directory_symlink(walletdir / "inside", walletdir / "in");
    const std::string elsewhere = fs::PathToString(root.Path() / "elsewhere" / "w");
    const struct {
        std::string name;
        fs::path dir;
        fs::path expected;  // empty: refused
        const char* reason;
    } cases[] = {
        {"alice", walletdir, walletdir / "alice", ""},
        {"sub/alice", walletdir, walletdir / "sub" / "alice", ""},
        {"inside/w", walletdir, walletdir / "inside" / "w", ""},
        {"in/w", walletdir, walletdir / "in" / "w", ""},
        {"", walletdir, walletdir, ""},
        {elsewhere, walletdir, fs::PathFromString(elsewhere), ""},
        {elsewhere, fs::path(), fs::PathFromString(elsewhere), ""},
        {"../alice", walletdir, {}, "cannot go up"},
        // Two steps up, the second past the wallet directory.
        {"sub/.."
         "/../alice",
         walletdir,
         {},
         "cannot go up"},
        {"sub/../alice", walletdir, {}, "cannot go up"},
        {"out/w", walletdir, {}, "leads out of the wallet directory"},
        {".", walletdir, {}, "leads out of the wallet directory"},
        {"alice", fs::path(), {}, "no wallet directory"},
        {std::string("al\0ice", 6), walletdir, {}, "NUL"},
        {".tarnvale-staging-mine", walletdir, {}, "begins with \".tarnvale-staging-\""},
        {"sub/.tarnvale-staging-x/w", walletdir, {}, "working directories of the wallet tool"},
        {fs::PathToString(root.Path() / ".tarnvale-staging-abc123"), walletdir, {}, "is refused"},
        // The prefix inside a name, or without its dash, is another name.
        {"my.tarnvale-staging-w", walletdir, walletdir / "my.tarnvale-staging-w", ""},
        {".tarnvale-staging", walletdir, walletdir / ".tarnvale-staging", ""},
    };
    for (const auto& c : cases) {
        fs::path path;
        std::string error;
        const bool resolved = ResolveToolWalletPath(c.name, c.dir, path, error);
        EXPECT_EQ(resolved, !c.expected.empty()) << c.name << ": " << error;
        if (resolved) {
            EXPECT_EQ(path, c.expected) << c.name;
        } else {
            EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
        }
    }
}

}  // namespace

// The directories a failed run made on the way to its wallet's place go
// again, and nothing else: not the directories that were there, not one
// that another run made or filled meanwhile (two restores to one new nested
// path), not one that took the name of one made here.
#include <gtest/gtest.h>
#include <util/scratch_dir.h>
#include <wallettool/created_path.h>

#include <fstream>
#include <string>

namespace {

TEST(CreatedPath, RemovesOnlyWhatItMadeAndNobodyFilled) {
    ScratchDir root;
    fs::create_directory(root.Path() / "there");
    const struct {
        const char* name;
        fs::path make;
        // What another run does meanwhile, then what is left.
        void (*meanwhile)(const fs::path& root);
        std::vector<fs::path> left;
        std::vector<fs::path> gone;
    } cases[] = {
        {"nothing else",
         root.Path() / "there/new/deep",
         [](const fs::path&) {},
         {root.Path() / "there"},
         {root.Path() / "there/new"}},
        {"the winner's wallet in a made directory",
         root.Path() / "new/deep/a/b",
         [](const fs::path& r) {
             fs::create_directory(r / "new/deep/a/b/r");
             std::ofstream(r / "new/deep/a/b/r/wallet.dat") << "the winner's";
         },
         {root.Path() / "new/deep/a/b/r/wallet.dat"},
         {}},
        {"a sibling beside a made directory",
         root.Path() / "x/y",
         [](const fs::path& r) { fs::create_directory(r / "x/z"); },
         {root.Path() / "x/z"},
         {root.Path() / "x/y"}},
        {"an empty directory that took a made one's name",
         root.Path() / "p/q",
         [](const fs::path& r) {
             fs::remove(r / "p/q");
             fs::create_directory(r / "p/q");
         },
         {root.Path() / "p/q"},
         {}},
    };
    for (const auto& c : cases) {
        {
            CreatedPath made;
            std::string error;
            ASSERT_TRUE(made.Make(c.make, error)) << c.name << ": " << error;
            EXPECT_TRUE(fs::is_directory(c.make)) << c.name;
            c.meanwhile(root.Path());
        }
        for (const fs::path& path : c.left) EXPECT_TRUE(fs::exists(path)) << c.name << ": " << path;
        for (const fs::path& path : c.gone)
            EXPECT_FALSE(fs::exists(path)) << c.name << ": " << path;
    }
    {
        CreatedPath made;
        std::string error;
        ASSERT_TRUE(made.Make(root.Path() / "kept/a", error)) << error;
        made.Keep();
    }
    EXPECT_TRUE(fs::is_directory(root.Path() / "kept/a"));
    std::ofstream(root.Path() / "file") << "f";
    CreatedPath blocked;
    std::string error;
    EXPECT_FALSE(blocked.Make(root.Path() / "file/a", error));
    EXPECT_FALSE(error.empty());
}

}  // namespace

// The directories a failed run made on the way to its wallet's place go
// again, and nothing else: not the directories that were there, not one
// that another run made or filled meanwhile (two restores to one new nested
// path), not one that took the name of one made here. So do the entries it
// noted (a database's files), each as it was noted, and only those.
#include <gtest/gtest.h>
#include <util/created_path.h>
#include <util/scratch_dir.h>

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

// Entries that a library made for the run are noted where they stand: they
// go, a file at once and a directory once empty, each only as it was noted
// last; what was not noted, what took a noted one's name and what another
// run put in a noted directory stay.
TEST(CreatedPath, RemovesTheNotedEntriesAsTheyWereNoted) {
    ScratchDir root;
    const fs::path dir = root.Path() / "w";
    const auto write = [](const fs::path& file, const char* text) { std::ofstream(file) << text; };
    {
        CreatedPath made;
        std::string error;
        ASSERT_TRUE(made.Make(dir, error)) << error;
        fs::create_directory(dir / "logs");
        write(dir / "logs/log.1", "the run's");
        write(dir / "data", "the run's");
        write(dir / "lock", "the run's");
        fs::create_directory(dir / "empty");
        fs::create_directory(dir / "filled");
        for (const char* name : {"logs", "logs/log.1", "data", "lock", "empty", "filled"}) {
            made.Note(dir / name);
        }
        made.Note(dir / "missing");
        // The run replaces its own file and notes it again.
        write(dir / "data.new", "the run's, rewritten");
        fs::rename(dir / "data.new", dir / "data");
        made.Note(dir / "data");
        // Meanwhile another run: beside the noted entries, in a noted
        // directory, and in place of a noted file.
        write(dir / "beside", "another's");
        write(dir / "filled/x", "another's");
        fs::remove(dir / "lock");
        write(dir / "lock", "another's");
    }
    for (const char* name : {"beside", "filled/x", "lock"}) {
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    }
    for (const char* name : {"logs", "data", "empty"}) {
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    }
    {
        CreatedPath kept;
        write(root.Path() / "kept", "the run's");
        kept.Note(root.Path() / "kept");
        kept.Keep();
    }
    EXPECT_TRUE(fs::exists(root.Path() / "kept"));
}

}  // namespace

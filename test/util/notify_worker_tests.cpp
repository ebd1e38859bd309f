// The notification worker: commands run one after the other in the order
// queued, each value reaching the shell as a parameter, and Stop runs what
// is queued before it joins (a later command starts a new worker).
#include <gtest/gtest.h>
#include <util/notify_worker.h>
#include <util/scratch_dir.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(NotifyCommandWorker, RunsInQueueOrderAndDrainsOnStop) {
    ScratchDir dir;
    const std::string out = fs::PathToString(dir.Path() / "out");
    NotifyCommandWorker worker("notifytest");
    // The first command is slow: a worker per command would let the later
    // ones overtake it.
    worker.Queue("sleep 0.2; echo first %s >> '" + out + "'", {{"%s", "a"}});
    for (const char* value : {"b", "c; echo injected", "$(echo d)"}) {
        worker.Queue("echo %s >> '" + out + "'", {{"%s", value}});
    }
    worker.Stop();
    EXPECT_EQ(ReadAll(dir.Path() / "out"), "first a\nb\nc; echo injected\n$(echo d)\n");

    worker.Queue("echo again >> '" + out + "'", {});
    worker.Stop();
    EXPECT_EQ(ReadAll(dir.Path() / "out"), "first a\nb\nc; echo injected\n$(echo d)\nagain\n");
}

}  // namespace

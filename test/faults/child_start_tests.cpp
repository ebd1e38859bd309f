// Children started while other threads of the test are inside the fault
// injector's wrappers. The wrappers of malloc, open, close and the rest
// look the call's point up under the injector's locks; a thread holding one
// at the fork leaves it held in the child for ever, so a child that calls a
// wrapped function between its fork and its exec waits there for ever, and
// so does the test that reads it. Run under `fiu-run -x`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lib/child_process.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Threads calling wrapped functions until the object goes away.
class BusyWrappers {
public:
    explicit BusyWrappers(int count) {
        for (int i = 0; i < count; ++i) {
            m_threads.emplace_back([this, i] {
                const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
                char bytes[64] = {};
                while (!m_stop) {
                    void* block = std::malloc(64 + 64 * static_cast<size_t>(i));
                    (void)!write(out, bytes, sizeof(bytes));
                    (void)!pwrite(out, bytes, sizeof(bytes), 0);
                    std::free(block);
                    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
                    if (in >= 0) close(in);
                }
                close(out);
            });
        }
    }
    ~BusyWrappers() {
        m_stop = true;
        for (std::thread& thread : m_threads) thread.join();
    }
    BusyWrappers(const BusyWrappers&) = delete;
    BusyWrappers& operator=(const BusyWrappers&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

// Between fork and exec the child makes no wrapped call, so none waits.
// With one there (a close, an allocation), these 300 starts hung in 8 runs
// of 8, most within their first five starts.
TEST(ChildStart, BesideThreadsInsideTheFaultInjectorsWrappers) {
    const BusyWrappers busy(4);
    const std::string err = "/dev/null";
    for (int i = 0; i < 300; ++i) {
        testlib::ChildProcess child({"/bin/true"}, {err, "/", /*core_dumps=*/false});
        const testlib::ChildEnd end = child.WaitWithin(std::chrono::seconds(10));
        ASSERT_TRUE(end.EndedInTime()) << "start " << i << ": " << end.Error();
        ASSERT_EQ(end.status, 0) << "start " << i << ": "
                                 << testlib::DescribeWaitStatus(end.status);
    }
}

}  // namespace

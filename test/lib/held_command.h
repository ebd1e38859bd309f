// A test-only RPC command, "hold", that keeps the thread running it until
// the test releases it: to fill workers and look at running commands.
// One hold at a time per process.
#ifndef TARNVALE_TEST_LIB_HELD_COMMAND_H
#define TARNVALE_TEST_LIB_HELD_COMMAND_H

#include <rpc/server.h>
#include <rpc/util.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testlib {

class HeldCommand {
public:
    // The definition; the command answers "released" once let go.
    static RPCHelpMan hold() {
        return RPCHelpMan{"hold",
                          "Holds its thread until released.\n",
                          {},
                          RPCResult{RPCResult::Type::TEXT, "", "\"released\""},
                          RPCExampleText{""},
                          [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
                              std::unique_lock<std::mutex> lock(s_mutex);
                              s_holding = true;
                              s_cv.notify_all();
                              s_cv.wait(lock, [] { return s_release; });
                              s_holding = false;
                              s_release = false;
                              return "released";
                          }};
    }
    static const CRPCCommand& Row() {
        static const CRPCCommand row{"test", "hold", &hold, {}};
        return row;
    }
    // Returns: whether a call holds within `timeout`.
    static bool WaitUntilHolding(std::chrono::seconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(s_mutex);
        return s_cv.wait_for(lock, timeout, [] { return s_holding; });
    }
    static void Release() {
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_release = true;
        }
        s_cv.notify_all();
    }

private:
    static inline std::mutex s_mutex;
    static inline std::condition_variable s_cv;
    static inline bool s_holding = false;
    static inline bool s_release = false;
};

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_HELD_COMMAND_H

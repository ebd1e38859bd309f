// A test-only RPC command, "hold", that keeps the thread running it until
// the test releases it: to fill workers and look at running commands.
// One hold at a time per process.
#ifndef TARNVALE_TEST_LIB_HELD_COMMAND_H
#define TARNVALE_TEST_LIB_HELD_COMMAND_H

#include <rpc/server.h>
#include <rpc/util.h>
#include <sync.h>

#include <chrono>
#include <condition_variable>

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
                              WAIT_LOCK(s_mutex, lock);
                              s_holding = true;
                              s_cv.notify_all();
                              s_cv.wait(lock, []() REQUIRES(s_mutex) { return s_release; });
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
    static bool WaitUntilHolding(std::chrono::seconds timeout = std::chrono::seconds(10))
        REQUIRES(!s_mutex) {
        WAIT_LOCK(s_mutex, lock);
        return s_cv.wait_for(lock, timeout, []() REQUIRES(s_mutex) { return s_holding; });
    }
    static void Release() REQUIRES(!s_mutex) {
        {
            LOCK(s_mutex);
            s_release = true;
        }
        s_cv.notify_all();
    }

private:
    static inline Mutex s_mutex;
    static inline std::condition_variable s_cv;
    static inline bool s_holding GUARDED_BY(s_mutex) = false;
    static inline bool s_release GUARDED_BY(s_mutex) = false;
};

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_HELD_COMMAND_H

// The RPC server's warm-up (its flag and status text) is the process's: a
// test that ends it or starts it again holds this object, which puts back
// the state it found when it goes, so that tests run in any order and
// repeated.
#ifndef TARNVALE_TEST_LIB_RPC_WARMUP_SCOPE_H
#define TARNVALE_TEST_LIB_RPC_WARMUP_SCOPE_H

#include <rpc/server.h>
#include <rpc/warmup.h>

#include <string>

namespace testlib {

class RpcWarmupScope {
public:
    RpcWarmupScope() : m_was_in_warmup(QueryRpcWarmup(&m_status)) {}
    ~RpcWarmupScope() {
        if (m_was_in_warmup) {
            RestartRpcWarmup();
            UpdateRpcWarmupStatus(m_status);
        } else {
            EndRpcWarmup();
        }
    }
    RpcWarmupScope(const RpcWarmupScope&) = delete;
    RpcWarmupScope& operator=(const RpcWarmupScope&) = delete;

    // Out of warm-up, as a node is once started.
    void End() { EndRpcWarmup(); }
    // In warm-up again, with the first status text.
    void Restart() { RestartRpcWarmup(); }

private:
    std::string m_status;
    const bool m_was_in_warmup;
};

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_RPC_WARMUP_SCOPE_H

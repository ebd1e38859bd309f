// The JSON-RPC server's warm-up put back as a process starts with it: for a
// process that ran commands outside warm-up and then starts a node, which
// ends warm-up once more (a benchmark's forked child). A node never calls
// it. Thread safety: as the warm-up calls of rpc/server.h.
#ifndef TARNVALE_RPC_WARMUP_H
#define TARNVALE_RPC_WARMUP_H

// In warm-up again, with the first status ("RPC server started").
void RestartRpcWarmup();

#endif  // TARNVALE_RPC_WARMUP_H

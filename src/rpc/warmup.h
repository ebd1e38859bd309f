// The JSON-RPC server's warm-up put back as a process starts with it: for a
// process that ran commands outside warm-up and then needs warm-up's answers
// again (a benchmark's forked child that starts a node; a test of warm-up
// that runs after others ended it). A node never calls it. Thread safety:
// as the warm-up calls of rpc/server.h.
#ifndef TARNVALE_RPC_WARMUP_H
#define TARNVALE_RPC_WARMUP_H

// In warm-up again, with the first status ("RPC server started").
void RestartRpcWarmup();

#endif  // TARNVALE_RPC_WARMUP_H

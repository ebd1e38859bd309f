// Start-up state that benchmarks of several files need, set up once per
// process: the SHA-256 routines, both key contexts, the selected network. The signing context
// may be started only once, so every benchmark that signs goes through here.
#ifndef TARNVALE_BENCH_BENCH_CONTEXTS_H
#define TARNVALE_BENCH_BENCH_CONTEXTS_H

#include <chainparams.h>
#include <crypto/sha256.h>
#include <key.h>
#include <pubkey.h>

inline void StartBenchKeyContexts() {
    static const bool started = [] {
        Sha256SelectImplementation();
        StartEccSigning();
        VerifyContextRef::Acquire();
        return true;
    }();
    (void)started;
}

// The SHA-256 routines and the main network, for benchmarks of the network
// code (message starts, ports, address groups).
inline void StartBenchNetwork() {
    static const bool started = [] {
        Sha256SelectImplementation();
        SelectNetwork("main");
        return true;
    }();
    (void)started;
}

#endif  // TARNVALE_BENCH_BENCH_CONTEXTS_H

// Start-up state that benchmarks of several files need: set up once per
// process, the SHA-256 routines, both key contexts and the script caches
// (the signing context may be started only once, so every benchmark that
// signs goes through here); the selected network, on every call; and where
// the fixtures kept between runs lie.
#ifndef TARNVALE_BENCH_BENCH_CONTEXTS_H
#define TARNVALE_BENCH_BENCH_CONTEXTS_H

#include <chainparams.h>
#include <crypto/sha256.h>
#include <fcntl.h>
#include <key.h>
#include <pubkey.h>
#include <script/sigcache.h>
#include <sys/file.h>
#include <unistd.h>
#include <validation.h>

#include <filesystem>
#include <stdexcept>
#include <string>

inline void StartBenchKeyContexts() {
    static const bool started = [] {
        Sha256SelectImplementation();
        StartEccSigning();
        VerifyContextRef::Acquire();
        return true;
    }();
    (void)started;
}

// The signature and script-execution caches at a small size, as a node
// sizes them at start-up: benchmarks of block and transaction checks that
// run without a node fixture need them.
inline void StartBenchScriptCaches() {
    static const bool started = [] {
        GetSignatureCache().Resize(size_t{1} << 16);
        GetScriptExecutionCache().Resize(size_t{1} << 16);
        return true;
    }();
    (void)started;
}

// Where a fixture that takes long to build is kept between runs: under the
// build tree (bench-cache), never in the temporary directory, which each run
// clears behind it (main.cpp).
inline std::filesystem::path BenchCachePath(const std::string& name) {
    const std::filesystem::path dir = TARNVALE_BENCH_CACHE_DIR;
    std::filesystem::create_directories(dir);
    return dir / name;
}

// The cross-process lock of the kept fixture `name`, held while the object
// lives: another bench process that builds or opens the same fixture waits
// (a second opener of its database would be refused).
class BenchCacheLock {
public:
    explicit BenchCacheLock(const std::string& name) {
        const std::filesystem::path path = BenchCachePath(name + ".lock");
        m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_fd < 0) throw std::runtime_error("cannot open " + path.string());
        if (flock(m_fd, LOCK_EX) != 0) {
            close(m_fd);
            throw std::runtime_error("cannot lock " + path.string());
        }
    }
    ~BenchCacheLock() { close(m_fd); }
    BenchCacheLock(const BenchCacheLock&) = delete;
    BenchCacheLock& operator=(const BenchCacheLock&) = delete;

private:
    int m_fd;
};

// The SHA-256 routines and the main network, for benchmarks of the network
// code (message starts, ports, address groups). The network is selected
// again on every call: a benchmark run before may have selected another.
// Call it before making objects that keep the network's parameters.
inline void StartBenchNetwork() {
    static const bool started = [] {
        Sha256SelectImplementation();
        return true;
    }();
    (void)started;
    SelectNetwork("main");
}

#endif  // TARNVALE_BENCH_BENCH_CONTEXTS_H

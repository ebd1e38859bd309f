// A child process of the regtest crash tests: reopens a node's data
// directory with the regtest fixture and imports a raw block file into it,
// flushing the chain state every few blocks, so that the parent can end it
// at any moment (SIGKILL, or "-dbcrashratio" inside a coins write) and then
// restart over what is left.
//
// Usage: regtest_crash_child <dir> <block file> <dbbatchsize> <dbcrashratio>
//        <flush every> <crash after>
// "-dbcrashratio" takes effect once <crash after> blocks were processed, so
// that simulated crashes land anywhere in the chain.
// Prints "connected <height>" after each block; exit status 0 when the whole
// file was imported, 2 for bad arguments, 3 when the import failed.

#include <block_import.h>
#include <key.h>
#include <lib/regtest_fixture.h>
#include <logging.h>
#include <pubkey.h>
#include <util/system.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: %s <dir> <block file> <dbbatchsize> <dbcrashratio> <flush every> "
                     "<crash after>\n",
                     argv[0]);
        return 2;
    }
    const long flush_every = std::strtol(argv[5], nullptr, 10);
    const long crash_after = std::strtol(argv[6], nullptr, 10);
    if (flush_every <= 0 || crash_after < 0) return 2;
    StartEccSigning();
    VerifyContextRef::Acquire();
    int status = 0;
    try {
        testlib::RegtestFixtureOptions options;
        options.reopen = argv[1];
        // A small cache, so that writes are many.
        options.coins_cache_bytes = 1 << 16;
        options.args = {{"-dbbatchsize", argv[3]}, {"-dbcrashratio", "0"}};
        testlib::RegtestFixture node(options);
        std::FILE* file = std::fopen(argv[2], "rb");
        if (file == nullptr) return 2;
        std::unique_ptr<CBufferedFile> reader = RawBlockFileReader(file);
        long processed = 0;
        ScanRawBlockFile(*reader, testlib::RegtestFixture::Params().MessageStart(),
                         [&](const std::shared_ptr<const CBlock>& block, uint64_t) {
                             if (processed == crash_after) {
                                 gArgs.ForceOption("-dbcrashratio", argv[4]);
                             }
                             node.Process(block);
                             if (++processed % flush_every == 0) {
                                 LOCK(cs_main);
                                 node.State().ForceFlushStateToDisk();
                             }
                             std::printf("connected %d\n", node.Height());
                             std::fflush(stdout);
                             return true;
                         });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 3;
    }
    VerifyContextRef::Release();
    StopEccSigning();
    return status;
}

// A child process of the regtest crash tests: reopens a node's data
// directory with the regtest fixture and imports a raw block file into it,
// flushing the chain state every few blocks, so that the parent can end it
// at any moment (SIGKILL, or "-dbcrashratio" inside a coins write) and then
// restart over what is left.
//
// Usage: regtest_crash_child <dir> <block file> <dbbatchsize> <dbcrashratio>
//        <flush every> <crash after> <pause at>
// "-dbcrashratio" takes effect once <crash after> blocks were processed, so
// that simulated crashes land anywhere in the chain. From then on, with
// <pause at> n > 0, the child stops as the nth batch of a coins write
// starts to reach the chain-state database's log (the n - 1 before it are
// there), prints "paused in a coins write" and waits there to be killed.
// Prints "connected <height>" after each block; exit status 0 when the whole
// file was imported, 2 for bad arguments, 3 when the import failed.

#include <block_import.h>
#include <key.h>
#include <leveldb/env.h>
#include <lib/regtest_fixture.h>
#include <logging.h>
#include <pubkey.h>
#include <txdb.h>
#include <unistd.h>
#include <util/system.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

namespace {

// The default environment, but the records written to a log file of the
// database while a coins write is under way (odd write generation) are
// counted, and the start of the nth of one coins write waits forever.
// LevelDB writes each batch as one record to its log from the writing
// thread, each piece a header append (7 bytes, its type last), a payload
// append and a flush, with up to 6 bytes of padding before a header at the
// end of a block; so when a record starts, the ones before it are in the
// file.
class PauseInWriteEnv final : public leveldb::EnvWrapper {
public:
    explicit PauseInWriteEnv(long pause_at)
        : leveldb::EnvWrapper(leveldb::Env::Default()), m_pause_at(pause_at) {}

    // Counting starts with the writes of `db`.
    void Arm(const CCoinsViewDB* db) { m_db = db; }

    leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** r) override {
        return Wrap(name, target()->NewWritableFile(name, r), r);
    }
    leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** r) override {
        return Wrap(name, target()->NewAppendableFile(name, r), r);
    }

private:
    static constexpr size_t HEADER_SIZE = 7;
    static constexpr uint8_t FULL_RECORD = 1, FIRST_PIECE = 2;

    class LogFile final : public leveldb::WritableFile {
    public:
        LogFile(PauseInWriteEnv& env, leveldb::WritableFile* inner) : m_env(env), m_inner(inner) {}
        leveldb::Status Append(const leveldb::Slice& data) override {
            if (m_header_next && data.size() == HEADER_SIZE) {
                const uint8_t type = static_cast<uint8_t>(data[HEADER_SIZE - 1]);
                if (type == FULL_RECORD || type == FIRST_PIECE) m_env.RecordStarts();
                m_header_next = false;
            } else if (!m_header_next) {
                m_header_next = true;
            }
            return m_inner->Append(data);
        }
        leveldb::Status Close() override { return m_inner->Close(); }
        leveldb::Status Flush() override { return m_inner->Flush(); }
        leveldb::Status Sync() override { return m_inner->Sync(); }

    private:
        PauseInWriteEnv& m_env;
        std::unique_ptr<leveldb::WritableFile> m_inner;
        // Padding appends (shorter than a header) come only before one.
        bool m_header_next = true;
    };

    leveldb::Status Wrap(const std::string& name, leveldb::Status status,
                         leveldb::WritableFile** r) {
        if (status.ok() && name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
            *r = new LogFile(*this, *r);
        }
        return status;
    }

    void RecordStarts() {
        const CCoinsViewDB* db = m_db.load();
        if (db == nullptr || m_pause_at <= 0) return;
        const uint64_t generation = db->WriteGeneration();
        if (generation % 2 == 0) return;
        if (generation != m_generation) {
            m_generation = generation;
            m_records = 0;
        }
        if (++m_records < m_pause_at) return;
        std::printf("paused in a coins write\n");
        std::fflush(stdout);
        for (;;) pause();
    }

    const long m_pause_at;
    std::atomic<const CCoinsViewDB*> m_db{nullptr};
    uint64_t m_generation = 0;
    long m_records = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr,
                     "usage: %s <dir> <block file> <dbbatchsize> <dbcrashratio> <flush every> "
                     "<crash after> <pause at>\n",
                     argv[0]);
        return 2;
    }
    const long flush_every = std::strtol(argv[5], nullptr, 10);
    const long crash_after = std::strtol(argv[6], nullptr, 10);
    const long pause_at = std::strtol(argv[7], nullptr, 10);
    if (flush_every <= 0 || crash_after < 0 || pause_at < 0) return 2;
    StartEccSigning();
    VerifyContextRef::Acquire();
    int status = 0;
    // Outlives the fixture's database.
    PauseInWriteEnv env(pause_at);
    try {
        testlib::RegtestFixtureOptions options;
        options.reopen = argv[1];
        // A small cache, so that writes are many.
        options.coins_cache_bytes = 1 << 16;
        options.args = {{"-dbbatchsize", argv[3]}, {"-dbcrashratio", "0"}};
        options.coins_env = &env;
        testlib::RegtestFixture node(options);
        std::FILE* file = std::fopen(argv[2], "rb");
        if (file == nullptr) return 2;
        std::unique_ptr<CBufferedFile> reader = RawBlockFileReader(file);
        long processed = 0;
        ScanRawBlockFile(*reader, testlib::RegtestFixture::Params().MessageStart(),
                         [&](const std::shared_ptr<const CBlock>& block, uint64_t) {
                             if (processed == crash_after) {
                                 gArgs.ForceOption("-dbcrashratio", argv[4]);
                                 env.Arm(WITH_LOCK(cs_main, &node.State().CoinsDB()));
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

// A LevelDB environment over the default one that fails the Nth call of one
// kind of file operation (creating a writable file, appending, syncing or
// renaming) with an I/O error, for tests of how the store reports storage
// faults. Given to CLevelDBStore through its `env` argument.
//
// Counting starts at Arm(); only calls from the arming thread count, so
// LevelDB's background compaction cannot make a run differ from the next.
// DelaySyncs slows every file sync (from any thread) and CompletedSyncs
// counts them, for tests of what happens while a sync is under way.
// Thread safety: the counters are atomic; Arm/Disarm from the test thread.

#ifndef TARNVALE_TEST_LIB_LEVELDB_FAULT_ENV_H
#define TARNVALE_TEST_LIB_LEVELDB_FAULT_ENV_H

#include <leveldb/env.h>
#include <leveldb/status.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace testlib {

class LevelDBFaultEnv : public leveldb::EnvWrapper {
public:
    enum class Point { CREATE, APPEND, SYNC, RENAME };

    LevelDBFaultEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}

    // Fails call `n` (from 1) of `point` from now on; later calls succeed.
    void Arm(Point point, int n) {
        m_point = point;
        m_thread = std::this_thread::get_id();
        m_calls = 0;
        m_fail_at = n;
        m_failed = false;
    }
    void Disarm() { m_fail_at = 0; }
    // Every file sync from now on first sleeps `delay`, from any thread.
    void DelaySyncs(std::chrono::milliseconds delay) { m_sync_delay = delay; }
    // File syncs that have completed.
    int CompletedSyncs() const { return m_syncs; }
    // Whether the armed failure has happened.
    bool Failed() const { return m_failed; }

    leveldb::Status NewWritableFile(const std::string& f, leveldb::WritableFile** r) override {
        if (Hit(Point::CREATE)) return Injected(f);
        leveldb::Status s = target()->NewWritableFile(f, r);
        if (s.ok()) *r = new File(*this, *r);
        return s;
    }
    leveldb::Status NewAppendableFile(const std::string& f, leveldb::WritableFile** r) override {
        if (Hit(Point::CREATE)) return Injected(f);
        leveldb::Status s = target()->NewAppendableFile(f, r);
        if (s.ok()) *r = new File(*this, *r);
        return s;
    }
    leveldb::Status RenameFile(const std::string& s, const std::string& t) override {
        if (Hit(Point::RENAME)) return Injected(s);
        return target()->RenameFile(s, t);
    }

private:
    class File : public leveldb::WritableFile {
    public:
        File(LevelDBFaultEnv& env, leveldb::WritableFile* inner) : m_env(env), m_inner(inner) {}
        leveldb::Status Append(const leveldb::Slice& data) override {
            if (m_env.Hit(Point::APPEND)) return Injected("append");
            return m_inner->Append(data);
        }
        leveldb::Status Close() override { return m_inner->Close(); }
        leveldb::Status Flush() override { return m_inner->Flush(); }
        leveldb::Status Sync() override {
            if (m_env.Hit(Point::SYNC)) return Injected("sync");
            std::this_thread::sleep_for(m_env.m_sync_delay.load());
            const leveldb::Status status = m_inner->Sync();
            ++m_env.m_syncs;
            return status;
        }

    private:
        LevelDBFaultEnv& m_env;
        std::unique_ptr<leveldb::WritableFile> m_inner;
    };

    static leveldb::Status Injected(const std::string& what) {
        return leveldb::Status::IOError(what, "injected fault");
    }

    bool Hit(Point point) {
        if (m_fail_at == 0 || point != m_point || std::this_thread::get_id() != m_thread) {
            return false;
        }
        if (++m_calls != m_fail_at) return false;
        m_failed = true;
        return true;
    }

    std::atomic<Point> m_point{Point::CREATE};
    std::thread::id m_thread;
    std::atomic<int> m_calls{0};
    std::atomic<int> m_fail_at{0};
    std::atomic<bool> m_failed{false};
    std::atomic<std::chrono::milliseconds> m_sync_delay{std::chrono::milliseconds(0)};
    std::atomic<int> m_syncs{0};
};

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_LEVELDB_FAULT_ENV_H

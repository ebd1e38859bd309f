// A wallet database that hands every call to another one: owned (to stand
// between a wallet and its real database) or borrowed (so that wallets
// made one after the other load the same open database, which outlives
// them). The tests use it to watch and refuse changes:
// - `on_change` runs before every write, erasure, transaction start and
//   commit and compacting rewrite; it may end the process;
// - a write is refused (reported failed, nothing written) while
//   `refuse_writes` says so;
// - `on_commit` runs before every transaction commit;
// - a commit is refused (reported failed, the transaction left open for
//   its batch to abort) when `refuse_commit` says so;
// - `admit` sees every write and erasure with its key first and refuses it
//   by answering false.
//
// Thread safety: as the database it forwards to; the hooks are called on the
// calling thread.
#ifndef TARNVALE_TEST_WALLET_FORWARDING_DATABASE_H
#define TARNVALE_TEST_WALLET_FORWARDING_DATABASE_H

#include <wallet/database_interface.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace walletdbtest {

enum class Change { Write, Erase };

using ChangeHook = std::function<void()>;
using RefuseHook = std::function<bool()>;
using AdmitHook = std::function<bool(Change, const CDataStream& key)>;

struct ForwardingHooks {
    ChangeHook on_change;
    // Runs before every transaction commit, after `on_change`.
    ChangeHook on_commit;
    RefuseHook refuse_writes;
    // Asked before every transaction commit, after `on_commit`.
    RefuseHook refuse_commit;
    AdmitHook admit;
};

class ForwardingBatch final : public DatabaseBatch {
public:
    ForwardingBatch(std::unique_ptr<DatabaseBatch> inner, const ForwardingHooks& hooks)
        : m_inner(std::move(inner)), m_hooks(hooks) {}
    bool ReadKey(CDataStream& key, CDataStream& value) override {
        return m_inner->ReadKey(key, value);
    }
    bool WriteKey(CDataStream& key, CDataStream& value, bool overwrite) override {
        Changing();
        if (m_hooks.refuse_writes && m_hooks.refuse_writes()) return false;
        if (m_hooks.admit && !m_hooks.admit(Change::Write, key)) return false;
        return m_inner->WriteKey(key, value, overwrite);
    }
    bool EraseKey(CDataStream& key) override {
        Changing();
        if (m_hooks.admit && !m_hooks.admit(Change::Erase, key)) return false;
        return m_inner->EraseKey(key);
    }
    bool KeyExists(CDataStream& key) override { return m_inner->KeyExists(key); }
    void Flush() override { m_inner->Flush(); }
    void Close() override { m_inner->Close(); }
    bool OpenCursor() override { return m_inner->OpenCursor(); }
    bool ReadAtCursor(CDataStream& key, CDataStream& value, bool& complete) override {
        return m_inner->ReadAtCursor(key, value, complete);
    }
    void CloseCursor() override { m_inner->CloseCursor(); }
    bool BeginTransaction() override {
        Changing();
        return m_inner->BeginTransaction();
    }
    bool CommitTransaction() override {
        Changing();
        if (m_hooks.on_commit) m_hooks.on_commit();
        if (m_hooks.refuse_commit && m_hooks.refuse_commit()) return false;
        return m_inner->CommitTransaction();
    }
    bool AbortTransaction() override { return m_inner->AbortTransaction(); }

private:
    void Changing() {
        if (m_hooks.on_change) m_hooks.on_change();
    }
    std::unique_ptr<DatabaseBatch> m_inner;
    const ForwardingHooks& m_hooks;
};

class ForwardingDatabase : public WalletDatabase {
public:
    explicit ForwardingDatabase(std::unique_ptr<WalletDatabase> owned,
                                ChangeHook on_change = nullptr)
        : m_owned(std::move(owned)), m_inner(*m_owned) {
        hooks.on_change = std::move(on_change);
    }
    explicit ForwardingDatabase(WalletDatabase& borrowed) : m_inner(borrowed) {}

    void Open() override { m_inner.Open(); }
    void AddUser() override { m_inner.AddUser(); }
    void RemoveUser() override { m_inner.RemoveUser(); }
    bool RewriteCompacted(const char* skip_prefix) override {
        if (hooks.on_change) hooks.on_change();
        return m_inner.RewriteCompacted(skip_prefix);
    }
    bool Backup(const std::string& destination) override { return m_inner.Backup(destination); }
    void Flush() override { m_inner.Flush(); }
    // A borrowed database stays open for its owner.
    void Close() override {
        if (m_owned) m_inner.Close();
    }
    bool FlushWhenIdle() override { return m_inner.FlushWhenIdle(); }
    void MarkUpdated() override {
        WalletDatabase::MarkUpdated();
        m_inner.MarkUpdated();
    }
    void ReloadEnvironment() override { m_inner.ReloadEnvironment(); }
    std::string DataFileName() const override { return m_inner.DataFileName(); }
    std::string FormatName() const override { return m_inner.FormatName(); }
    std::unique_ptr<DatabaseBatch> NewBatch(bool flush_on_close = true) override {
        return std::make_unique<ForwardingBatch>(m_inner.NewBatch(flush_on_close), hooks);
    }

    // Batches read these as they run: set them from the thread that uses the
    // database, or before handing it to another.
    ForwardingHooks hooks;

protected:
    WalletDatabase& Inner() { return m_inner; }

private:
    std::unique_ptr<WalletDatabase> m_owned;
    WalletDatabase& m_inner;
};

// Wraps a wallet's database so that its writes are refused while
// `*refusing` is true.
inline std::function<std::unique_ptr<WalletDatabase>(std::unique_ptr<WalletDatabase>)>
RefusingWritesWhile(std::shared_ptr<bool> refusing) {
    return [refusing](std::unique_ptr<WalletDatabase> db) {
        auto forwarding = std::make_unique<ForwardingDatabase>(std::move(db));
        forwarding->hooks.refuse_writes = [refusing] { return *refusing; };
        return std::unique_ptr<WalletDatabase>(std::move(forwarding));
    };
}

}  // namespace walletdbtest

#endif  // TARNVALE_TEST_WALLET_FORWARDING_DATABASE_H

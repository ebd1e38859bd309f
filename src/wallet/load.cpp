// The loaded-wallet registry, loading and creating wallets by name, the
// load-on-startup setting and unloading.
#include <interfaces/wallet.h>
#include <logging.h>
#include <univalue.h>
#include <util/check.h>
#include <util/created_path.h>
#include <util/staging.h>
#include <wallet/bdb.h>
#include <wallet/load.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <set>
#include <stdexcept>

RecursiveMutex LoadedWalletsLock;

namespace {

std::vector<std::shared_ptr<CWallet>> g_loaded_wallets GUARDED_BY(LoadedWalletsLock);
std::list<WalletLoadedListener> g_wallet_loaded_listeners GUARDED_BY(LoadedWalletsLock);

Mutex g_loading_mutex;
std::set<std::string> g_loading_names GUARDED_BY(g_loading_mutex);

Mutex g_release_mutex;
std::condition_variable g_release_signal;
std::set<std::string> g_unloading_names GUARDED_BY(g_release_mutex);

bilingual_str Prefixed(const char* prefix, const bilingual_str& error) {
    return ConcatBilingual(bilingual_str{std::string(prefix) + " ", std::string(prefix) + " "},
                           error);
}
bilingual_str Plain(const std::string& text) { return bilingual_str{text, text}; }

// Whether `path` lies inside `dir` (both made absolute, links resolved as
// far as the path exists).
bool StaysInside(const fs::path& dir, const fs::path& path) {
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(dir, ec);
    if (ec) return false;
    const fs::path target = fs::weakly_canonical(path, ec);
    if (ec) return false;
    auto b = base.begin();
    auto t = target.begin();
    for (; b != base.end(); ++b, ++t) {
        if (b->empty()) continue;  // a trailing separator
        if (t == target.end() || *b != *t) return false;
    }
    return true;
}

// A name an RPC caller or the GUI may use: relative, without "..", and
// inside the wallet directory once links are resolved.
bool IsConfinedName(const std::string& name, const fs::path& wallet_dir) {
    const fs::path given = fs::PathFromString(name);
    if (given.is_absolute() || given.has_root_name() || given.has_root_directory()) return false;
    for (const fs::path& part : given) {
        if (part == "..") return false;
    }
    return StaysInside(wallet_dir, wallet_dir / given);
}

// What a new database makes in its directory besides its data file: the
// Berkeley DB environment's lock file, error file and log directory.
constexpr std::array<const char*, 3> ENVIRONMENT_ENTRIES{".walletlock", "db.log", "database"};
constexpr const char* LOG_DIRECTORY = "database";
constexpr const char* DATA_FILE = "wallet.dat";

// Whether a database open in this process has a data file in `dir` other
// than the one named `own`: then the environment's entries there serve that
// database too.
bool HoldsLoadedDataFile(const fs::path& dir, const fs::path& own) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().filename() != own &&
            entry.symlink_status(ec).type() == fs::file_type::regular &&
            IsLoadedDataFile(entry.path())) {
            return true;
        }
    }
    return false;
}

// What a creation made, known by identity, so that a failed one takes away
// that and nothing else: the directories it made on the way to the
// wallet's directory, and the entries that were not there before and that
// its new database made there. Those are noted while the database holds
// the directory (a Berkeley DB environment's lock keeps every other process
// out), last when the failure is undone: the environment is held open
// until then, so that it also holds what its closing wrote, and the files
// go while it still holds them. Removed when it goes, unless kept: the
// owner declares it before the database, so that nothing goes before the
// database is closed.
class CreationFootprint {
public:
    explicit CreationFootprint(const fs::path& dir) : m_dir(dir) {
        std::error_code ec;
        m_data_file_existed = fs::is_regular_file(fs::symlink_status(dir, ec)) ||
                              fs::exists(fs::symlink_status(dir / DATA_FILE, ec));
        for (const char* name : ENVIRONMENT_ENTRIES) {
            if (fs::symlink_status(dir / name, ec).type() != fs::file_type::not_found) {
                m_existed.insert(name);
            }
        }
        std::string ignored;
        // A directory that cannot be made is the database's to report.
        (void)m_made.Make(dir, ignored);
    }
    ~CreationFootprint() { NoteLastAndKeepWhatOthersUse(); }
    CreationFootprint(const CreationFootprint&) = delete;
    CreationFootprint& operator=(const CreationFootprint&) = delete;

    // Opens the new `database`, so that what it makes stands while it holds
    // it, and notes that. A database that cannot be opened fails again,
    // with its reason, where it is loaded.
    void NoteDatabase(WalletDatabase& database) {
        try {
            database.Open();
        } catch (const std::runtime_error&) {
            return;
        }
        m_data_file = fs::PathFromString(database.DataFileName());
        if (database.FormatName() == "bdb") {
            std::string file_name;
            m_environment_held = AcquireBerkeleyEnvironment(m_dir, file_name);
        }
        NoteDatabaseEntries();
    }
    void Keep() { m_kept = true; }

private:
    void NoteDatabaseEntries() {
        if (!m_data_file_existed) m_data.Note(m_data_file);
        std::error_code ec;
        if (!fs::equivalent(m_data_file.parent_path(), m_dir, ec) ||
            HoldsLoadedDataFile(m_dir, m_data_file.filename())) {
            return;
        }
        for (const char* name : ENVIRONMENT_ENTRIES) {
            if (m_existed.count(name) == 0) m_environment.Note(m_dir / name);
        }
        if (m_existed.count(LOG_DIRECTORY) != 0) return;
        // Its logs; a directory there would be another wallet's.
        for (const auto& entry : fs::directory_iterator(m_dir / LOG_DIRECTORY, ec)) {
            if (entry.symlink_status(ec).type() == fs::file_type::regular) {
                m_environment.Note(entry.path());
            }
        }
    }

    void NoteLastAndKeepWhatOthersUse() {
        // A data file loaded again meanwhile is in use: all of it stays.
        if (m_kept || (!m_data_file.empty() && IsLoadedDataFile(m_data_file))) {
            m_made.Keep();
            m_environment.Keep();
            m_data.Keep();
            return;
        }
        if (m_environment_held) NoteDatabaseEntries();
        // Another database of the directory, loaded meanwhile, uses the
        // environment too.
        if (HoldsLoadedDataFile(m_dir, {})) m_environment.Keep();
    }

    const fs::path m_dir;
    fs::path m_data_file;
    bool m_data_file_existed{false};
    std::set<std::string> m_existed;
    bool m_kept{false};
    // Destroyed in reverse: the data file and the environment's entries go
    // while the environment is still held, the directories made on the way
    // once it is closed.
    CreatedPath m_made;
    std::shared_ptr<BerkeleyEnvironment> m_environment_held;
    CreatedPath m_environment;
    CreatedPath m_data;
};

}  // namespace

std::vector<std::shared_ptr<CWallet>> ListLoadedWallets() {
    LOCK(LoadedWalletsLock);
    return g_loaded_wallets;
}

std::shared_ptr<CWallet> FindLoadedWallet(const std::string& name) {
    LOCK(LoadedWalletsLock);
    for (const std::shared_ptr<CWallet>& wallet : g_loaded_wallets) {
        if (wallet->GetName() == name) return wallet;
    }
    return nullptr;
}

bool RegisterLoadedWallet(const std::shared_ptr<CWallet>& wallet) {
    InternalCheck(wallet != nullptr);
    const auto listed = [&]() REQUIRES(LoadedWalletsLock) {
        return std::find(g_loaded_wallets.begin(), g_loaded_wallets.end(), wallet) !=
               g_loaded_wallets.end();
    };
    if (WITH_LOCK(LoadedWalletsLock, listed())) return false;
    // Linked (under the wallet's lock, which reads its manager tables)
    // before the wallet is listed, so that whoever finds it there hears its
    // managers; neither lock is held inside the other, as listeners run
    // under the list's lock and may take the wallet's.
    WITH_LOCK(wallet->cs_wallet, wallet->LinkKeyManagerSignals());
    {
        LOCK(LoadedWalletsLock);
        if (listed()) return false;
        g_loaded_wallets.push_back(wallet);
    }
    wallet->NotifyAddressAvailabilityChanged();
    return true;
}

bool DetachLoadedWallet(const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start,
                        std::vector<bilingual_str>& warnings) {
    InternalCheck(wallet != nullptr);
    InternalCheck(wallet->HaveChain());
    const std::string name = wallet->GetName();
    {
        LOCK(wallet->cs_wallet);
        wallet->m_chain_subscription.reset();
    }
    LOCK(LoadedWalletsLock);
    const auto it = std::find(g_loaded_wallets.begin(), g_loaded_wallets.end(), wallet);
    if (it == g_loaded_wallets.end()) return false;
    g_loaded_wallets.erase(it);
    UpdateLoadOnStartupSetting(wallet->chain(), name, load_on_start, warnings);
    return true;
}

bool DetachLoadedWallet(const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start) {
    std::vector<bilingual_str> warnings;
    return DetachLoadedWallet(wallet, load_on_start, warnings);
}

void UnloadWalletAndWait(std::shared_ptr<CWallet>&& wallet) REQUIRES(!g_release_mutex) {
    const std::string name = wallet->GetName();
    {
        LOCK(g_release_mutex);
        const bool inserted = g_unloading_names.insert(name).second;
        InternalCheck(inserted);
    }
    wallet->NotifyUnload();
    wallet.reset();
    WAIT_LOCK(g_release_mutex, lock);
    // The set read here, where the analysis sees the lock.
    while (g_unloading_names.count(name) != 0) g_release_signal.wait(lock);
}

void DestroyReleasedWallet(CWallet* wallet) REQUIRES(!g_release_mutex) {
    const std::string name = wallet->GetName();
    wallet->LogWithWalletName("Releasing wallet\n");
    wallet->FlushDatabase();
    delete wallet;
    {
        LOCK(g_release_mutex);
        if (g_unloading_names.erase(name) == 0) return;
    }
    g_release_signal.notify_all();
}

bilingual_str InvalidWalletPathText(const std::string& name) {
    return Plain(StringFormat(
        "Invalid -wallet path '%s'. -wallet path should point to a directory where wallet.dat and "
        "database/log.?????????? files can be stored, a location where such a directory could be "
        "created, or (for backwards compatibility) the name of an existing data file in -walletdir "
        "(%s)",
        name, fs::PathToString(ResolveWalletDirectory())));
}

bilingual_str NulInWalletNameText(const std::string& name) {
    std::string shown;
    for (const char c : name) {
        if (c == '\0') {
            shown += "\\0";
        } else {
            shown += c;
        }
    }
    return Plain(
        StringFormat("Invalid wallet name '%s': a wallet name cannot hold a NUL character", shown));
}

bilingual_str StagingWalletNameText(const std::string& name) {
    return Plain(StringFormat(
        "Invalid wallet name '%s': a name or path with a part that begins with \"%s\" is "
        "refused: such entries are the working directories of the wallet tool, which it removes",
        name, STAGING_PREFIX));
}

namespace {

// The path `name` stands for, or none with `status` and `error` set when
// the name is refused.
std::optional<fs::path> WalletPathForName(const std::string& name, WalletOpenStatus& status,
                                          bilingual_str& error, WalletNameOrigin origin) {
    // The file system would see only the part before the NUL: another path.
    if (name.find('\0') != std::string::npos) {
        status = WalletOpenStatus::DB_OPEN_BAD_PATH;
        error = NulInWalletNameText(name);
        return std::nullopt;
    }
    const fs::path wallet_dir = ResolveWalletDirectory();
    const fs::path given = fs::PathFromString(name);
    // The wallet tool removes what it left under such names.
    if (HasStagingComponent(given)) {
        status = WalletOpenStatus::DB_OPEN_BAD_PATH;
        error = StagingWalletNameText(name);
        return std::nullopt;
    }
    const fs::path path = given.is_absolute() ? given : wallet_dir / given;
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(path, ec).type();
    // A missing path reports its kind with an error code set.
    const bool acceptable = (!ec || type == fs::file_type::not_found) &&
                            (type == fs::file_type::not_found || type == fs::file_type::directory ||
                             (type == fs::file_type::symlink && fs::is_directory(path, ec)) ||
                             (type == fs::file_type::regular && given.filename() == given));
    const bool confined = origin == WalletNameOrigin::Operator || IsConfinedName(name, wallet_dir);
    if (!acceptable || !confined) {
        status = WalletOpenStatus::DB_OPEN_BAD_PATH;
        error = InvalidWalletPathText(name);
        return std::nullopt;
    }
    return path;
}

}  // namespace

std::unique_ptr<WalletDatabase> OpenWalletDatabaseForName(const std::string& name,
                                                          const WalletOpenOptions& options,
                                                          WalletOpenStatus& status,
                                                          bilingual_str& error,
                                                          WalletNameOrigin origin) {
    const std::optional<fs::path> path = WalletPathForName(name, status, error, origin);
    if (!path) return nullptr;
    return OpenDatabaseAtPath(*path, options, status, error);
}

std::shared_ptr<CWallet> LoadWalletByName(interfaces::Chain& chain, const std::string& name,
                                          std::optional<bool> load_on_start,
                                          const WalletOpenOptions& options,
                                          WalletOpenStatus& status, bilingual_str& error,
                                          std::vector<bilingual_str>& warnings,
                                          WalletNameOrigin origin) REQUIRES(!g_loading_mutex) {
    {
        LOCK(g_loading_mutex);
        if (!g_loading_names.insert(name).second) {
            error = Plain("Wallet already being loading.");
            status = WalletOpenStatus::DB_OPEN_LOAD_FAILED;
            return nullptr;
        }
    }
    std::shared_ptr<CWallet> wallet;
    try {
        std::unique_ptr<WalletDatabase> database =
            OpenWalletDatabaseForName(name, options, status, error, origin);
        if (!database) {
            error = Prefixed("Wallet file verification failed.", error);
        } else {
            wallet = CWallet::CreateFromDatabase(chain, name, std::move(database),
                                                 options.create_flags, error, warnings);
            if (!wallet) {
                error = Prefixed("Wallet loading failed.", error);
                status = WalletOpenStatus::DB_OPEN_LOAD_FAILED;
            } else {
                RegisterLoadedWallet(wallet);
                wallet->ResubmitAndReplayMempool();
                UpdateLoadOnStartupSetting(chain, name, load_on_start, warnings);
            }
        }
    } catch (const std::runtime_error& e) {
        error = Plain(e.what());
        status = WalletOpenStatus::DB_OPEN_LOAD_FAILED;
        wallet.reset();
    }
    LOCK(g_loading_mutex);
    g_loading_names.erase(name);
    return wallet;
}

std::shared_ptr<CWallet> CreateWalletWithOptions(interfaces::Chain& chain, const std::string& name,
                                                 std::optional<bool> load_on_start,
                                                 WalletOpenOptions options,
                                                 WalletOpenStatus& status, bilingual_str& error,
                                                 std::vector<bilingual_str>& warnings,
                                                 WalletNameOrigin origin) {
    const uint64_t callers_flags = options.create_flags;
    if ((callers_flags & WALLET_FLAG_DESCRIPTORS) != 0) {
        error = ConcatBilingual(Plain("Descriptor wallets not supported. "), error);
        status = WalletOpenStatus::DB_OPEN_CREATE_FAILED;
        return nullptr;
    }
    const SecurePassphrase passphrase = options.create_passphrase;
    uint64_t flags = callers_flags;
    if (!passphrase.empty()) flags |= WALLET_FLAG_BLANK_WALLET;
    options.create_flags = flags;

    const std::optional<fs::path> path = WalletPathForName(name, status, error, origin);
    if (!path) {
        error = Prefixed("Wallet file verification failed.", error);
        status = WalletOpenStatus::DB_OPEN_VERIFY_FAILED;
        return nullptr;
    }
    // Every failure from here takes away what the creation made, once the
    // database and the wallet declared after it are gone.
    CreationFootprint footprint(*path);
    std::unique_ptr<WalletDatabase> database = OpenDatabaseAtPath(*path, options, status, error);
    if (!database) {
        error = Prefixed("Wallet file verification failed.", error);
        status = WalletOpenStatus::DB_OPEN_VERIFY_FAILED;
        return nullptr;
    }
    footprint.NoteDatabase(*database);
    std::shared_ptr<CWallet> wallet;
    auto fail = [&](bilingual_str message, WalletOpenStatus failure) {
        error = std::move(message);
        status = failure;
        if (wallet) {
            {
                LOCK(wallet->cs_wallet);
                wallet->m_chain_subscription.reset();
            }
            wallet.reset();
        }
        database.reset();
        return std::shared_ptr<CWallet>();
    };
    if (!passphrase.empty() && (flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS) != 0) {
        return fail(
            Plain("Passphrase provided but private keys are disabled. A passphrase is only "
                  "used to encrypt private keys, so cannot be used for wallets with private "
                  "keys disabled."),
            WalletOpenStatus::DB_OPEN_CREATE_FAILED);
    }
    bilingual_str load_error;
    // Announced only once complete: a listener (the window) that kept a
    // wallet whose encryption or key set-up then failed would hold a
    // wallet whose files this function removes.
    wallet = CWallet::CreateFromDatabase(chain, name, std::move(database), flags, load_error,
                                         warnings, /*announce=*/false);
    if (!wallet) {
        return fail(Prefixed("Wallet creation failed.", load_error),
                    WalletOpenStatus::DB_OPEN_CREATE_FAILED);
    }
    if (!passphrase.empty()) {
        if (!wallet->EncryptWithPassphrase(passphrase)) {
            return fail(Plain("Error: Wallet created but failed to encrypt."),
                        WalletOpenStatus::DB_OPEN_ENCRYPT_FAILED);
        }
        if ((callers_flags & WALLET_FLAG_BLANK_WALLET) == 0) {
            if (!wallet->UnlockWithPassphrase(passphrase)) {
                return fail(Plain("Error: Wallet was encrypted but could not be unlocked"),
                            WalletOpenStatus::DB_OPEN_ENCRYPT_FAILED);
            }
            bilingual_str keys_error;
            if (!wallet->SetUpNewKeys(keys_error)) {
                return fail(keys_error, WalletOpenStatus::DB_OPEN_CREATE_FAILED);
            }
            if (wallet->HasMasterKeys()) wallet->LockWallet();
        }
    }
    footprint.Keep();
    NotifyWalletLoaded(wallet);
    RegisterLoadedWallet(wallet);
    wallet->ResubmitAndReplayMempool();
    UpdateLoadOnStartupSetting(chain, name, load_on_start, warnings);
    status = WalletOpenStatus::DB_OPEN_OK;
    return wallet;
}

void UpdateLoadOnStartupSetting(interfaces::Chain& chain, const std::string& name,
                                std::optional<bool> load_on_start,
                                std::vector<bilingual_str>& warnings) {
    if (!load_on_start) return;
    if (*load_on_start) {
        if (!AddToLoadOnStartupSetting(chain, name)) {
            warnings.push_back(
                Plain("Wallet load on startup setting could not be updated, so "
                      "wallet may not be loaded next node startup."));
        }
    } else if (!RemoveFromLoadOnStartupSetting(chain, name)) {
        warnings.push_back(
            Plain("Wallet load on startup setting could not be updated, so wallet "
                  "may still be loaded next node startup."));
    }
}

bool AddToLoadOnStartupSetting(interfaces::Chain& chain, const std::string& name) {
    UniValue setting = chain.ReadSetting("wallet");
    if (!setting.isArray()) setting.setArray();
    for (size_t i = 0; i < setting.size(); ++i) {
        if (setting[i].isStr() && setting[i].get_str() == name) return true;
    }
    setting.push_back(name);
    return chain.WriteSetting("wallet", setting);
}

bool RemoveFromLoadOnStartupSetting(interfaces::Chain& chain, const std::string& name) {
    const UniValue setting = chain.ReadSetting("wallet");
    if (!setting.isArray()) return true;
    UniValue kept(UniValue::VARR);
    for (size_t i = 0; i < setting.size(); ++i) {
        if (!(setting[i].isStr() && setting[i].get_str() == name)) kept.push_back(setting[i]);
    }
    if (kept.size() == setting.size()) return true;
    return chain.WriteSetting("wallet", kept);
}

std::unique_ptr<interfaces::Handler> RegisterWalletLoadedListener(WalletLoadedListener listener) {
    LOCK(LoadedWalletsLock);
    const auto it =
        g_wallet_loaded_listeners.insert(g_wallet_loaded_listeners.end(), std::move(listener));
    return interfaces::NewCleanupHandler([it] {
        LOCK(LoadedWalletsLock);
        g_wallet_loaded_listeners.erase(it);
    });
}

void NotifyWalletLoaded(const std::shared_ptr<CWallet>& wallet) {
    LOCK(LoadedWalletsLock);
    for (const WalletLoadedListener& listener : g_wallet_loaded_listeners) {
        listener(WrapWalletForInterface(wallet));
    }
}

std::unique_ptr<interfaces::Wallet> WrapWalletForInterface(const std::shared_ptr<CWallet>& wallet) {
    return wallet ? MakeWalletInterface(wallet) : nullptr;
}

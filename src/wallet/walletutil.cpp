/*
 * Maps version numbers to wallet features, finds the wallets on disk, registers two wallet options
 * and validates or parses stored descriptors. ListWalletDir gets its root from
 * ResolveWalletDirectory and reports paths relative to it, so both must see the same options.
 * WalletDescriptor::ReadFromStream goes through ParseStored for the text but does not check the
 * positions; HasWrittenRange is a separate question for the caller to ask after reading.
 */
#include <logging.h>
#include <script/signingprovider.h>
#include <util/datadir.h>
#include <util/staging.h>
#include <util/system.h>
#include <wallet/database_interface.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletutil.h>

int32_t ClosestWalletFeature(int32_t version) {
    // Must stay in descending order, because the loop returns the first entry not above the
    // version. 150000 passes over 210000, 169900 and 159900 and gives 139900.
    static constexpr WalletFeature features[] = {FEATURE_MWEB_KEYS,         FEATURE_PRESPLIT_POOL,
                                                 FEATURE_STEP_159900,       FEATURE_HD_SPLIT,
                                                 FEATURE_HD_KEYS,           FEATURE_COMPRESSED_KEYS,
                                                 FEATURE_WALLET_ENCRYPTION, FEATURE_BASE_VERSION};
    for (const WalletFeature f : features) {
        if (version >= f) return f;
    }
    return 0;
}

fs::path ResolveWalletDirectory() {
    std::error_code ec;
    if (gArgs.IsOptionSet("-walletdir")) {
        const fs::path path = fs::PathFromString(gArgs.GetStringArg("-walletdir", ""));
        if (!fs::is_directory(path, ec)) return {};
        return path;
    }
    const fs::path& data_dir = GetDataDirectory();
    // A failed lookup counts as no directory here, so the result falls back to the data directory.
    if (fs::is_directory(data_dir / "wallets", ec)) return data_dir / "wallets";
    return data_dir;
}

std::vector<fs::path> ListWalletDir() {
    const fs::path dir = ResolveWalletDirectory();
    // One more than the directory's length, to drop the separator too: for "/data/wallets" it is
    // 14, and "/data/wallets/a/b" becomes "a/b".
    const size_t offset = fs::PathToString(dir).size() + 1;
    std::vector<fs::path> paths;
    std::error_code ec;
    // An empty root, from an unusable -walletdir, sets ec at once, so the loop never runs and the
    // list is empty.
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) {
            LogPrintf("%s: %s %s\n", "ListWalletDir", ec.message(), fs::PathToString(it->path()));
            ec.clear();
            continue;
        }
        const fs::path& entry = it->path();
        // A working copy or a wallet still being built (util/staging.h) is
        // no wallet to load.
        if (IsStagingName(entry)) {
            // Without this the walk would still descend into a staged directory and could list the
            // wallet inside.
            it.disable_recursion_pending();
            continue;
        }
        const std::string text = fs::PathToString(entry);
        const fs::path rel =
            fs::PathFromString(text.size() > offset ? text.substr(offset) : std::string());
        std::error_code status_ec;
        // is_directory follows symbolic links, so a linked wallet directory is listed, though the
        // walk does not descend through links. The file case below uses symlink_status, which
        // leaves out a linked file.
        if (fs::is_directory(entry, status_ec) &&
            (IsBerkeleyWalletPath(entry) || IsSQLiteWalletPath(entry))) {
            paths.push_back(rel);
        } else if (it.depth() == 0 &&
                   fs::symlink_status(entry, status_ec).type() == fs::file_type::regular &&
                   IsBerkeleyWalletPath(entry)) {
            paths.push_back(entry.filename() == "wallet.dat" ? fs::path() : rel);
        }
    }
    return paths;
}

void RegisterWalletDirectoryOption(ArgsManager& args) {
    args.RegisterOption("-walletdir=<dir>",
                        "Specify directory to hold wallets (default: <datadir>/wallets if it "
                        "exists, otherwise <datadir>)",
                        OPTION_ANY | OPTION_NETWORK_ONLY, CAT_WALLET);
}

void RegisterKeypoolOption(ArgsManager& args) {
    args.RegisterOption(
        "-keypool=<n>",
        StringFormat("Set key pool size to <n> (default: %u). Warning: Smaller sizes may increase "
                     "the risk of losing funds when restoring from an old backup, if none of the "
                     "addresses in the original keypool have been used.",
                     DEFAULT_KEYPOOL_SIZE),
        OPTION_ANY, CAT_WALLET);
}

bool WalletDescriptor::HasWrittenRange() const {
    // A descriptor without a range has its one position, 0: its top-up
    // takes the positions recorded as that one.
    if (descriptor && !descriptor->IsRanged() && (range_start != 0 || range_end > 1)) {
        return false;
    }
    // The subtraction comes last, when 0 <= next_index <= range_end is already established, so it
    // cannot be negative.
    return 0 <= range_start && range_start <= next_index && next_index <= range_end &&
           int64_t{range_end} - next_index <= MAX_DESCRIPTOR_RANGE;
}

std::shared_ptr<Descriptor> WalletDescriptor::ParseStored(const std::string& text) {
    // Local to the call: whatever keys the parser puts here are dropped on return, and only the
    // descriptor is kept.
    FlatSigningProvider keys;
    std::string error;
    std::shared_ptr<Descriptor> parsed =
        ParseDescriptorText(text, keys, error, /*require_checksum=*/true);
    if (!parsed) throw StreamFailure("Invalid descriptor: " + error);
    return parsed;
}

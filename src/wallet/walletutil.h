// Wallet feature versions, the wallet directory and its listing, the wallet
// options tarnvaled and the offline wallet tool share, and the stored
// descriptor of a descriptor key manager.
//
// Thread safety: stateless; ResolveWalletDirectory and ListWalletDir read the
// options, the file system and the network parameters afresh on every call.
// Errors: an unusable -walletdir is the empty path; single steps of the
// directory walk that fail are logged and skipped; nothing throws.
#ifndef TARNVALE_WALLET_WALLETUTIL_H
#define TARNVALE_WALLET_WALLETUTIL_H

#include <fs.h>
#include <script/descriptor.h>
#include <serialize.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class ArgsManager;

enum WalletFeature : int32_t {
    FEATURE_BASE_VERSION = 10500,
    FEATURE_WALLET_ENCRYPTION = 40000,
    FEATURE_COMPRESSED_KEYS = 60000,
    FEATURE_HD_KEYS = 130000,
    FEATURE_HD_SPLIT = 139900,
    FEATURE_STEP_159900 = 159900,
    FEATURE_PRESPLIT_POOL = 169900,
    FEATURE_MWEB_KEYS = 210000,
    FEATURE_LATEST = FEATURE_MWEB_KEYS,
};

inline bool WalletVersionAtLeast(int32_t wallet_version, int32_t feature_version) {
    return wallet_version >= feature_version;
}
// The highest known feature version not above `version`; 0 below 10500.
int32_t ClosestWalletFeature(int32_t version);

// -walletdir when it names a directory (else the empty path); without it,
// the network's data directory with "wallets" appended when that is a
// directory, else the data directory itself.
fs::path ResolveWalletDirectory();
// The wallets in the wallet directory, relative to it, in walk order: every
// directory (at any depth) holding a wallet of either format, and each
// top-level regular Berkeley DB file (the empty path for "wallet.dat").
std::vector<fs::path> ListWalletDir();

// The registrations of the wallet options both tarnvaled and the offline
// wallet tool take, with the same meaning: "-walletdir" and "-keypool".
void RegisterWalletDirectoryOption(ArgsManager& args);
void RegisterKeypoolOption(ArgsManager& args);

// A descriptor key manager's descriptor. Stored ("walletdescriptor") as the
// descriptor's text with its checksum, creation time, next index, range
// start, range end; the cache is stored as records of its own.
struct WalletDescriptor {
    std::shared_ptr<Descriptor> descriptor;
    uint64_t creation_time{0};
    int32_t range_start{0};
    int32_t range_end{0};  // exclusive
    int32_t next_index{0};
    DescriptorXpubCache cache;

    WalletDescriptor() = default;
    WalletDescriptor(std::shared_ptr<Descriptor> d, uint64_t time, int32_t start, int32_t end,
                     int32_t next)
        : descriptor(std::move(d)),
          creation_time(time),
          range_start(start),
          range_end(end),
          next_index(next) {}

    // Whether the positions are such as the wallet writes: 0 <= range_start
    // <= next_index <= range_end, at most MAX_DESCRIPTOR_RANGE of them past
    // next_index, and for a descriptor without a range the range 0..0 or
    // 0..1. A record read from a file is refused otherwise: a damaged range
    // end would have loading expand up to 2^31 positions.
    bool HasWrittenRange() const;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        WriteFields(s, descriptor->ToText(), creation_time, next_index, range_start, range_end);
    }
    // Throws: StreamFailure "Invalid descriptor: " and the parser's reason
    // for a text that does not parse (with its checksum).
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        std::string text;
        ReadFields(s, text, creation_time, next_index, range_start, range_end);
        descriptor = ParseStored(text);
    }

private:
    static std::shared_ptr<Descriptor> ParseStored(const std::string& text);
};

#endif  // TARNVALE_WALLET_WALLETUTIL_H

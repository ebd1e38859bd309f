// The complete parameter set of one network ("main", "test", "signet",
// "regtest"): consensus rules, peer-to-peer identity, address and key
// encodings, the genesis block, checkpoints and policy defaults; the
// selection of one set for the whole process.
//
// Thread safety: a CChainParams is immutable once its constructor returns
// and may be read from any thread without a lock. SelectNetwork() runs during
// start-up, before other threads start; it is not thread-safe.
//
// Errors: an unknown network name and bad regression-test activation options
// ("-segwitheight", "-vbparams") throw std::runtime_error. A genesis block
// that does not hash to its network's known value is a programming error
// (assertion).
#ifndef TARNVALE_CHAINPARAMS_H
#define TARNVALE_CHAINPARAMS_H

#include <consensus/amount.h>
#include <consensus/params.h>
#include <primitives/block.h>
#include <uint256.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ArgsManager;

// Transaction statistics for estimating verification progress.
struct ChainTxStats {
    // UNIX time of the last known data point.
    int64_t nStatsTime{0};
    // Total transactions up to that point.
    int64_t nStatsTxCount{0};
    // Transactions per second after that point.
    double dStatsTxRate{0};
};

class CChainParams {
public:
    // Indexes of the Base58Check version prefixes.
    enum Base58Kind : int {
        KEY_HASH_ADDRESS = 0,
        // Script-hash prefix accepted when decoding only.
        SCRIPT_HASH_ADDRESS_ALT = 1,
        // Script-hash prefix used when encoding, accepted when decoding.
        SCRIPT_HASH_ADDRESS = 2,
        PRIVATE_KEY = 3,
        EXTENDED_PUBLIC_KEY = 4,
        EXTENDED_PRIVATE_KEY = 5,
        MAX_BASE58_KINDS = 6,
    };

    using MessageStartBytes = std::array<unsigned char, 4>;

    virtual ~CChainParams() = default;

    const Consensus::Params& GetConsensus() const { return consensus; }
    // Network magic: starts every peer-to-peer message and the address and
    // ban files; application identifier of SQLite wallet files.
    const MessageStartBytes& MessageStart() const { return messageStart; }
    uint16_t GetDefaultPort() const { return nDefaultP2PPort; }
    // Block files may be pruned only once the chain is at least this high.
    uint64_t PruneStartHeight() const { return nPruneStartHeight; }
    uint64_t AssumedChainSizeGB() const { return nAssumedChainSizeGB; }
    uint64_t AssumedStateSizeGB() const { return nAssumedStateSizeGB; }
    const std::vector<std::string>& DnsSeeds() const { return vDnsSeeds; }
    const std::vector<unsigned char>& Base58Prefix(Base58Kind kind) const {
        return base58Prefixes[kind];
    }
    // Human-readable part of witness addresses.
    const std::string& Bech32Prefix() const { return strBech32Prefix; }
    // Human-readable part of extension-block stealth addresses.
    const std::string& StealthPrefix() const { return strStealthPrefix; }
    // "main", "test" (also for "signet") or "regtest".
    const std::string& NetworkName() const { return strNetworkName; }
    const CBlock& GenesisBlock() const { return genesis; }
    // Fixed seeds as a stream of entries: network id, CompactSize address
    // length, address bytes, 2-byte big-endian port.
    const std::vector<unsigned char>& FixedSeedBytes() const { return vFixedSeedBytes; }
    // Default of "-checkblockindex" and "-checkmempool".
    bool ConsistencyChecksDefault() const { return fConsistencyChecksDefault; }
    // "-acceptnonstdtxn" defaults to the negation of this.
    bool StandardPolicyRequired() const { return fStandardPolicyRequired; }
    bool IsTestChain() const { return fTestChain; }
    // The mock-time RPC commands are allowed.
    bool IsMockableChain() const { return fMockableChain; }
    const std::map<int32_t, uint256>& Checkpoints() const { return mapCheckpoints; }
    const ChainTxStats& TxStats() const { return txStats; }

protected:
    CChainParams() = default;

    Consensus::Params consensus;
    MessageStartBytes messageStart{};
    uint16_t nDefaultP2PPort{0};
    uint64_t nPruneStartHeight{0};
    uint64_t nAssumedChainSizeGB{0};
    uint64_t nAssumedStateSizeGB{0};
    std::vector<std::string> vDnsSeeds;
    std::vector<unsigned char> base58Prefixes[MAX_BASE58_KINDS];
    std::string strBech32Prefix;
    std::string strStealthPrefix;
    std::string strNetworkName;
    CBlock genesis;
    std::vector<unsigned char> vFixedSeedBytes;
    bool fConsistencyChecksDefault{false};
    bool fStandardPolicyRequired{false};
    bool fTestChain{false};
    bool fMockableChain{false};
    std::map<int32_t, uint256> mapCheckpoints;
    ChainTxStats txStats;
};

// The genesis block: one coinbase paying `reward` to a fixed key, with the
// fixed timestamp text in its unlocking script; version 1, no previous block.
CBlock BuildGenesisBlock(uint32_t time, uint32_t nonce, uint32_t bits, CAmount reward);

// The parameter set of `network`, owned by the caller: "main", "test" and
// "signet" (which shares the test network's set), or "regtest" with the
// activation options read from `args`.
// Throws: std::runtime_error "CreateChainParams: Unknown chain <name>." for
// any other name; the regression-test option errors of RegTestNetworkParams.
std::unique_ptr<const CChainParams> CreateChainParams(const ArgsManager& args,
                                                      const std::string& network);

// Selects the base parameters of `network`, then builds its full set from
// gArgs and installs it, replacing any earlier set.
// Throws: as SelectBaseNetwork (nothing changed) or CreateChainParams (the
// base parameters and gArgs' network section are switched already, the
// earlier full set stays installed).
void SelectNetwork(const std::string& network);

// The selected set; SelectNetwork() must have succeeded before (assertion).
const CChainParams& ActiveChainParams();

#endif  // TARNVALE_CHAINPARAMS_H

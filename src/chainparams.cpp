#include <chainparams.h>
#include <chainparamsbase.h>
#include <consensus/merkle.h>
#include <logging.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/system.h>

#include <cassert>
#include <span>
#include <stdexcept>
#include <utility>

namespace {

// The same for every network; the genesis hashes below follow from it.
constexpr const char* GENESIS_TIMESTAMP_TEXT =
    "Vale Gazette 10/Aug/2024 Old mill bridge reopens at last";
static_assert(std::char_traits<char>::length(GENESIS_TIMESTAMP_TEXT) == 56);

constexpr const char* GENESIS_OUTPUT_KEY =
    "04678afdb0fe5548271967f1a67130b7105cd6a828e03909a67962e0ea1f61deb649f6bc3f4cef38c4f3"
    "5504e51ec112de5c384df7ba0b8d578a4c702b6bf11d5f";

constexpr const char* GENESIS_MERKLE_ROOT =
    "0x2543dcc69908f35a0a765da8187ba86a67c12aeeaf0a7c636e2a6ff49547bb9b";
constexpr const char* MAIN_GENESIS_HASH =
    "0x28b846a6f16c186c26c7f3f8a24c459c83a89a7d4b5305c8855af7f98b75fa59";
constexpr const char* TEST_GENESIS_HASH =
    "0x354feecf0bdb0b8bf46f3ab05d948a439fb9af662ec9d2f603d2d5ed5df8e91b";
constexpr const char* REGTEST_GENESIS_HASH =
    "0xfbd707347922e2478afbdbf74a07a5c5fe24c35d1c016bbf4ed74a1b5e344a88";

constexpr CAmount GENESIS_REWARD = 5000000000;

// Placeholders until the network has real seed hosts: the host name is in a
// reserved top-level domain that never resolves, and the fixed entries are
// loopback addresses, so that no seed traffic leaves the machine.
constexpr const char* DNS_SEED_HOST = "seed.tarnvale.invalid";

// BIP 155 entries: network 1 (IPv4), length 4, address, big-endian port.
std::vector<unsigned char> FixedSeedEntries() {
    return {
        0x01, 0x04, 127, 0, 0, 1, 0x61, 0xcb,  // 127.0.0.1:25035
        0x01, 0x04, 127, 0, 0, 2, 0x61, 0xcb,  // 127.0.0.2:25035
        0x01, 0x04, 127, 0, 0, 3, 0x61, 0xcb,  // 127.0.0.3:25035
    };
}

void SetDeployment(Consensus::DeploymentParams& d, int32_t bit, int64_t start_time, int64_t timeout,
                   int64_t start_height, int64_t timeout_height) {
    d.bit = bit;
    d.nStartTime = start_time;
    d.nTimeout = timeout;
    d.nStartHeight = start_height;
    d.nTimeoutHeight = timeout_height;
}

std::unique_ptr<const CChainParams> globalChainParams;

}  // namespace

CBlock BuildGenesisBlock(uint32_t time, uint32_t nonce, uint32_t bits, CAmount reward) {
    CScript output_script;
    output_script.PushBytes(HexToBytes(GENESIS_OUTPUT_KEY));
    output_script << OP_CHECKSIG;

    const std::string text{GENESIS_TIMESTAMP_TEXT};
    CMutableTransaction tx;
    tx.nVersion = 1;
    tx.vin.resize(1);
    tx.vin[0].scriptSig.PushBytes(ScriptNumber::Serialize(486604799));
    tx.vin[0].scriptSig.PushBytes(ScriptNumber::Serialize(4));
    tx.vin[0].scriptSig.PushBytes(std::span<const unsigned char>(
        reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    tx.vout.resize(1);
    tx.vout[0].nValue = reward;
    tx.vout[0].scriptPubKey = output_script;

    CBlock genesis;
    genesis.nVersion = 1;
    genesis.nTime = time;
    genesis.nBits = bits;
    genesis.nNonce = nonce;
    genesis.vtx.push_back(MakeTransactionRef(std::move(tx)));
    genesis.hashMerkleRoot = MerkleRootOfBlockTxs(genesis, nullptr);
    return genesis;
}

class MainNetworkParams : public CChainParams {
public:
    MainNetworkParams() {
        strNetworkName = ChainBaseParams::MAIN;
        consensus.fSignetBlocks = false;
        consensus.vSignetChallenge.clear();

        consensus.nHalvingInterval = 840000;
        consensus.nP2SHHeight = 218579;
        consensus.nBIP34Height = 710000;
        consensus.hashBIP34Block =
            uint256S("0xfa09d204a83a768ed5a7c8d441fa62f2043abf420cff1226c7b4329aeb9d51cf");
        consensus.nBIP65Height = 918684;
        consensus.nBIP66Height = 811879;
        consensus.nCSVHeight = 1201536;
        consensus.nSegwitHeight = 1201536;
        consensus.nUnknownBitsWarningHeight = 1209600;
        consensus.nActivationThreshold = 6048;
        consensus.nConfirmationWindow = 8064;
        consensus.targetLimit =
            uint256S("00000fffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
        consensus.fAllowMinDifficulty = false;
        consensus.fNoRetargeting = false;
        consensus.nBlockSpacing = 150;
        consensus.nRetargetTimespan = 302400;
        consensus.nMinimumChainWork = uint256S("0x00");
        consensus.hashAssumeValidDefault =
            uint256S("0x62e2e3d21343a00994d38a63524867507dbeee6850e8fbf02e9c47a3ccf82f24");

        using D = Consensus::DeploymentParams;
        SetDeployment(consensus.deployments[Consensus::DEPLOYMENT_TESTDUMMY], 28, D::NEVER_ACTIVE,
                      D::NO_TIMEOUT, 0, 0);
        SetDeployment(consensus.deployments[Consensus::DEPLOYMENT_TAPROOT], 2, 0, 0, 2161152,
                      2370816);
        SetDeployment(consensus.deployments[Consensus::DEPLOYMENT_MWEB], 4, 0, 0, 2217600, 2427264);

        messageStart = {0xfe, 0xc9, 0xb2, 0xda};
        nDefaultP2PPort = 25035;
        nPruneStartHeight = 100000;
        nAssumedChainSizeGB = 40;
        nAssumedStateSizeGB = 2;

        genesis = BuildGenesisBlock(1723255580, 169183, 0x1e0ffff0, GENESIS_REWARD);
        consensus.hashGenesisBlock = genesis.GetHash();
        assert(consensus.hashGenesisBlock == uint256S(MAIN_GENESIS_HASH));
        assert(genesis.hashMerkleRoot == uint256S(GENESIS_MERKLE_ROOT));

        vDnsSeeds = {DNS_SEED_HOST};
        vFixedSeedBytes = FixedSeedEntries();

        base58Prefixes[KEY_HASH_ADDRESS] = {38};
        base58Prefixes[SCRIPT_HASH_ADDRESS_ALT] = {5};
        base58Prefixes[SCRIPT_HASH_ADDRESS] = {50};
        base58Prefixes[PRIVATE_KEY] = {176};
        base58Prefixes[EXTENDED_PUBLIC_KEY] = {0x03, 0x77, 0xb7, 0x1b};
        base58Prefixes[EXTENDED_PRIVATE_KEY] = {0x03, 0x77, 0xab, 0xe5};
        strBech32Prefix = "tarnv";
        strStealthPrefix = "tarnvmweb";

        fConsistencyChecksDefault = false;
        fStandardPolicyRequired = true;
        fTestChain = false;
        fMockableChain = false;

        mapCheckpoints = {{0, uint256S(MAIN_GENESIS_HASH)}};
        txStats = ChainTxStats{1723255580, 0, 0};
    }
};

// Also the full parameter set of "signet".
class TestNetworkParams : public CChainParams {
public:
    TestNetworkParams() {
        strNetworkName = ChainBaseParams::TESTNET;
        consensus.fSignetBlocks = false;
        consensus.vSignetChallenge.clear();

        consensus.nHalvingInterval = 840000;
        consensus.nP2SHHeight = 0;
        consensus.nBIP34Height = 76;
        consensus.hashBIP34Block =
            uint256S("8075c771ed8b495ffd943980a95f702ab34fce3c8c54e379548bda33cc8c0573");
        consensus.nBIP65Height = 76;
        consensus.nBIP66Height = 76;
        consensus.nCSVHeight = 6048;
        consensus.nSegwitHeight = 6048;
        consensus.nUnknownBitsWarningHeight = 8064;
        consensus.nActivationThreshold = 1512;
        consensus.nConfirmationWindow = 2016;
        consensus.targetLimit =
            uint256S("00000fffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
        consensus.fAllowMinDifficulty = true;
        consensus.fNoRetargeting = false;
        consensus.nBlockSpacing = 150;
        consensus.nRetargetTimespan = 302400;
        consensus.nMinimumChainWork = uint256S("0x00");
        // The test network's own genesis block.
        consensus.hashAssumeValidDefault = uint256S(TEST_GENESIS_HASH);

        using D = Consensus::DeploymentParams;
        SetDeployment(consensus.deployments[Consensus::DEPLOYMENT_TESTDUMMY], 28, D::NEVER_ACTIVE,
                      D::NO_TIMEOUT, 0, 0);
        SetDeployment(consensus.deployments[Consensus::DEPLOYMENT_TAPROOT], 2, 0, 0, 2225664,
                      2435328);
        SetDeployment(consensus.deployments[Consensus::DEPLOYMENT_MWEB], 4, 0, 0, 2209536, 2419200);

        messageStart = {0xfb, 0xd1, 0xc5, 0xf5};
        nDefaultP2PPort = 19335;
        nPruneStartHeight = 1000;
        nAssumedChainSizeGB = 4;
        nAssumedStateSizeGB = 1;

        genesis = BuildGenesisBlock(1723256771, 1015122, 0x1e0ffff0, GENESIS_REWARD);
        consensus.hashGenesisBlock = genesis.GetHash();
        assert(consensus.hashGenesisBlock == uint256S(TEST_GENESIS_HASH));
        assert(genesis.hashMerkleRoot == uint256S(GENESIS_MERKLE_ROOT));

        vDnsSeeds = {DNS_SEED_HOST};
        vFixedSeedBytes = FixedSeedEntries();

        base58Prefixes[KEY_HASH_ADDRESS] = {97};
        base58Prefixes[SCRIPT_HASH_ADDRESS_ALT] = {196};
        base58Prefixes[SCRIPT_HASH_ADDRESS] = {58};
        base58Prefixes[PRIVATE_KEY] = {239};
        base58Prefixes[EXTENDED_PUBLIC_KEY] = {0x02, 0x37, 0x88, 0xce};
        base58Prefixes[EXTENDED_PRIVATE_KEY] = {0x02, 0x37, 0x82, 0x97};
        strBech32Prefix = "ttarnv";
        strStealthPrefix = "tmweb";

        fConsistencyChecksDefault = false;
        fStandardPolicyRequired = false;
        fTestChain = true;
        fMockableChain = false;

        mapCheckpoints = {{0, uint256S(TEST_GENESIS_HASH)}};
        txStats = ChainTxStats{1723256771, 0, 0};
    }
};

class RegTestNetworkParams : public CChainParams {
public:
    explicit RegTestNetworkParams(const ArgsManager& args) {
        strNetworkName = ChainBaseParams::REGTEST;
        consensus.fSignetBlocks = false;
        consensus.vSignetChallenge.clear();

        consensus.nHalvingInterval = 150;
        consensus.nP2SHHeight = 0;
        consensus.nBIP34Height = 500;
        consensus.hashBIP34Block = uint256();
        consensus.nBIP65Height = 1351;
        consensus.nBIP66Height = 1251;
        consensus.nCSVHeight = 432;
        consensus.nSegwitHeight = 0;
        consensus.nUnknownBitsWarningHeight = 0;
        consensus.nActivationThreshold = 108;
        consensus.nConfirmationWindow = 144;
        consensus.targetLimit =
            uint256S("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
        consensus.fAllowMinDifficulty = true;
        consensus.fNoRetargeting = true;
        consensus.nBlockSpacing = 150;
        consensus.nRetargetTimespan = 302400;
        consensus.nMinimumChainWork = uint256S("0x00");
        consensus.hashAssumeValidDefault = uint256S("0x00");

        using D = Consensus::DeploymentParams;
        SetDeployment(consensus.deployments[Consensus::DEPLOYMENT_TESTDUMMY], 28, 0, D::NO_TIMEOUT,
                      0, 0);
        SetDeployment(consensus.deployments[Consensus::DEPLOYMENT_TAPROOT], 2, D::ALWAYS_ACTIVE,
                      D::NO_TIMEOUT, 0, 0);
        SetDeployment(consensus.deployments[Consensus::DEPLOYMENT_MWEB], 4, 1601450001,
                      D::NO_TIMEOUT, 0, 0);

        messageStart = {0xfc, 0xba, 0xb6, 0xd3};
        nDefaultP2PPort = 19444;
        nPruneStartHeight = 1000;
        nAssumedChainSizeGB = 0;
        nAssumedStateSizeGB = 0;

        // Before the genesis block, so that nothing built from the consensus
        // values sees the defaults.
        ApplyRegtestActivationOptions(args);

        genesis = BuildGenesisBlock(1723258945, 1, 0x207fffff, GENESIS_REWARD);
        consensus.hashGenesisBlock = genesis.GetHash();
        assert(consensus.hashGenesisBlock == uint256S(REGTEST_GENESIS_HASH));
        assert(genesis.hashMerkleRoot == uint256S(GENESIS_MERKLE_ROOT));

        vDnsSeeds.clear();
        vFixedSeedBytes.clear();

        base58Prefixes[KEY_HASH_ADDRESS] = {98};
        base58Prefixes[SCRIPT_HASH_ADDRESS_ALT] = {196};
        base58Prefixes[SCRIPT_HASH_ADDRESS] = {58};
        base58Prefixes[PRIVATE_KEY] = {239};
        base58Prefixes[EXTENDED_PUBLIC_KEY] = {0x02, 0x37, 0x82, 0xcd};
        base58Prefixes[EXTENDED_PRIVATE_KEY] = {0x02, 0x37, 0x81, 0x92};
        strBech32Prefix = "rtarnv";
        strStealthPrefix = "tmweb";

        fConsistencyChecksDefault = true;
        fStandardPolicyRequired = true;
        fTestChain = true;
        fMockableChain = true;

        mapCheckpoints = {{0, uint256S(REGTEST_GENESIS_HASH)}};
        txStats = ChainTxStats{0, 0, 0};
    }

private:
    void ApplyRegtestActivationOptions(const ArgsManager& args);
};

void RegTestNetworkParams::ApplyRegtestActivationOptions(const ArgsManager& args) {
    if (args.IsOptionSet("-segwitheight")) {
        int64_t height = args.GetIntegerArg("-segwitheight", consensus.nSegwitHeight);
        if (height < -1 || height >= Consensus::Params::SEGWIT_NEVER) {
            throw std::runtime_error(StringFormat(
                "Activation height %ld for segwit is out of valid range. Use -1 to disable "
                "segwit.",
                height));
        }
        if (height == -1) {
            LogPrintfFormatted("Segwit disabled for testing\n");
            height = Consensus::Params::SEGWIT_NEVER;
        }
        consensus.nSegwitHeight = static_cast<int32_t>(height);
    }

    if (!args.IsOptionSet("-vbparams")) return;
    static constexpr const char* DEPLOYMENT_NAMES[Consensus::MAX_VERSION_BITS_DEPLOYMENTS] = {
        "testdummy", "taproot", "mweb"};
    for (const std::string& value : args.GetStringList("-vbparams")) {
        // Every ':' splits, so empty fields count.
        std::vector<std::string> fields;
        size_t begin = 0;
        for (size_t colon; (colon = value.find(':', begin)) != std::string::npos;
             begin = colon + 1) {
            fields.push_back(value.substr(begin, colon - begin));
        }
        fields.push_back(value.substr(begin));

        if (fields.size() < 3 || fields.size() > 5) {
            throw std::runtime_error(
                "Version bits parameters malformed, expecting "
                "deployment:start:end[:heightstart:heightend]");
        }
        int64_t start_time = 0, timeout = 0, start_height = 0, timeout_height = 0;
        if (!ParseInt64Strict(fields[1], &start_time)) {
            throw std::runtime_error(StringFormat("Invalid nStartTime (%s)", fields[1]));
        }
        if (!ParseInt64Strict(fields[2], &timeout)) {
            throw std::runtime_error(StringFormat("Invalid nTimeout (%s)", fields[2]));
        }
        if (fields.size() >= 4 && !ParseInt64Strict(fields[3], &start_height)) {
            throw std::runtime_error(StringFormat("Invalid nStartHeight (%s)", fields[3]));
        }
        if (fields.size() == 5 && !ParseInt64Strict(fields[4], &timeout_height)) {
            throw std::runtime_error(StringFormat("Invalid nTimeoutHeight (%s)", fields[4]));
        }

        int pos = 0;
        while (pos < Consensus::MAX_VERSION_BITS_DEPLOYMENTS &&
               fields[0] != DEPLOYMENT_NAMES[pos]) {
            ++pos;
        }
        if (pos == Consensus::MAX_VERSION_BITS_DEPLOYMENTS) {
            throw std::runtime_error(StringFormat("Invalid deployment (%s)", fields[0]));
        }
        Consensus::DeploymentParams& d = consensus.deployments[pos];
        d.nStartTime = start_time;
        d.nTimeout = timeout;
        d.nStartHeight = start_height;
        d.nTimeoutHeight = timeout_height;
        LogPrintfFormatted(
            "Setting version bits activation parameters for %s to start=%ld, timeout=%ld, "
            "start_height=%d, timeout_height=%d\n",
            fields[0], start_time, timeout, start_height, timeout_height);
    }
}

std::unique_ptr<const CChainParams> CreateChainParams(const ArgsManager& args,
                                                      const std::string& network) {
    if (network == ChainBaseParams::MAIN) return std::make_unique<const MainNetworkParams>();
    if (network == ChainBaseParams::TESTNET || network == ChainBaseParams::SIGNET) {
        return std::make_unique<const TestNetworkParams>();
    }
    if (network == ChainBaseParams::REGTEST) {
        return std::make_unique<const RegTestNetworkParams>(args);
    }
    throw std::runtime_error(StringFormat("%s: Unknown chain %s.", "CreateChainParams", network));
}

void SelectNetwork(const std::string& network) {
    // The base network first: it selects the configuration section whose
    // values the regression-test options are read from.
    SelectBaseNetwork(network);
    std::unique_ptr<const CChainParams> params = CreateChainParams(gArgs, network);
    globalChainParams = std::move(params);
}

const CChainParams& ActiveChainParams() {
    assert(globalChainParams);
    return *globalChainParams;
}

// The four network names, the options that choose a network, and the small
// base parameter set of the selected network (RPC port, onion-service target
// port, data subdirectory), which is selected before the full parameters.
//
// Thread safety: the network is selected during start-up, before other
// threads run; afterwards ActiveBaseChainParams() may be read from any
// thread without a lock. Selection itself is not thread-safe.
//
// Errors: an unknown network name throws std::runtime_error and changes
// nothing. ActiveBaseChainParams() before a selection is a programming error
// (assertion).

#ifndef TARNVALE_CHAINPARAMSBASE_H
#define TARNVALE_CHAINPARAMSBASE_H

#include <cstdint>
#include <memory>
#include <string>

class ArgsManager;

class ChainBaseParams {
public:
    // The network names; compared exactly (case-sensitive). Inline, so that
    // every unit including this header sees them built before its own
    // static objects.
    static inline const std::string MAIN{"main"};
    static inline const std::string TESTNET{"test"};
    static inline const std::string SIGNET{"signet"};
    static inline const std::string REGTEST{"regtest"};

    ChainBaseParams(uint16_t rpc_port, uint16_t onion_service_target_port,
                    const std::string& data_subdirectory)
        : m_rpc_port(rpc_port),
          m_onion_service_target_port(onion_service_target_port),
          m_data_subdirectory(data_subdirectory) {}

    uint16_t RpcPort() const { return m_rpc_port; }
    uint16_t OnionServiceTargetPort() const { return m_onion_service_target_port; }
    // Empty for the main network, whose files live in the data directory.
    const std::string& DataSubdirectory() const { return m_data_subdirectory; }

private:
    uint16_t m_rpc_port;
    uint16_t m_onion_service_target_port;
    std::string m_data_subdirectory;
};

// Registers "-chain", "-regtest", "-segwitheight", "-testnet", "-vbparams",
// "-signet", "-signetchallenge" and "-signetseednode".
void RegisterChainSelectionOptions(ArgsManager& args);

// Registers "-conf" and "-datadir", by which every program that reads the
// node's files (the node, the GUI, the command-line client) finds them.
void RegisterDataDirectoryOptions(ArgsManager& args);

// The base parameters of `network`, owned by the caller.
// Throws: std::runtime_error "CreateBaseChainParams: Unknown chain <name>."
// for a name that is not one of the four.
std::unique_ptr<ChainBaseParams> CreateBaseChainParams(const std::string& network);

// Installs the base parameters of `network` (replacing any earlier set) and
// makes gArgs apply that network's configuration section.
// Throws: as CreateBaseChainParams, before anything is changed.
void SelectBaseNetwork(const std::string& network);

// The selected set; a network must have been selected.
const ChainBaseParams& ActiveBaseChainParams();

#endif  // TARNVALE_CHAINPARAMSBASE_H

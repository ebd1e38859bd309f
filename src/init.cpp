/*
 * Takes a node from its command line to a running network participant and back to a stopped
 * process. Early calls register and read the options, set up logging and signals, and probe the
 * data directory lock; ValidateStartupParameters then turns options into the globals that later
 * steps rely on. AppInitMain builds servers, the components held in NodeContext, chain state,
 * indexes, wallets, the import thread and finally peer connections. Failures are reported where
 * they occur and travel up as false. Shutdown undoes a complete or a partial start, so it tests
 * what exists and frees users before the things they use.
 */
#include <addrman.h>
#include <arpa/inet.h>
#include <banman.h>
#include <block_import.h>
#include <block_verify.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <checkqueue.h>
#include <client_version.h>
#include <crypto/sha256.h>
#include <httprpc.h>
#include <httpserver.h>
#include <index/blockfilterindex.h>
#include <index/txindex.h>
#include <init.h>
#include <interfaces/chain.h>
#include <interfaces/node.h>
#include <key.h>
#include <logging.h>
#include <mapport.h>
#include <mempool_persist.h>
#include <miner.h>
#include <mw/common/Logger.h>
#include <mw/crypto/Hasher.h>
#include <net.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <netbase.h>
#include <node/node_context.h>
#include <node/transaction.h>
#include <node/ui_interface.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <policy/policy.h>
#include <protocol.h>
#include <pubkey.h>
#include <random.h>
#include <rest.h>
#include <rpc/blockchain.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <scheduler.h>
#include <script/sigcache.h>
#include <shutdown_request.h>
#include <signal.h>
#include <timedata.h>
#include <tinyformat.h>
#include <torcontrol.h>
#include <txdb.h>
#include <txorphanage.h>
#include <unistd.h>
#include <util/datadir.h>
#include <util/error.h>
#include <util/files.h>
#include <util/moneystr.h>
#include <util/notify_worker.h>
#include <util/sanity.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>
#include <walletinitinterface.h>
#include <zmq/zmqabstractnotifier.h>
#include <zmq/zmqnotificationinterface.h>
#include <zmq/zmqpublishnotifier.h>
#include <zmq/zmqrpc.h>

#include <algorithm>
#include <boost/signals2/connection.hpp>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Filled afresh by ValidateStartupParameters. AppInitMain later uses its size to split the
// database cache and its members to start one filter index per type, so it must not change between
// those two steps.
std::set<BlockFilterType> EnabledFilterTypes;
// Seconds from -peertimeout. FillConnectionOptions hands it to the connection manager as the
// handshake timeout, so it must be set before the network starts.
int64_t PeerConnectTimeout = 0;
int AvailableFileHandles = 0;
// Starts as the requested -maxconnections and ends, after ValidateStartupParameters, as what the
// file handles and bound addresses leave room for. It is never negative then, which the slot
// arithmetic in FillConnectionOptions depends on.
int MaxConnections = 0;
// The service bits announced to peers. Start-up adds and removes bits in several places, and
// FillConnectionOptions copies the result into the connection options, so a change made after that
// copy does not reach those options.
uint64_t NodeLocalServices = SERVICE_NETWORK | SERVICE_NETWORK_LIMITED;

namespace {

// Defaults of the RPC options that no unit of theirs holds yet.
constexpr int DEFAULT_RPC_SERIALIZE_VERSION = 2;

// Only the locked directory is released at shutdown.
fs::path g_locked_data_dir;
// Set as soon as the PID file has been opened for writing, and read by Shutdown. A start that
// failed before that point must not delete a PID file it did not create.
bool g_pid_file_created = false;

// One reference on the elliptic-curve verification context, from
// SanityChecks to Shutdown.
class EccVerifyReference {
public:
    // Acquire and Release are paired through the object's lifetime, so destroying or replacing the
    // handle gives back exactly the one reference it took.
    EccVerifyReference() { VerifyContextRef::Acquire(); }
    ~EccVerifyReference() { VerifyContextRef::Release(); }
    // A copy would release a reference it never acquired and drop the count too early, so copying
    // is ruled out and the object is held through a unique_ptr.
    EccVerifyReference(const EccVerifyReference&) = delete;
    EccVerifyReference& operator=(const EccVerifyReference&) = delete;
};
// Replaced by SanityChecks and emptied by Shutdown. On a second SanityChecks run the new object is
// built before the assignment destroys the old one, so the reference count does not touch zero in
// between.
std::unique_ptr<EccVerifyReference> EccVerifyHandle;

// The signal that asked for the shutdown, for the log.
volatile sig_atomic_t g_shutdown_signal = 0;

// Puts the same text in both halves of the pair, for messages that are not run through
// translation. Code that reads either the original or the translated half then sees identical
// words.
bilingual_str Untranslated(const std::string& text) { return bilingual_str{text, text}; }

}  // namespace

// ---------------------------------------------------------------------------
// Options

void RegisterNodeOptions(NodeContext& node, ArgsManager& args) {
    // A node context takes its options once per run. Shutdown sets node.args back to null as its
    // last act, which is what lets the same context be registered again in one process.
    assert(!node.args);
    // From here on the context points at the caller's registry and does not own it. The registry
    // must stay alive until Shutdown has finished, because Shutdown still reads -persistmempool
    // and -pid from it.
    node.args = &args;

    args.RegisterHelpOptions();
    args.RegisterOption("-help-debug", "Print help message with debugging options and exit",
                        OPTION_ANY, CAT_DEBUG);

    // The four networks' parameters, for the defaults the help quotes.
    const auto main_base = CreateBaseChainParams(ChainBaseParams::MAIN);
    // The base parameters supply the RPC and onion service ports quoted in the help below; the
    // full parameters supply the listening ports, consensus defaults, checkpoints and
    // consistency-check defaults.
    const auto test_base = CreateBaseChainParams(ChainBaseParams::TESTNET);
    const auto signet_base = CreateBaseChainParams(ChainBaseParams::SIGNET);
    const auto regtest_base = CreateBaseChainParams(ChainBaseParams::REGTEST);
    const auto main_params = CreateChainParams(args, ChainBaseParams::MAIN);
    const auto test_params = CreateChainParams(args, ChainBaseParams::TESTNET);
    const auto signet_params = CreateChainParams(args, ChainBaseParams::SIGNET);
    const auto regtest_params = CreateChainParams(args, ChainBaseParams::REGTEST);

    // The GUI's own options are accepted everywhere; the GUI registers them
    // again, with their help, among the "UI Options:".
    std::vector<std::string> hidden = {
        "-dbcrashratio", "-forcecompactdb",   "-choosedatadir", "-lang=<lang>",
        "-min",          "-resetguisettings", "-splash",        "-uiplatform"};

    args.RegisterOption("-version", "Print version and exit", OPTION_ANY, CAT_GENERAL);
    args.RegisterOption("-alertnotify=<cmd>",
                        "Execute command when a relevant alert is received or we see a really "
                        "long fork (%s in cmd is replaced by message)",
                        OPTION_ANY, CAT_GENERAL);
    args.RegisterOption(
        "-assumevalid=<hex>",
        StringFormat("If this block is in the chain assume that it and its ancestors are valid "
                     "and potentially skip their script verification (0 to verify all, default: "
                     "%s, testnet: %s, signet: %s)",
                     main_params->GetConsensus().hashAssumeValidDefault.ToHex(),
                     test_params->GetConsensus().hashAssumeValidDefault.ToHex(),
                     signet_params->GetConsensus().hashAssumeValidDefault.ToHex()),
        OPTION_ANY, CAT_GENERAL);
    // ValidateStartupParameters refuses to go on when the resulting blocks directory does not
    // exist; it is not created there.
    args.RegisterOption(
        "-blocksdir=<dir>",
        "Specify directory to hold blocks subdirectory for *.dat files (default: <datadir>)",
        OPTION_ANY, CAT_GENERAL);
    args.RegisterOption("-blocknotify=<cmd>",
                        "Execute command when the best block changes (%s in cmd is replaced by "
                        "block hash)",
                        OPTION_ANY, CAT_GENERAL);
    args.RegisterOption("-blockreconstructionextratxn=<n>",
                        StringFormat("Extra transactions to keep in memory for compact block "
                                     "reconstructions (default: %u)",
                                     DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN),
                        OPTION_ANY, CAT_GENERAL);
    args.RegisterOption(
        "-blocksonly",
        StringFormat("Whether to reject transactions from network peers. Automatic broadcast and "
                     "rebroadcast of any transactions from inbound peers is disabled, unless the "
                     "peer has the 'forcerelay' permission. RPC transactions are not affected. "
                     "(default: %u)",
                     DEFAULT_BLOCKSONLY),
        OPTION_ANY, CAT_GENERAL);
    RegisterDataDirectoryOptions(args);
    args.RegisterOption("-dbbatchsize",
                        StringFormat("Maximum database write batch size in bytes (default: %u)",
                                     DEFAULT_DB_BATCH_SIZE),
                        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_GENERAL);
    // An option whose number is later multiplied, shifted or narrowed has a row in
    // CHECKED_INTEGER_OPTIONS giving the values for which that stays exact. When such an option is
    // added here, add its row there too, since the later arithmetic does no checking of its own.
    args.RegisterOption(
        "-dbcache=<n>",
        StringFormat("Maximum database cache size <n> MiB (%d to %d, default: %d). In addition, "
                     "unused mempool memory is shared for this cache (see -maxmempool).",
                     MIN_DB_CACHE_MIB, MAX_DB_CACHE_MIB, DEFAULT_DB_CACHE_MIB),
        OPTION_ANY, CAT_GENERAL);
    args.RegisterOption(
        "-debuglogfile=<file>",
        StringFormat("Specify location of debug log file. Relative paths will be prefixed by a "
                     "net-specific datadir location. (-nodebuglogfile to disable; default: %s)",
                     DEFAULT_DEBUGLOGFILE),
        OPTION_ANY, CAT_GENERAL);
    args.RegisterOption("-feefilter",
                        StringFormat("Tell other nodes to filter invs to us by our mempool min "
                                     "fee (default: %u)",
                                     DEFAULT_FEEFILTER),
                        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_GENERAL);
    args.RegisterOption("-includeconf=<file>",
                        "Specify additional configuration file, relative to the -datadir path "
                        "(only useable from configuration file, not command line)",
                        OPTION_ANY, CAT_GENERAL);
    args.RegisterOption("-loadblock=<file>", "Imports blocks from external file on startup",
                        OPTION_ANY, CAT_GENERAL);
    // The unit is 1000000 bytes, not a MiB. The value also has a lower bound that depends on
    // -limitdescendantsize, checked in ValidateStartupParameters.
    args.RegisterOption(
        "-maxmempool=<n>",
        StringFormat("Keep the transaction memory pool below <n> megabytes (default: %u)",
                     DEFAULT_MAX_MEMPOOL_SIZE),
        OPTION_ANY, CAT_GENERAL);
    args.RegisterOption("-maxorphantx=<n>",
                        StringFormat("Keep at most <n> unconnectable transactions in memory "
                                     "(default: %u)",
                                     DEFAULT_MAX_ORPHAN_TRANSACTIONS),
                        OPTION_ANY, CAT_GENERAL);
    args.RegisterOption("-mempoolexpiry=<n>",
                        StringFormat("Do not keep transactions in the mempool longer than <n> "
                                     "hours (default: %u)",
                                     DEFAULT_MEMPOOL_EXPIRY),
                        OPTION_ANY, CAT_GENERAL);
    // The one option without any flag: only its value form is accepted.
    args.RegisterOption("-mempoolreplacement",
                        StringFormat("Enable transaction replacement in the memory pool "
                                     "(default: %u)",
                                     DEFAULT_ENABLE_REPLACEMENT),
                        0, CAT_RELAY);
    args.RegisterOption(
        "-minimumchainwork=<hex>",
        StringFormat(
            "Minimum work assumed to exist on a valid chain in hex (default: %s, testnet: %s, "
            "signet: %s)",
            main_params->GetConsensus().nMinimumChainWork.ToHex(),
            test_params->GetConsensus().nMinimumChainWork.ToHex(),
            signet_params->GetConsensus().nMinimumChainWork.ToHex()),
        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_GENERAL);
    // The number includes the thread that hands out the work: ScriptCheckThreadCount turns 4 into
    // 3 extra threads, and 1 into none.
    args.RegisterOption(
        "-par=<n>",
        StringFormat("Set the number of script verification threads (%u to %d, 0 = auto, <0 = "
                     "leave that many cores free, default: %d)",
                     -CountProcessorCores(), MAX_SCRIPTCHECK_THREADS, DEFAULT_SCRIPTCHECK_THREADS),
        OPTION_ANY, CAT_GENERAL);
    args.RegisterOption("-persistmempool",
                        StringFormat("Whether to save the mempool on shutdown and load on "
                                     "restart (default: %u)",
                                     DEFAULT_PERSIST_MEMPOOL),
                        OPTION_ANY, CAT_GENERAL);
    args.RegisterOption("-pid=<file>",
                        StringFormat("Specify pid file. Relative paths will be prefixed by a "
                                     "net-specific datadir location. (default: %s)",
                                     DEFAULT_PID_FILENAME),
                        OPTION_ANY, CAT_GENERAL);
    // The smallest automatic target is kept in bytes and divided down to MiB for this text. The
    // value 1 is a special case for manual pruning and is exempt from that minimum.
    args.RegisterOption(
        "-prune=<n>",
        StringFormat(
            "Reduce storage requirements by enabling pruning (deleting) of old blocks. This "
            "allows the pruneblockchain RPC to be called to delete specific blocks, and enables "
            "automatic pruning of old blocks if a target size in MiB is provided. This mode is "
            "incompatible with -txindex and -rescan. Warning: Reverting this setting requires "
            "re-downloading the entire blockchain. (default: 0 = disable pruning blocks, 1 = "
            "allow manual pruning via RPC, >=%u = automatically prune block files to stay under "
            "the specified target size in MiB)",
            MIN_DISK_SPACE_FOR_BLOCK_FILES / 1024 / 1024),
        OPTION_ANY, CAT_GENERAL);
    args.RegisterOption("-reindex",
                        "Rebuild chain state and block index from the blk*.dat files on disk",
                        OPTION_ANY, CAT_GENERAL);
    args.RegisterOption("-reindex-chainstate",
                        "Rebuild chain state from the currently indexed blocks. When in pruning "
                        "mode or if blocks on disk might be corrupted, use full -reindex "
                        "instead.",
                        OPTION_ANY, CAT_GENERAL);
    args.RegisterOption(
        "-settings=<file>",
        StringFormat("Specify path to dynamic settings data file. Can be disabled with "
                     "-nosettings. File is written at runtime and not meant to be edited by "
                     "users (use %s instead for custom settings). Relative paths will be "
                     "prefixed by datadir location. (default: %s)",
                     "tarnvale.conf", "settings.json"),
        OPTION_ANY, CAT_GENERAL);
    args.RegisterOption("-startupnotify=<cmd>", "Execute command on startup.", OPTION_ANY,
                        CAT_GENERAL);
    // Names put in this list are accepted on the command line but carry no help text. The list
    // grows while the function runs and is registered in one call at its end.
    hidden.emplace_back("-sysperms");
    args.RegisterOption("-txindex",
                        StringFormat("Maintain a full transaction index, used by the "
                                     "getrawtransaction rpc call (default: %u)",
                                     DEFAULT_TXINDEX),
                        OPTION_ANY, CAT_GENERAL);
    args.RegisterOption(
        "-blockfilterindex=<type>",
        StringFormat("Maintain an index of compact filters by block (default: %s, values: %s).",
                     DEFAULT_BLOCKFILTERINDEX, ListBlockFilterTypes()) +
            " If <type> is not supplied or if <type> = 1, indexes for all known types are "
            "enabled.",
        OPTION_ANY, CAT_GENERAL);

    // Options marked OPTION_NETWORK_ONLY are tied to one network. If the configuration file gives
    // one outside the section it needs, ValidateStartupParameters collects it with the others and
    // ends the start-up.
    args.RegisterOption(
        "-addnode=<ip>",
        "Add a node to connect to and attempt to keep the connection open (see the `addnode` "
        "RPC command help for more info). This option can be specified multiple times to add "
        "multiple nodes.",
        OPTION_ANY | OPTION_NETWORK_ONLY, CAT_CONNECTION);
    args.RegisterOption(
        "-asmap=<file>",
        StringFormat("Specify asn mapping used for bucketing of the peers (default: %s). Relative "
                     "paths will be prefixed by the net-specific datadir location.",
                     DEFAULT_ASMAP_FILENAME),
        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption(
        "-bantime=<n>",
        StringFormat("Default duration (in seconds) of manually configured bans (default: %u)",
                     BanMan::DEFAULT_MISBEHAVING_BANTIME),
        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption(
        "-bind=<addr>[:<port>][=onion]",
        StringFormat("Bind to given address and always listen on it (default: 0.0.0.0). Use "
                     "[host]:port notation for IPv6. Append =onion to tag any incoming "
                     "connections to that address and port as incoming Tor connections "
                     "(default: 127.0.0.1:%u=onion, testnet: 127.0.0.1:%u=onion, signet: "
                     "127.0.0.1:%u=onion, regtest: 127.0.0.1:%u=onion)",
                     main_base->OnionServiceTargetPort(), test_base->OnionServiceTargetPort(),
                     signet_base->OnionServiceTargetPort(), regtest_base->OnionServiceTargetPort()),
        OPTION_ANY | OPTION_NETWORK_ONLY, CAT_CONNECTION);
    args.RegisterOption(
        "-connect=<ip>",
        "Connect only to the specified node; -noconnect disables automatic connections (the "
        "rules for this peer are the same as for -addnode). This option can be specified "
        "multiple times to connect to multiple nodes.",
        OPTION_ANY | OPTION_NETWORK_ONLY, CAT_CONNECTION);
    args.RegisterOption("-discover",
                        "Discover own IP addresses (default: 1 when listening and no "
                        "-externalip or -proxy)",
                        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption("-dns",
                        StringFormat("Allow DNS lookups for -addnode, -seednode and -connect "
                                     "(default: %u)",
                                     DEFAULT_NAME_LOOKUP),
                        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption("-dnsseed",
                        "Query for peer addresses via DNS lookup, if low on addresses (default: "
                        "1 unless -connect used)",
                        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption("-externalip=<ip>", "Specify your own public address", OPTION_ANY,
                        CAT_CONNECTION);
    args.RegisterOption("-forcednsseed",
                        StringFormat("Always query for peer addresses via DNS lookup (default: %u)",
                                     DEFAULT_FORCEDNSSEED),
                        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption("-listen",
                        "Accept connections from outside (default: 1 if no -proxy or -connect)",
                        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption(
        "-listenonion",
        StringFormat("Automatically create Tor onion service (default: %d)", DEFAULT_LISTEN_ONION),
        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption("-maxconnections=<n>",
                        StringFormat("Maintain at most <n> connections to peers (default: %u)",
                                     DEFAULT_MAX_PEER_CONNECTIONS),
                        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption("-maxreceivebuffer=<n>",
                        StringFormat("Maximum per-connection receive buffer, <n>*1000 bytes "
                                     "(default: %u)",
                                     DEFAULT_MAX_RECEIVE_BUFFER),
                        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption(
        "-maxsendbuffer=<n>",
        StringFormat("Maximum per-connection send buffer, <n>*1000 bytes (default: %u)",
                     DEFAULT_MAX_SEND_BUFFER),
        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption(
        "-maxtimeadjustment",
        StringFormat("Maximum allowed median peer time offset adjustment. Local perspective of "
                     "time may be influenced by peers forward or backward by this amount. "
                     "(default: %u seconds)",
                     DEFAULT_MAX_TIME_ADJUSTMENT),
        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption(
        "-maxuploadtarget=<n>",
        StringFormat("Tries to keep outbound traffic under the given target (in MiB per 24h). "
                     "Limit does not apply to peers with 'download' permission. 0 = no limit "
                     "(default: %d)",
                     DEFAULT_MAX_UPLOAD_TARGET),
        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption("-onion=<ip:port>",
                        "Use separate SOCKS5 proxy to reach peers via Tor onion services, set "
                        "-noonion to disable (default: -proxy)",
                        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption(
        "-onlynet=<net>",
        "Make outgoing connections only through network <net> (ipv4, ipv6 or onion). Incoming "
        "connections are not affected by this option. This option can be specified multiple "
        "times to allow multiple networks.",
        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption("-peerbloomfilters",
                        StringFormat("Support filtering of blocks and transaction with bloom "
                                     "filters (default: %u)",
                                     DEFAULT_PEERBLOOMFILTERS),
                        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption(
        "-peerblockfilters",
        StringFormat("Serve compact block filters to peers per BIP 157 (default: %u)",
                     DEFAULT_PEERBLOCKFILTERS),
        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption(
        "-permitbaremultisig",
        StringFormat("Relay non-P2SH multisig (default: %u)", DEFAULT_PERMIT_BAREMULTISIG),
        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption(
        "-port=<port>",
        StringFormat("Listen for connections on <port>. Nodes not using the default ports "
                     "(default: %u, testnet: %u, signet: %u, regtest: %u) are unlikely to get "
                     "incoming connections.",
                     main_params->GetDefaultPort(), test_params->GetDefaultPort(),
                     signet_params->GetDefaultPort(), regtest_params->GetDefaultPort()),
        OPTION_ANY | OPTION_NETWORK_ONLY, CAT_CONNECTION);
    args.RegisterOption("-proxy=<ip:port>",
                        "Connect through SOCKS5 proxy, set -noproxy to disable (default: "
                        "disabled)",
                        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption("-proxyrandomize",
                        StringFormat("Randomize credentials for every proxy connection. This "
                                     "enables Tor stream isolation (default: %u)",
                                     DEFAULT_PROXYRANDOMIZE),
                        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption("-seednode=<ip>",
                        "Connect to a node to retrieve peer addresses, and disconnect. This "
                        "option can be specified multiple times to connect to multiple nodes.",
                        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption("-networkactive",
                        "Enable all P2P network activity (default: 1). Can be changed by the "
                        "setnetworkactive RPC command",
                        OPTION_BOOL, CAT_CONNECTION);
    args.RegisterOption("-timeout=<n>",
                        StringFormat("Specify connection timeout in milliseconds (minimum: 1, "
                                     "default: %d)",
                                     DEFAULT_CONNECT_TIMEOUT),
                        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption(
        "-peertimeout=<n>",
        StringFormat("Specify a p2p connection timeout delay in seconds. After connecting to a "
                     "peer, wait this amount of time before considering disconnection based on "
                     "inactivity (minimum: 1, default: %d)",
                     DEFAULT_PEER_CONNECT_TIMEOUT),
        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_CONNECTION);
    args.RegisterOption(
        "-torcontrol=<ip>:<port>",
        StringFormat("Tor control port to use if onion listening enabled (default: %s)",
                     DefaultTorControlAddress),
        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption("-torpassword=<pass>", "Tor control port password (default: empty)",
                        OPTION_ANY | OPTION_SENSITIVE, CAT_CONNECTION);
    args.RegisterOption(
        "-upnp", StringFormat("Use UPnP to map the listening port (default: %u)", DEFAULT_UPNP),
        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption(
        "-whitebind=<[permissions@]addr>",
        "Bind to the given address and add permission flags to the peers connecting to it. "
        "Use [host]:port notation for IPv6. Allowed permissions: " +
            JoinStrings(PermissionHelpList, ", ") +
            ". Specify multiple permissions separated by commas (default: "
            "download,noban,mempool,relay). Can be specified multiple times.",
        OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption(
        "-whitelist=<[permissions@]IP address or network>",
        "Add permission flags to the peers connecting from the given IP address (e.g. 1.2.3.4) "
        "or CIDR-notated network (e.g. 1.2.3.0/24). Uses the same permissions as -whitebind. "
        "Can be specified multiple times.",
        OPTION_ANY, CAT_CONNECTION);

    g_wallet_init_interface.RegisterWalletOptions(args);

    // Each topic yields two options, built by the loop below. For "hashblock" these are
    // "-zmqpubhashblock=<address>" and "-zmqpubhashblockhwm=<n>", so a new topic needs one row
    // here and no further registration code.
    const struct {
        const char* topic;
        const char* what;
        const char* mark;
    } zmq_topics[] = {
        {"hashblock", "hash block", "hash block outbound message"},
        {"hashtx", "hash transaction", "hash transaction outbound message"},
        {"rawblock", "raw block", "raw block outbound message"},
        {"rawtx", "raw transaction", "raw transaction outbound message"},
        {"sequence", "hash block and tx sequence", "hash sequence message"},
    };
    for (const auto& t : zmq_topics) {
        args.RegisterOption(StringFormat("-zmqpub%s=<address>", t.topic),
                            StringFormat("Enable publish %s in <address>", t.what), OPTION_ANY,
                            CAT_ZMQ);
        args.RegisterOption(StringFormat("-zmqpub%shwm=<n>", t.topic),
                            StringFormat("Set publish %s high water mark (default: %d)", t.mark,
                                         DEFAULT_ZMQ_SNDHWM),
                            OPTION_ANY, CAT_ZMQ);
    }

    args.RegisterOption("-checkblocks=<n>",
                        StringFormat("How many blocks to check at startup (default: %u, 0 = all)",
                                     DEFAULT_CHECKBLOCKS),
                        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_DEBUG);
    args.RegisterOption(
        "-checklevel=<n>",
        StringFormat("How thorough the block verification of -checkblocks is: %s (0-4, default: "
                     "%u)",
                     JoinStrings(CheckLevelDescriptions, ", "), DEFAULT_CHECKLEVEL),
        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_DEBUG);
    args.RegisterOption(
        "-checkblockindex",
        StringFormat("Do a consistency check for the block tree, chainstate, and other "
                     "validation data structures occasionally. (default: %u, regtest: %u)",
                     main_params->ConsistencyChecksDefault(),
                     regtest_params->ConsistencyChecksDefault()),
        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_DEBUG);
    args.RegisterOption("-checkmempool=<n>",
                        StringFormat("Run checks every <n> transactions (default: %u, regtest: "
                                     "%u)",
                                     main_params->ConsistencyChecksDefault(),
                                     regtest_params->ConsistencyChecksDefault()),
                        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_DEBUG);
    // The checkpoints are keyed by height in ascending order, so the last entry names the highest
    // one. A network without checkpoints is shown as block 0, which avoids dereferencing the end
    // of an empty container.
    args.RegisterOption(
        "-checkpoints",
        StringFormat("Enable rejection of any forks from the known historical chain until "
                     "block %s (default: %u)",
                     main_params->Checkpoints().empty()
                         ? std::string("0")
                         : std::to_string(main_params->Checkpoints().rbegin()->first),
                     DEFAULT_CHECKPOINTS_ENABLED),
        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_DEBUG);
    args.RegisterOption("-deprecatedrpc=<method>", "Allows deprecated RPC method(s) to be used",
                        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_DEBUG);
    args.RegisterOption("-dropmessagestest=<n>", "Randomly drop 1 of every <n> network messages",
                        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_DEBUG);
    args.RegisterOption("-stopafterblockimport",
                        StringFormat("Stop running after importing blocks from disk (default: %u)",
                                     DEFAULT_STOPAFTERBLOCKIMPORT),
                        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_DEBUG);
    args.RegisterOption("-stopatheight",
                        StringFormat("Stop running after reaching the given height in the main "
                                     "chain (default: %u)",
                                     DEFAULT_STOPATHEIGHT),
                        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_DEBUG);
    args.RegisterOption("-limitancestorcount=<n>",
                        StringFormat("Do not accept transactions if number of in-mempool "
                                     "ancestors is <n> or more (default: %u)",
                                     DEFAULT_ANCESTOR_LIMIT),
                        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_DEBUG);
    args.RegisterOption("-limitancestorsize=<n>",
                        StringFormat("Do not accept transactions whose size with all in-mempool "
                                     "ancestors exceeds <n> kilobytes (default: %u)",
                                     DEFAULT_ANCESTOR_SIZE_LIMIT),
                        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_DEBUG);
    args.RegisterOption("-limitdescendantcount=<n>",
                        StringFormat("Do not accept transactions if any ancestor would have <n> "
                                     "or more in-mempool descendants (default: %u)",
                                     DEFAULT_DESCENDANT_LIMIT),
                        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_DEBUG);
    args.RegisterOption(
        "-limitdescendantsize=<n>",
        StringFormat("Do not accept transactions if any ancestor would have more than <n> "
                     "kilobytes of in-mempool descendants (default: %u).",
                     DEFAULT_DESCENDANT_SIZE_LIMIT),
        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_DEBUG);
    args.RegisterOption("-addrmantest", "Allows to test address relay on localhost",
                        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_DEBUG);
    // The category names come from the logger itself, so the help cannot fall behind the
    // categories that -debug and -debugexclude accept.
    std::vector<std::string> category_names;
    for (const LogCategoryState& c : ListLogCategories(GetDebugLogger())) {
        category_names.push_back(c.name);
    }
    args.RegisterOption("-debug=<category>",
                        "Output debugging information (default: -nodebug, supplying <category> "
                        "is optional). If <category> is not supplied or if <category> = 1, "
                        "output all debugging information. <category> can be: " +
                            JoinStrings(category_names, ", ") + ".",
                        OPTION_ANY, CAT_DEBUG);
    args.RegisterOption("-debugexclude=<category>",
                        "Exclude debugging information for a category. Can be used in "
                        "conjunction with -debug=1 to output debug logs for all categories "
                        "except one or more specified categories.",
                        OPTION_ANY, CAT_DEBUG);
    args.RegisterOption(
        "-logips",
        StringFormat("Include IP addresses in debug output (default: %u)", DEFAULT_LOGIPS),
        OPTION_ANY, CAT_DEBUG);
    args.RegisterOption(
        "-logtimestamps",
        StringFormat("Prepend debug output with timestamp (default: %u)", DEFAULT_LOGTIMESTAMPS),
        OPTION_ANY, CAT_DEBUG);
    // Log lines carry no thread names: the option is accepted and ignored.
    hidden.emplace_back("-logthreadnames");
    args.RegisterOption("-logtimemicros",
                        StringFormat("Add microsecond precision to debug timestamps (default: %u)",
                                     DEFAULT_LOGTIMEMICROS),
                        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_DEBUG);
    args.RegisterOption(
        "-mocktime=<n>",
        std::string("Replace actual time with ") + EPOCH_TIME_PHRASE + " (default: 0)",
        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_DEBUG);
    args.RegisterOption("-maxsigcachesize=<n>",
                        StringFormat("Limit sum of signature cache and script execution cache "
                                     "sizes to <n> MiB (default: %u)",
                                     DEFAULT_MAX_SIG_CACHE_SIZE),
                        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_DEBUG);
    args.RegisterOption("-maxtipage=<n>",
                        StringFormat("Maximum tip age in seconds to consider node in initial "
                                     "block download (default: %u)",
                                     DEFAULT_MAX_TIP_AGE),
                        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_DEBUG);
    args.RegisterOption("-printpriority",
                        StringFormat("Log transaction fee per kB when mining blocks (default: %u)",
                                     DEFAULT_PRINTPRIORITY),
                        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_DEBUG);
    args.RegisterOption("-printtoconsole",
                        "Send trace/debug info to console (default: 1 when no -daemon. To "
                        "disable logging to file, set -nodebuglogfile)",
                        OPTION_ANY, CAT_DEBUG);
    args.RegisterOption("-shrinkdebugfile",
                        "Shrink debug.log file on client startup (default: 1 when no -debug)",
                        OPTION_ANY, CAT_DEBUG);
    args.RegisterOption("-uacomment=<cmt>", "Append comment to the user agent string", OPTION_ANY,
                        CAT_DEBUG);

    // Adds the options that pick the network. ReadConfigAndSelectNetwork depends on them through
    // SelectNetworkName, so they have to be registered before the command line is parsed.
    RegisterChainSelectionOptions(args);

    args.RegisterOption(
        "-acceptnonstdtxn",
        StringFormat("Relay and mine \"non-standard\" transactions (%sdefault: %u)",
                     "testnet/regtest only; ", !test_params->StandardPolicyRequired()),
        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_RELAY);
    args.RegisterOption(
        "-incrementalrelayfee=<amt>",
        StringFormat("Fee rate (in %s/kB) used to define cost of relay, used for mempool "
                     "limiting and BIP 125 replacement. (default: %s)",
                     CurrencyUnitText, FormatAmount(DEFAULT_INCREMENTAL_RELAY_FEE)),
        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_RELAY);
    args.RegisterOption(
        "-dustrelayfee=<amt>",
        StringFormat("Fee rate (in %s/kB) used to define dust, the value of an output such that "
                     "it will cost more than its value in fees at this fee rate to spend it. "
                     "(default: %s)",
                     CurrencyUnitText, FormatAmount(DEFAULT_DUST_RELAY_TX_FEE)),
        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_RELAY);
    args.RegisterOption("-bytespersigop",
                        StringFormat("Equivalent bytes per sigop in transactions for relay and "
                                     "mining (default: %u)",
                                     DEFAULT_BYTES_PER_SIGOP),
                        OPTION_ANY, CAT_RELAY);
    args.RegisterOption("-datacarrier",
                        StringFormat("Relay and mine data carrier transactions (default: %u)",
                                     DEFAULT_ACCEPT_DATACARRIER),
                        OPTION_ANY, CAT_RELAY);
    args.RegisterOption("-datacarriersize",
                        StringFormat("Maximum size of data in data carrier transactions we relay "
                                     "and mine (default: %u)",
                                     MAX_OP_RETURN_RELAY),
                        OPTION_ANY, CAT_RELAY);
    args.RegisterOption(
        "-minrelaytxfee=<amt>",
        StringFormat("Fees (in %s/kB) smaller than this are considered zero fee for relaying, "
                     "mining and transaction creation (default: %s)",
                     CurrencyUnitText, FormatAmount(DEFAULT_MIN_RELAY_TX_FEE)),
        OPTION_ANY, CAT_RELAY);
    args.RegisterOption(
        "-whitelistforcerelay",
        StringFormat("Add 'forcerelay' permission to whitelisted inbound peers with default "
                     "permissions. This will relay transactions even if the transactions were "
                     "already in the mempool. (default: %d)",
                     DEFAULT_WHITELISTFORCERELAY),
        OPTION_ANY, CAT_RELAY);
    args.RegisterOption(
        "-whitelistrelay",
        StringFormat("Add 'relay' permission to whitelisted inbound peers with default "
                     "permissions. This will accept relayed transactions even when not relaying "
                     "transactions (default: %d)",
                     DEFAULT_WHITELISTRELAY),
        OPTION_ANY, CAT_RELAY);

    args.RegisterOption(
        "-blockmaxweight=<n>",
        StringFormat("Set maximum BIP141 block weight (default: %d)", DEFAULT_BLOCK_MAX_WEIGHT),
        OPTION_ANY, CAT_BLOCK_CREATION);
    args.RegisterOption(
        "-blockmintxfee=<amt>",
        StringFormat("Set lowest fee rate (in %s/kB) for transactions to be included in block "
                     "creation. (default: %s)",
                     CurrencyUnitText, FormatAmount(DEFAULT_BLOCK_MIN_TX_FEE)),
        OPTION_ANY, CAT_BLOCK_CREATION);
    args.RegisterOption("-blockversion=<n>", "Override block version to test forking scenarios",
                        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_BLOCK_CREATION);

    args.RegisterOption(
        "-rest", StringFormat("Accept public REST requests (default: %u)", DEFAULT_REST_ENABLE),
        OPTION_ANY, CAT_RPC);
    args.RegisterOption(
        "-rpcallowip=<ip>",
        "Allow JSON-RPC connections from specified source. Valid for <ip> are a single IP (e.g. "
        "1.2.3.4), a network/netmask (e.g. 1.2.3.4/255.255.255.0) or a network/CIDR (e.g. "
        "1.2.3.4/24). This option can be specified multiple times",
        OPTION_ANY, CAT_RPC);
    args.RegisterOption(
        "-rpcauth=<userpw>",
        "Username and HMAC-SHA-256 hashed password for JSON-RPC connections. The field <userpw> "
        "comes in the format: <USERNAME>:<SALT>$<HASH>. A canonical python script is included "
        "in share/rpcauth. The client then connects normally using the "
        "rpcuser=<USERNAME>/rpcpassword=<PASSWORD> pair of arguments. This option can be "
        "specified multiple times",
        OPTION_ANY | OPTION_SENSITIVE, CAT_RPC);
    args.RegisterOption(
        "-rpcbind=<addr>[:port]",
        "Bind to given address to listen for JSON-RPC connections. Do not expose the RPC server "
        "to untrusted networks such as the public internet! This option is ignored unless "
        "-rpcallowip is also passed. Port is optional and overrides -rpcport. Use [host]:port "
        "notation for IPv6. This option can be specified multiple times (default: 127.0.0.1 and "
        "::1 i.e., localhost)",
        OPTION_ANY | OPTION_NETWORK_ONLY | OPTION_SENSITIVE, CAT_RPC);
    RegisterRpcCredentialOptions(args);
    args.RegisterOption(
        "-rpcport=<port>",
        StringFormat("Listen for JSON-RPC connections on <port> (default: %u, testnet: %u, "
                     "signet: %u, regtest: %u)",
                     main_base->RpcPort(), test_base->RpcPort(), signet_base->RpcPort(),
                     regtest_base->RpcPort()),
        OPTION_ANY | OPTION_NETWORK_ONLY, CAT_RPC);
    args.RegisterOption(
        "-rpcserialversion",
        StringFormat("Sets the serialization of raw transaction or block hex returned in "
                     "non-verbose mode, non-segwit(0) or segwit(1) (default: %d)",
                     DEFAULT_RPC_SERIALIZE_VERSION),
        OPTION_ANY, CAT_RPC);
    args.RegisterOption(
        "-rpcservertimeout=<n>",
        StringFormat("Timeout during HTTP requests (default: %d)", DEFAULT_HTTP_SERVER_TIMEOUT),
        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_RPC);
    args.RegisterOption("-rpcthreads=<n>",
                        StringFormat("Set the number of threads to service RPC calls (default: "
                                     "%d)",
                                     DEFAULT_HTTP_THREADS),
                        OPTION_ANY, CAT_RPC);
    args.RegisterOption(
        "-rpcwhitelist=<whitelist>",
        "Set a whitelist to filter incoming RPC calls for a specific user. The field <whitelist> "
        "comes in the format: <USERNAME>:<rpc 1>,<rpc 2>,...,<rpc n>. If multiple whitelists "
        "are set for a given user, they are set-intersected. See -rpcwhitelistdefault "
        "documentation for information on default whitelist behavior.",
        OPTION_ANY, CAT_RPC);
    args.RegisterOption(
        "-rpcwhitelistdefault",
        "Sets default behavior for rpc whitelisting. Unless rpcwhitelistdefault is set to 0, if "
        "any -rpcwhitelist is set, the rpc server acts as if all rpc users are subject to "
        "empty-unless-otherwise-specified whitelists. If rpcwhitelistdefault is set to 1 and no "
        "-rpcwhitelist is set, rpc server acts as if all rpc users are subject to empty "
        "whitelists.",
        OPTION_BOOL, CAT_RPC);
    args.RegisterOption(
        "-rpcworkqueue=<n>",
        StringFormat("Set the depth of the work queue to service RPC calls (default: %d)",
                     DEFAULT_HTTP_WORKQUEUE),
        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_RPC);
    args.RegisterOption("-server", "Accept command line and JSON-RPC commands", OPTION_ANY,
                        CAT_RPC);
    // Accepted without help text, yet not without effect: InitLogging reads it and turns console
    // output off by default when it is set.
    hidden.emplace_back("-daemon");

    // Must stay after the last hidden.emplace_back above, or names added later would be treated as
    // unknown options.
    args.RegisterHiddenOptions(hidden);
}

// Shown when a read from the coins database fails. DatabaseReadErrorCallback forwards to it, and
// LoadChainstateOnce passes that callback to the coins database it opens.
void ShowCoinsReadError() {
    g_node_ui_signals.EmitMessageBox(_("Error reading from database, shutting down."), "",
                                     StyleError);
}

// Comes after RegisterNodeOptions, as only registered names can be recognised, and before the
// configuration file is read. A failure is reported to the user here, so the caller only has to
// stop.
bool ParseArguments(ArgsManager& args, int argc, const char* const argv[]) {
    std::string error;
    if (!args.ParseCommandLine(argc, argv, error)) {
        return NodeUiSignals::EmitInitError(
            TranslateAndFormat("Error parsing command line arguments: %s.", error));
    }
    return true;
}

// Lets the caller answer -help or -version and leave before any part of the node is started.
// HelpOrVersionText builds the text for it.
bool HelpOrVersionRequested(const ArgsManager& args) {
    return args.IsHelpRequested() || args.IsOptionSet("-version");
}

// When both -version and a help option are given, -version wins: the licence text is returned and
// the option list is left out.
std::string HelpOrVersionText(const ArgsManager& args, const std::string& program) {
    std::string text = StringFormat("%s version %s\n", PACKAGE_NAME_TEXT, ClientVersionString());
    if (args.IsOptionSet("-version")) {
        text += LicenseText();
    } else {
        text += "\nUsage:  " + program + " [options]                     Start " +
                PACKAGE_NAME_TEXT + "\n\n";
        text += args.BuildHelpText();
    }
    return text;
}

// The network is selected only after the file has been read, because the file may name it.
// ActiveChainParams and the code that depends on it must not be used before this has succeeded.
bool ReadConfigAndSelectNetwork(ArgsManager& args) {
    std::string error;
    fs::path failed_file;
    if (!args.ReadConfigFilesFromDisk(error, /*ignore_invalid_keys=*/false, &failed_file)) {
        // The console prefixes every init error with "Error: " itself.
        return NodeUiSignals::EmitInitError(TranslateAndFormat(
            "Cannot parse configuration file: %s.", DescribeConfigFileError(failed_file, error)));
    }
    // Both picking the name and selecting the network may throw, for instance on contradictory
    // choices. The exception is turned into an init error here, so callers see one kind of
    // failure: false.
    try {
        SelectNetwork(args.SelectNetworkName());
    } catch (const std::exception& e) {
        return NodeUiSignals::EmitInitError(Untranslated(e.what()));
    }
    return true;
}

// Reports its own error like the steps before it. The path of the settings file can be relative to
// the data directory, so the options have to be read first.
bool InitSettings(ArgsManager& args) {
    std::string error;
    if (!args.InitSettingsFile(error)) {
        return NodeUiSignals::EmitInitError(
            TranslateAndFormat("Error initializing settings: %s", error));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Logging and parameter interaction

void MwebLogForwarder(const std::string& message) {
    // The library's lines are finished text: they go to the log as they
    // stand, never through a format, so a "%" in them stays.
    GetDebugLogger().LogString(message);
}

// Gives the library a plain function as its sink. The function fetches the logger on each call and
// so holds no state that could go stale.
void InstallMwebLogSink() { MwebLog::SetSink(MwebLogForwarder); }

// Turns the options into logger settings but opens no file: AppInitProcessSteps does that once the
// data directory lock question is settled. It has to follow the reading of the options, since a
// setting read too early would miss the configuration file.
void InitLogging(const ArgsManager& args) {
    InstallMwebLogSink();
    DebugLogger::Settings settings;
    settings.to_file = !args.IsOptionNegated("-debuglogfile");
    // "-nodebuglogfile" reads as "0": the path keeps its default then.
    settings.file_path = ResolvePathInDataDir(fs::PathFromString(
        settings.to_file ? args.GetStringArg("-debuglogfile", DEFAULT_DEBUGLOGFILE)
                         : DEFAULT_DEBUGLOGFILE));
    // Without an explicit -printtoconsole the console gets the log unless -daemon is set, so a
    // plain foreground start prints its progress.
    settings.to_console = args.GetFlagArg("-printtoconsole", !args.GetFlagArg("-daemon", false));
    settings.timestamps = args.GetFlagArg("-logtimestamps", DEFAULT_LOGTIMESTAMPS);
    settings.timestamp_micros = args.GetFlagArg("-logtimemicros", DEFAULT_LOGTIMEMICROS);
    // The settings go in as one block before the version line is written, so that line already
    // follows the chosen timestamps and destinations.
    GetDebugLogger().ChangeSettings(settings);
    g_log_ips = args.GetFlagArg("-logips", DEFAULT_LOGIPS);
    LogPrintf("%s version %s (release build)\n", PACKAGE_NAME_TEXT, ClientVersionString());
}

// Fills in options that follow from other options, and must run before anything reads -listen,
// -upnp, -discover or -listenonion. Order decides conflicts, since a default changes only an
// option that is still unset. With "-bind=... -connect=...", -bind sets -listen=1 first, so the
// later -listen=0 from -connect has no effect.
void InitParameterInteraction(ArgsManager& args) {
    // Each default that takes effect is logged; one that finds the option
    // set changes nothing and says nothing.
    const auto soft_default = [&](const char* option, bool value, const char* reason) {
        if (args.SetBoolDefaultIfUnset(option, value)) {
            LogPrintf("%s: parameter interaction: %s -> setting %s=%d\n",
                      "InitParameterInteraction", reason, option, value);
        }
    };
    if (args.IsOptionSet("-bind")) soft_default("-listen", true, "-bind set");
    if (args.IsOptionSet("-whitebind")) soft_default("-listen", true, "-whitebind set");
    if (args.IsOptionSet("-connect")) {
        soft_default("-dnsseed", false, "-connect set");
        soft_default("-listen", false, "-connect set");
    }
    // A proxy user is kept from revealing a direct address: not listening, not mapping a port and
    // not discovering local addresses. An explicit option from the user still overrides each of
    // the three.
    if (args.IsOptionSet("-proxy")) {
        soft_default("-listen", false, "-proxy set");
        soft_default("-upnp", false, "-proxy set");
        soft_default("-discover", false, "-proxy set");
    }
    // Reads the outcome of the defaults above, not just what the user typed. With only -proxy
    // given, -listen has become 0 by now, so -listenonion is turned off here too.
    if (!args.GetFlagArg("-listen", DEFAULT_LISTEN)) {
        soft_default("-upnp", false, "-listen=0");
        soft_default("-discover", false, "-listen=0");
        soft_default("-listenonion", false, "-listen=0");
    }
    if (args.IsOptionSet("-externalip")) soft_default("-discover", false, "-externalip set");
    // Placed before the forced-relay case below: with both -blocksonly and -whitelistforcerelay
    // set, -whitelistrelay becomes 0 here and the later attempt to set it to 1 finds it already
    // set.
    if (args.GetFlagArg("-blocksonly", DEFAULT_BLOCKSONLY)) {
        soft_default("-whitelistrelay", false, "-blocksonly=1");
    }
    if (args.GetFlagArg("-whitelistforcerelay", DEFAULT_WHITELISTFORCERELAY)) {
        soft_default("-whitelistrelay", true, "-whitelistforcerelay=1");
    }
}

// ---------------------------------------------------------------------------
// Base initialisation

namespace {

// The console-event handler of this platform: SIGTERM and SIGINT only ask
// for the shutdown, which the node's threads poll; nothing else is safe in
// a signal handler.
extern "C" void ConsoleControlHandler(int signal_number) {
    // The number is stored in a volatile sig_atomic_t, the type a signal handler may write. It is
    // stored before the request, so the cause is in place by the time the shutdown is noticed.
    g_shutdown_signal = signal_number;
    RequestShutdown();
}

// Returns false when the system refuses the handler. The same function serves for ignoring a
// signal, since SIG_IGN goes through sa_handler like an ordinary function.
bool InstallSignalHandler(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    // No additional signals are held back while the handler runs. The handler's own signal is
    // blocked during that time by default.
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART a blocking system call that the signal interrupts can return early with
    // EINTR instead of resuming, so a waiting thread gets a chance to look at the shutdown
    // request.
    action.sa_flags = 0;
    return sigaction(signal_number, &action, nullptr) == 0;
}

}  // namespace

// Process-wide setup with no need for the data directory: the network stack, signal handlers and
// the out-of-memory handler. It has to come before threads and sockets exist, so that no early
// SIGTERM or failed write meets the system's default action.
bool BasicSetup(const ArgsManager& args) {
    // The C library here already ends the process on heap corruption.
    if (!SetupNetworkStack()) {
        return NodeUiSignals::EmitInitError(Untranslated("Initializing networking failed."));
    }
    InstallSignalHandler(SIGTERM, ConsoleControlHandler);
    InstallSignalHandler(SIGINT, ConsoleControlHandler);
    // A peer that closes its socket must not end the process on the next
    // write; the write reports the error instead.
    InstallSignalHandler(SIGPIPE, SIG_IGN);
    // From here on a failed operator new ends the process instead of throwing std::bad_alloc.
    // Thrown, it would be caught by handlers such as the ones in LoadChainstateOnce, which would
    // report a database error and offer to rebuild.
    std::set_new_handler(TerminateOnOutOfMemory);
    return true;
}

void TerminateOnOutOfMemory() {
    // Logging allocates: should that fail too, end at once.
    std::set_new_handler(std::terminate);
    // If this line cannot allocate either, operator new calls the handler again, which is now
    // std::terminate, so there is no endless recursion.
    LogPrintf("Error: Out of memory. Terminating.\n");
    std::terminate();
}

// Zero means that no signal has been recorded, since no real signal has that number. A shutdown
// asked for by RPC or by the node itself leaves it at zero.
int ShutdownSignalReceived() { return g_shutdown_signal; }

// Prepares the cryptographic code and then tests it, in that order, because the elliptic-curve
// check needs both contexts. It finishes by probing the data directory lock without keeping it;
// TakeDataDirectoryLock takes it for good. StopEccSigning and the handle's release in Shutdown
// balance what is started here.
bool SanityChecks() {
    LogPrintf("Using the '%s' SHA256 implementation\n", Sha256SelectImplementation());
    Blake3DetectProcessorFeatures();
    InitHardwareRandomness();
    // A second run starts the signing context afresh.
    StopEccSigning();
    StartEccSigning();
    // The new reference is in place before the old one goes.
    EccVerifyHandle = std::make_unique<EccVerifyReference>();

    // The general closing message is prepared once. Where a more exact cause is known, that one is
    // emitted first and its result dropped, and this one then supplies the return value.
    const bilingual_str failed = TranslateAndFormat(
        "Initialization sanity check failed. %s is shutting down.", PACKAGE_NAME_TEXT);
    if (!EccSelfCheck()) {
        NodeUiSignals::EmitInitError(
            Untranslated("Elliptic curve cryptography sanity check failure. Aborting."));
        return NodeUiSignals::EmitInitError(failed);
    }
    if (!CheckCRuntimeSanity() || !CheckCxxRuntimeSanity()) {
        return NodeUiSignals::EmitInitError(failed);
    }
    if (!CheckRandomnessSanity()) {
        NodeUiSignals::EmitInitError(
            Untranslated("OS cryptographic RNG sanity check failure. Aborting."));
        return NodeUiSignals::EmitInitError(failed);
    }
    // A second process on this data directory stops here.
    return AcquireDataDirectoryLock(true);
}

// With probe_only the lock is merely tested, which finds a second process early; otherwise it is
// taken and held until Shutdown. Writability is tested first, so a permission problem is not
// reported as another running instance.
bool AcquireDataDirectoryLock(bool probe_only) {
    const fs::path datadir = GetDataDirectory(true);
    if (!IsDirectoryWritable(datadir)) {
        return NodeUiSignals::EmitInitError(TranslateAndFormat(
            "Cannot write to data directory '%s'; check permissions.", fs::PathToString(datadir)));
    }
    if (!LockDirectoryFile(datadir, ".lock", probe_only)) {
        return NodeUiSignals::EmitInitError(
            TranslateAndFormat("Cannot obtain a lock on data directory %s. %s is probably "
                               "already running.",
                               fs::PathToString(datadir), PACKAGE_NAME_TEXT));
    }
    // Shutdown releases the lock only when this path is filled. A probe must leave it empty, or a
    // start that ended after the probe would release a lock it does not hold.
    if (!probe_only) g_locked_data_dir = datadir;
    return true;
}

// The keeping counterpart of the probe at the end of SanityChecks. Another process may have taken
// the lock in between, so the result has to be checked again.
bool TakeDataDirectoryLock() { return AcquireDataDirectoryLock(false); }

// The chain interface is created first, so it is already in the context when the wallet client is
// built from that context.
bool SetUpNodeInterfaces(NodeContext& node) {
    node.chain_interface = interfaces::CreateChainInterface(node);
    g_wallet_init_interface.ConstructWalletClient(node);
    return true;
}

// AppInitProcessSteps writes the file and Shutdown removes it through this same function. That
// works because the options stay attached to the node until the removal is done.
fs::path PidFilePath(const ArgsManager& args) {
    return ResolvePathInDataDir(fs::PathFromString(args.GetStringArg("-pid", DEFAULT_PID_FILENAME)),
                                true);
}

// Runs on every start, also without the option: the default 0 then puts back real time, which
// matters when a node is started again in a process that used a mock time before.
bool InitMockTime(const ArgsManager& args) {
    const int64_t seconds = args.GetIntegerArg("-mocktime", 0);
    // SetMockTimeSeconds takes a negative value as a broken invariant.
    if (seconds < 0) {
        return NodeUiSignals::EmitInitError(
            Untranslated(StringFormat("-mocktime cannot be negative: %d.", seconds)));
    }
    SetMockTimeSeconds(seconds);
    return true;
}

// ---------------------------------------------------------------------------
// Start-up parameter checks

bool IsDebugOffValue(const std::string& text) { return text == "0" || text == "none"; }

namespace {

// An integer option that start-up multiplies, shifts or narrows, with the
// values for which that stays exact.
struct CheckedIntegerOption {
    // Option name with its leading dash, in the form in which it was registered.
    const char* name;
    // The limits are inclusive. A min of I64_MIN means there is no lower bound here, and
    // CheckIntegerRanges words its message accordingly.
    int64_t min;
    int64_t max;
};

// Dividing these limits by a factor gives the largest inputs whose product still fits. For a
// factor of 1048576 the upper one is 8796093022207, and one more would overflow a signed 64-bit
// value.
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();
constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t I32_MIN = std::numeric_limits<int32_t>::min();
constexpr int64_t I32_MAX = std::numeric_limits<int32_t>::max();
constexpr int64_t U32_MAX = std::numeric_limits<uint32_t>::max();
constexpr int64_t MIB = 1024 * 1024;

constexpr CheckedIntegerOption CHECKED_INTEGER_OPTIONS[] = {
    // Shifted left by 20 bits before it is clamped to the cache range.
    {"-dbcache", I64_MIN / MIB, I64_MAX / MIB},
    // Megabytes of 1000000 bytes; both signs are compared after the product.
    {"-maxmempool", I64_MIN / 1000000, I64_MAX / 1000000},
    // Kilobytes of 40 descendants' worth (40000 bytes) in the mempool check.
    {"-limitdescendantsize", I64_MIN / 40000, I64_MAX / 40000},
    // Negative values are refused before the product.
    {"-prune", I64_MIN, I64_MAX / MIB},
    {"-maxuploadtarget", I64_MIN / MIB, I64_MAX / MIB},
    {"-maxsendbuffer", I64_MIN / 1000, I64_MAX / 1000},
    {"-maxreceivebuffer", I64_MIN / 1000, I64_MAX / 1000},
    // Narrowed to 32 bits.
    {"-maxconnections", I32_MIN, I32_MAX},
    {"-par", I32_MIN, I32_MAX},
    {"-timeout", I32_MIN, I32_MAX},
    {"-checkmempool", I32_MIN, I32_MAX},
    {"-checkblocks", I32_MIN, I32_MAX},
    {"-checklevel", I32_MIN, I32_MAX},
    // Narrowed to unsigned 32 bits.
    {"-bytespersigop", 0, U32_MAX},
    {"-datacarriersize", 0, U32_MAX},
    // Narrowed to a 16-bit port.
    {"-port", 0, 65535},
    // Hours, multiplied by 3600 on every acceptance and at the mempool load;
    // a negative age would expire every new entry.
    {"-mempoolexpiry", 0, I64_MAX / 3600},
    // The size of the extra-transaction ring: a negative one would become a
    // ring too large to allocate, and any peer fills the ring to its size.
    {"-blockreconstructionextratxn", 0, MAX_BLOCK_RECONSTRUCTION_EXTRA_TXN},
};

// When `name` (without its dash) is given, its amount per 1000 virtual
// bytes becomes `rate`.
bool ParseFeeRateOption(const ArgsManager& args, const std::string& name, FeeRate& rate) {
    // The option name is handed in without its dash because the error text wants it that way.
    const std::string option = "-" + name;
    // An absent option leaves rate untouched and counts as success, so a global default passed in
    // by reference survives.
    if (!args.IsOptionSet(option)) return true;
    const std::string text = args.GetStringArg(option, "");
    CAmount amount = 0;
    // The text is parsed into a local first; on bad text the caller's rate keeps its old value.
    if (!ParseAmountText(text, amount)) {
        return NodeUiSignals::EmitInitError(InvalidAmountText(name, text));
    }
    rate = FeeRate(amount);
    return true;
}

// Stops at the first value outside its range. It runs before the values are used, so the
// static_casts and products later in the start-up can take them as they are. For instance
// "-port=70000" is refused here instead of being cut to 4464.
bool CheckIntegerRanges(const ArgsManager& args) {
    for (const CheckedIntegerOption& option : CHECKED_INTEGER_OPTIONS) {
        // Only values the user supplied are judged. The defaults are constants of the program and
        // are not tested.
        if (!args.IsOptionSet(option.name) || args.IsOptionNegated(option.name)) continue;
        const int64_t value = args.GetIntegerArg(option.name, 0);
        if (value >= option.min && value <= option.max) continue;
        // The message quotes the text as given, not the parsed number, so the user can recognise
        // it in the configuration.
        const std::string text = args.GetStringArg(option.name, "");
        // With no lower bound in the table, the only way to get here is a value that is too large,
        // so naming just the maximum is enough.
        if (option.min == I64_MIN) {
            return NodeUiSignals::EmitInitError(
                TranslateAndFormat("Invalid value %s for %s: the largest it can be is %d.", text,
                                   option.name, option.max));
        }
        return NodeUiSignals::EmitInitError(
            TranslateAndFormat("Invalid value %s for %s: it must lie between %d and %d.", text,
                               option.name, option.min, option.max));
    }
    return true;
}

}  // namespace

// Checks the options and stores the results in globals, in an order that later steps build on:
// filter types before the services that need them, the incremental fee before the minimum relay
// fee. It opens no database and starts no thread. The first error ends it, so globals set by
// earlier steps may already have changed when it returns false.
bool ValidateStartupParameters(ArgsManager& args) {
    const CChainParams& chainparams = ActiveChainParams();

    // 1. Network.
    const std::string network = args.SelectNetworkName();
    if (network == ChainBaseParams::SIGNET) {
        LogPrintf("Signet derived magic (message start): %s\n",
                  BytesToHex(chainparams.MessageStart()));
    }

    // 2. Network-only options that the file gave outside their section:
    // every one in one message.
    bilingual_str misplaced;
    // The messages are joined and shown together, so a user who misplaced three options sees the
    // three in one go instead of one per start.
    for (const std::string& option : args.UnsuitableSectionArgs()) {
        misplaced = ConcatBilingual(
            misplaced,
            ConcatBilingual(
                TranslateAndFormat(
                    "Config setting for %s only applied on %s network when in [%s] section.",
                    option, network, network),
                Untranslated("\n")));
    }
    if (!misplaced.empty()) return NodeUiSignals::EmitInitError(misplaced);

    // 3. Unknown sections: one warning for all of them.
    bilingual_str unknown;
    for (const ConfigSection& section : args.UnknownSections()) {
        unknown = ConcatBilingual(
            unknown,
            ConcatBilingual(Untranslated(StringFormat("%s:%i ", section.m_file, section.m_line)),
                            ConcatBilingual(TranslateAndFormat("Section [%s] is not recognized.",
                                                               section.m_name),
                                            Untranslated("\n"))));
    }
    if (!unknown.empty()) NodeUiSignals::EmitInitWarning(unknown);

    // 4. The blocks directory.
    if (!fs::is_directory(GetBlocksDirectory())) {
        return NodeUiSignals::EmitInitError(
            TranslateAndFormat("Specified blocks directory \"%s\" does not exist.",
                               args.GetStringArg("-blocksdir", "")));
    }

    // Values that later arithmetic would wrap or cut are refused whole.
    if (!CheckIntegerRanges(args)) return false;

    // 5 to 7. Block filter types.
    const bool reindex_chainstate = args.GetFlagArg("-reindex-chainstate", false);
    // The text decides between all types, none and a list. It is only a first look: in the list
    // case the names are read from GetStringList, as the option can be repeated.
    std::string filter_index = args.GetStringArg("-blockfilterindex", DEFAULT_BLOCKFILTERINDEX);
    // Rebuilding the chain state turns the filter index off unless asked.
    if (reindex_chainstate && !args.IsOptionSet("-blockfilterindex")) filter_index = "0";
    // Computed afresh on every run of the checks.
    EnabledFilterTypes.clear();
    // A bare "-blockfilterindex" and "-blockfilterindex=1" both mean every known type; "0" leaves
    // the set empty as cleared above.
    if (filter_index.empty() || filter_index == "1") {
        EnabledFilterTypes = AllBlockFilterTypes();
    } else if (filter_index != "0") {
        for (const std::string& name : args.GetStringList("-blockfilterindex")) {
            BlockFilterType type;
            if (!BlockFilterTypeFromName(name, type)) {
                return NodeUiSignals::EmitInitError(
                    TranslateAndFormat("Unknown -blockfilterindex value %s.", name));
            }
            // The container is a set, so naming a type twice still creates one index and takes one
            // share of the cache.
            EnabledFilterTypes.insert(type);
        }
    }

    // 8. Serving filters needs their index.
    if (!(reindex_chainstate && !args.IsOptionSet("-peerblockfilters")) &&
        args.GetFlagArg("-peerblockfilters", DEFAULT_PEERBLOCKFILTERS)) {
        // Peers are served from the basic filter index, so another filter type alone does not
        // satisfy the check.
        if (EnabledFilterTypes.count(BlockFilterType::Basic) == 0) {
            return NodeUiSignals::EmitInitError(
                Translate("Cannot set -peerblockfilters without -blockfilterindex."));
        }
        NodeLocalServices |= SERVICE_COMPACT_FILTERS;
    }

    // 9. What pruning cannot serve.
    if (args.GetIntegerArg("-prune", 0) != 0) {
        // Pruning deletes old block files, while this index exists to find transactions in them.
        // Any non-zero -prune counts at this point; a negative one is refused further down.
        if (args.GetFlagArg("-txindex", DEFAULT_TXINDEX)) {
            return NodeUiSignals::EmitInitError(
                Translate("Prune mode is incompatible with -txindex."));
        }
        if (!EnabledFilterTypes.empty()) {
            return NodeUiSignals::EmitInitError(
                Translate("Prune mode is incompatible with -blockfilterindex."));
        }
    }

    // 10. Binding while not listening.
    const size_t bind_count =
        args.GetStringList("-bind").size() + args.GetStringList("-whitebind").size();
    // InitParameterInteraction already turned -listen on for these options unless it was set, so
    // getting here means that -listen was switched off explicitly.
    if (bind_count > 0 && !args.GetFlagArg("-listen", DEFAULT_LISTEN)) {
        return NodeUiSignals::EmitInitError(
            Untranslated("Cannot set -bind or -whitebind together with -listen=0"));
    }
    // A node without explicit addresses is counted as using one, so the limit below allows for at
    // least one listening socket.
    const int64_t binds = std::max<int64_t>(static_cast<int64_t>(bind_count), 1);

    // 11. The connection limit.
    const int user_max_connections =
        static_cast<int>(args.GetIntegerArg("-maxconnections", DEFAULT_MAX_PEER_CONNECTIONS));
    // A negative request is treated as 0 connections. The original number is kept in
    // user_max_connections for the warning.
    MaxConnections = std::max(user_max_connections, 0);
    // Asks for eight handles more than there are connections: for 125 connections the request is
    // 133. The sum is formed in 64 bits because the range check lets the option be as large as the
    // int maximum, where adding 8 to an int would overflow.
    AvailableFileHandles = RaiseFileHandleLimit(static_cast<int>(
        std::min<int64_t>(int64_t{MaxConnections} + 8, std::numeric_limits<int>::max())));
    // The upper limit falls by one for each bound address, so with two of them it is 1014. The
    // outer max keeps the result at 0 when more addresses are bound than the limit has room for.
    MaxConnections =
        static_cast<int>(std::max<int64_t>(std::min<int64_t>(MaxConnections, 1016 - binds), 0));
    if (AvailableFileHandles < 0) {
        return NodeUiSignals::EmitInitError(Translate("Not enough file descriptors available."));
    }
    // A limit that leaves fewer than 8 handles allows no connection, not a
    // negative number of them.
    MaxConnections = std::max(std::min(MaxConnections, AvailableFileHandles - 8), 0);
    // Example: 125 were asked for and the system grants 100 handles, so 92 remain and the user is
    // told. A negative request does not warn, because the resulting 0 is not below it.
    if (MaxConnections < user_max_connections) {
        NodeUiSignals::EmitInitWarning(TranslateAndFormat(
            "Reducing -maxconnections from %d to %d, because of system limitations.",
            user_max_connections, MaxConnections));
    }

    // 12 and 13. Log categories; exclusions win.
    DebugLogger& logger = GetDebugLogger();
    if (args.IsOptionSet("-debug")) {
        const std::vector<std::string> categories = args.GetStringList("-debug");
        // One "0" or "none" anywhere in the list cancels the other -debug values, whatever the
        // order. "-debug=net -debug=0" thus enables nothing here.
        if (std::none_of(categories.begin(), categories.end(), IsDebugOffValue)) {
            for (const std::string& category : categories) {
                if (!logger.EnableCategoryByName(category)) {
                    NodeUiSignals::EmitInitWarning(TranslateAndFormat(
                        "Unsupported logging category %s=%s.", "-debug", category));
                }
            }
        }
    }
    // Applied after the enabling loop, which is what lets "-debug=1 -debugexclude=net" keep
    // everything but one category. An unknown name only warns.
    for (const std::string& category : args.GetStringList("-debugexclude")) {
        if (!logger.DisableCategoryByName(category)) {
            NodeUiSignals::EmitInitWarning(TranslateAndFormat("Unsupported logging category %s=%s.",
                                                              "-debugexclude", category));
        }
    }

    // 14. Consistency checks and checkpoints.
    g_check_block_index =
        args.GetFlagArg("-checkblockindex", chainparams.ConsistencyChecksDefault());
    g_checkpoints_enabled = args.GetFlagArg("-checkpoints", DEFAULT_CHECKPOINTS_ENABLED);
    // Headers are judged against the time the peers agree on.
    SetAdjustedTimeSource(AdjustedNetworkTime);

    // 15. Assumed-valid block.
    const Consensus::Params& consensus = chainparams.GetConsensus();
    g_assumed_valid_block =
        uint256S(args.GetStringArg("-assumevalid", consensus.hashAssumeValidDefault.ToHex()));
    // A null hash, as from "-assumevalid=0", names no block, so signatures are checked throughout
    // the chain.
    if (!g_assumed_valid_block.IsNull()) {
        LogPrintf("Assuming ancestors of block %s have valid signatures.\n",
                  g_assumed_valid_block.ToHex());
    } else {
        LogPrintf("Validating signatures for all blocks.\n");
    }

    // 16. Minimum chain work.
    const arith_uint256 default_work = HashToArith256(consensus.nMinimumChainWork);
    if (args.IsOptionSet("-minimumchainwork")) {
        const std::string text = args.GetStringArg("-minimumchainwork", "");
        // uint256S gives back a value without reporting an error, so unreadable text has to be
        // caught here before it is converted. Otherwise a typing mistake could silently lower the
        // threshold.
        if (!IsHexNumberText(text)) {
            return NodeUiSignals::EmitInitError(Untranslated(
                StringFormat("Invalid non-hex (%s) minimum chain work value specified", text)));
        }
        nMinimumChainWork = HashToArith256(uint256S(text));
    } else {
        nMinimumChainWork = default_work;
    }
    LogPrintf("Setting nMinimumChainWork=%s\n", nMinimumChainWork.ArithToHex());
    // A value below the default is allowed and only logged, because both numbers may be set on
    // purpose, for instance on a test chain.
    if (nMinimumChainWork < default_work) {
        LogPrintf("Warning: nMinimumChainWork set below default value of %s\n",
                  default_work.ArithToHex());
    }

    // 17. The mempool must hold at least one full descendant package.
    const int64_t max_mempool =
        args.GetIntegerArg("-maxmempool", DEFAULT_MAX_MEMPOOL_SIZE) * 1000000;
    // Forty times the descendant size limit, in bytes. A limit of 101 kilobytes gives 4040000.
    const int64_t min_mempool =
        args.GetIntegerArg("-limitdescendantsize", DEFAULT_DESCENDANT_SIZE_LIMIT) * 1000 * 40;
    // The sign is tested on its own because the minimum can be negative too. With
    // -limitdescendantsize=-100 it is -4000000, and a pool of -1000000 bytes would pass the second
    // comparison alone.
    if (max_mempool < 0 || max_mempool < min_mempool) {
        // Whole megabytes, rounded up.
        const int64_t megabytes = min_mempool / 1000000 + (min_mempool % 1000000 > 0 ? 1 : 0);
        // For a minimum of 4040000 bytes the quotient is 4 and the remainder adds one, so the user
        // is told 5; an exact 4000000 stays at 4. Rounding down would advise a value that fails
        // again.
        return NodeUiSignals::EmitInitError(
            TranslateAndFormat("-maxmempool must be at least %d MB", megabytes));
    }

    // 18. Incremental relay fee.
    if (!ParseFeeRateOption(args, "incrementalrelayfee", g_incremental_relay_fee)) return false;

    // 19. Pruning.
    const int64_t prune = args.GetIntegerArg("-prune", 0);
    // Refused before the cast to an unsigned type below, which would turn -1 into an enormous
    // target.
    if (prune < 0) {
        return NodeUiSignals::EmitInitError(
            Translate("Prune cannot be configured with a negative value."));
    }
    // MiB to bytes: 1000 becomes 1048576000. The range check has already made sure that the
    // product fits.
    g_prune_target_bytes = static_cast<uint64_t>(prune) * MIB;
    if (prune == 1) {
        LogPrintf(
            "Block pruning enabled.  Use RPC call pruneblockchain(height) to manually "
            "prune block and undo files.\n");
        // Manual mode replaces the one-MiB product with the largest possible target, and by taking
        // this branch it also skips the minimum-size test that an automatic target has to pass.
        g_prune_target_bytes = std::numeric_limits<uint64_t>::max();
        fPruneMode = true;
    } else if (g_prune_target_bytes != 0) {
        // Compared in bytes and reported in MiB. Zero does not get here, since it leaves pruning
        // off.
        if (g_prune_target_bytes < MIN_DISK_SPACE_FOR_BLOCK_FILES) {
            return NodeUiSignals::EmitInitError(TranslateAndFormat(
                "Prune configured below the minimum of %d MiB.  Please use a higher number.",
                MIN_DISK_SPACE_FOR_BLOCK_FILES / MIB));
        }
        LogPrintf("Prune configured to target %u MiB on disk for block and undo files.\n",
                  g_prune_target_bytes / MIB);
        fPruneMode = true;
    }

    // 20. Connect timeout.
    ConnectTimeout = static_cast<int>(args.GetIntegerArg("-timeout", DEFAULT_CONNECT_TIMEOUT));
    // Zero and negative timeouts quietly fall back to the default, in contrast to -peertimeout
    // below, where they end the start-up.
    if (ConnectTimeout <= 0) ConnectTimeout = DEFAULT_CONNECT_TIMEOUT;

    // 21. Peer timeout.
    PeerConnectTimeout = args.GetIntegerArg("-peertimeout", DEFAULT_PEER_CONNECT_TIMEOUT);
    // Zero is refused along with negative values, although the text mentions only the latter.
    if (PeerConnectTimeout <= 0) {
        return NodeUiSignals::EmitInitError(
            Untranslated("peertimeout cannot be configured with a negative value."));
    }

    // 22. Minimum relay fee, at least the incremental one unless given.
    if (args.IsOptionSet("-minrelaytxfee")) {
        if (!ParseFeeRateOption(args, "minrelaytxfee", g_min_relay_fee_rate)) return false;
    } else if (g_incremental_relay_fee.PerKvB() > g_min_relay_fee_rate.PerKvB()) {
        // Follows the incremental fee only upwards. If that fee is the lower one, the minimum
        // relay fee stays; and a -minrelaytxfee given by the user is taken as it is, even below
        // the incremental fee.
        g_min_relay_fee_rate = g_incremental_relay_fee;
        LogPrintf("Increasing minrelaytxfee to %s to match incrementalrelayfee\n",
                  g_min_relay_fee_rate.ToString());
    }

    // 23. Block minimum fee: only checked here.
    FeeRate block_min_fee;
    if (!ParseFeeRateOption(args, "blockmintxfee", block_min_fee)) return false;

    // 24. Dust relay fee.
    if (!ParseFeeRateOption(args, "dustrelayfee", g_dust_relay_fee)) return false;

    // 25. Standardness: only test chains may relay non-standard transactions.
    g_require_standard =
        !args.GetFlagArg("-acceptnonstdtxn", !chainparams.StandardPolicyRequired());
    // The option is judged by its result: on a chain that is no test chain, any setting that leads
    // to relaying non-standard transactions ends the start-up, while "-acceptnonstdtxn=0" is
    // accepted.
    if (!chainparams.IsTestChain() && !g_require_standard) {
        return NodeUiSignals::EmitInitError(Untranslated(StringFormat(
            "acceptnonstdtxn is not currently supported for %s chain", chainparams.NetworkName())));
    }

    // 26. Bytes per signature operation.
    g_bytes_per_sigop =
        static_cast<unsigned int>(args.GetIntegerArg("-bytespersigop", g_bytes_per_sigop));

    // 27. The wallet's own interactions.
    if (!g_wallet_init_interface.ParameterInteraction(args)) return false;

    // 28. Bare multisig and data carriers.
    g_permit_bare_multisig = args.GetFlagArg("-permitbaremultisig", DEFAULT_PERMIT_BAREMULTISIG);
    g_accept_data_carrier = args.GetFlagArg("-datacarrier", DEFAULT_ACCEPT_DATACARRIER);
    // The current global value serves as the default, so an absent option leaves it as it is. The
    // cast loses nothing because the range check admits only 0 to 4294967295.
    g_max_data_carrier_bytes =
        static_cast<unsigned int>(args.GetIntegerArg("-datacarriersize", g_max_data_carrier_bytes));

    // 29. Mock time.
    if (!InitMockTime(args)) return false;

    // 30. Bloom filters for peers.
    if (args.GetFlagArg("-peerbloomfilters", DEFAULT_PEERBLOOMFILTERS)) {
        // The bit is added at this stage, well before FillConnectionOptions copies the services
        // for the connection manager.
        NodeLocalServices |= SERVICE_BLOOM;
    }

    // 31. RPC serialisation version.
    const int64_t serial_version =
        args.GetIntegerArg("-rpcserialversion", DEFAULT_RPC_SERIALIZE_VERSION);
    if (serial_version < 0) {
        return NodeUiSignals::EmitInitError(Untranslated("rpcserialversion must be non-negative."));
    }
    // Together with the test above this accepts exactly 0, 1 and 2.
    if (serial_version > 2) {
        return NodeUiSignals::EmitInitError(Untranslated("Unknown rpcserialversion requested."));
    }

    // 32. Maximum tip age.
    g_max_tip_age = args.GetIntegerArg("-maxtipage", DEFAULT_MAX_TIP_AGE);

    // A test option that would divide by zero (or by a negative number) in
    // the peer manager.
    if (args.IsOptionSet("-dropmessagestest") && !args.IsOptionNegated("-dropmessagestest") &&
        args.GetIntegerArg("-dropmessagestest", 0) < 1) {
        return NodeUiSignals::EmitInitError(Untranslated(
            StringFormat("Invalid -dropmessagestest value '%s': it must be at least 1.",
                         args.GetStringArg("-dropmessagestest", ""))));
    }

    // 33. A proxy needs an address; "-noproxy" passes.
    if (args.IsOptionSet("-proxy") && args.GetStringArg("-proxy", "").empty()) {
        return NodeUiSignals::EmitInitError(
            Translate("No proxy server specified. Use -proxy=<ip> or -proxy=<ip:port>."));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Main initialisation: process steps, and shutdown

bool AppInitProcessSteps(NodeContext& node) {
    // RegisterNodeOptions must have run on this context, and no completed Shutdown may lie in
    // between, as that clears the pointer.
    assert(node.args);
    const ArgsManager& args = *node.args;

    // The PID file comes first and the log file after it. If a later step fails, Shutdown removes
    // the PID file because of the flag set once it is open.
    const fs::path pid_path = PidFilePath(args);
    FILE* pid_file = fsbridge::OpenCFile(pid_path, "w");
    if (pid_file == nullptr) {
        return NodeUiSignals::EmitInitError(
            TranslateAndFormat("Unable to create the PID file '%s': %s", fs::PathToString(pid_path),
                               fsbridge::LastSystemErrorText()));
    }
    // Raised before the number is written: a file that was created but could not be filled must
    // still be removed at shutdown.
    g_pid_file_created = true;
    const bool written = std::fprintf(pid_file, "%d\n", static_cast<int>(getpid())) > 0;
    // The output is buffered, so a full disk may show only when the file is closed; both results
    // therefore count. fclose stands first in the condition so that the file is closed even when
    // the print failed.
    if (std::fclose(pid_file) != 0 || !written) {
        return NodeUiSignals::EmitInitError(
            TranslateAndFormat("Unable to create the PID file '%s': %s", fs::PathToString(pid_path),
                               fsbridge::LastSystemErrorText()));
    }

    DebugLogger& logger = GetDebugLogger();
    const DebugLogger::Settings log_settings = logger.CurrentSettings();
    // Trimming happens before the file is opened for this run. By default it is skipped when a
    // debug category is on, so that the longer log a user asked for is kept.
    if (log_settings.to_file && args.GetFlagArg("-shrinkdebugfile", logger.HasNoCategories())) {
        logger.TrimLogFile();
    }
    if (!logger.OpenLogFile()) {
        return NodeUiSignals::EmitInitError(Untranslated(StringFormat(
            "Could not open debug log file %s", fs::PathToString(log_settings.file_path))));
    }
    // When the lines carry timestamps the start time can be read from them; otherwise it is
    // written out once here.
    if (!log_settings.timestamps) {
        LogPrintf("Startup time: %s\n", FormatIsoDateTime(CurrentTimeSeconds()));
    }
    LogPrintf("Default data directory %s\n", fs::PathToString(DefaultDataDirectory()));
    LogPrintf("Using data directory %s\n", fs::PathToString(GetDataDirectory(true)));

    // A missing file is a problem only when the user named it with -conf: that case warns, while
    // the default name is merely logged as skipped. Neither ends the start-up.
    const fs::path config_path = GetConfigFilePath(args.GetStringArg("-conf", "tarnvale.conf"));
    if (fs::exists(config_path)) {
        LogPrintf("Config file: %s\n", fs::PathToString(config_path));
    } else if (args.IsOptionSet("-conf")) {
        NodeUiSignals::EmitInitWarning(TranslateAndFormat(
            "The specified config file %s does not exist\n", fs::PathToString(config_path)));
    } else {
        LogPrintf("Config file: %s (not found, skipping)\n", fs::PathToString(config_path));
    }
    args.LogSectionArgs();
    LogPrintf("Using at most %i automatic connections (%i file descriptors available)\n",
              MaxConnections, AvailableFileHandles);
    return true;
}

// Brings up HTTP, RPC and REST in stages and launches the request handling last, so that the
// handlers are registered before requests are taken. It runs while the chain is not loaded yet:
// clients get the warm-up status until AppInitMain calls EndRpcWarmup. If a stage fails, the
// earlier ones stay up and are left to Shutdown.
bool AppInitServers(const ArgsManager& args, const util::Ref& context) {
    // A node without -server is a normal case, not a failure. The RPC table and the tip hook are
    // set up by the caller regardless.
    if (!args.GetFlagArg("-server", false)) return true;
    // "-rpcserialversion" was checked with the other options.
    std::string error;
    if (!CheckHttpServerOptions(error)) return NodeUiSignals::EmitInitError(Untranslated(error));

    // The warm-up answer follows the start-up messages.
    g_node_ui_signals.ConnectInitMessage(UpdateRpcWarmupStatus);
    if (!SetUpHttpServer()) {
        return NodeUiSignals::EmitInitError(
            Translate("Unable to start HTTP server. See debug log for details."));
    }
    StartRpcServer();
    if (!StartHTTPRPC(context, g_wallet_init_interface.WalletSupported())) {
        return NodeUiSignals::EmitInitError(
            Translate("Unable to start HTTP server. See debug log for details."));
    }
    // REST joins the same HTTP server, so its handlers have to be in place before the launch on
    // the next line.
    if (args.GetFlagArg("-rest", DEFAULT_REST_ENABLE)) StartREST(context);
    LaunchHttpServer();
    return true;
}

namespace {
// Whether g_zmq_interface is registered with the validation signals.
bool g_zmq_registered = false;
}  // namespace

// Called from InitNodeComponents, after the scheduler has been created and the validation signals
// attached to it. StopZmqNotifications is its counterpart and ends the ownership that begins here.
bool StartZmqNotifications(NodeContext& node) {
    assert(node.args);
    // Ownership moves from the returned smart pointer to a plain global. The pointer is null when
    // there is nothing to publish to, which the code below and StopZmqNotifications test for.
    g_zmq_interface = CZMQNotificationInterface::CreateFromArgs(*node.args).release();
    // "rawblock" reads each new tip's block back from the block files.
    SetZmqBlockReader([](CBlock& block, const CBlockIndex& index) {
        return ReadBlockFromDisk(block, &index, ActiveChainParams().GetConsensus());
    });
    // The validation signals run once the main initialisation has made the
    // scheduler and attached the queue to it.
    if (g_zmq_interface != nullptr && node.scheduler) {
        RegisterValidationInterface(g_zmq_interface);
        // Remembered separately from the pointer, so that StopZmqNotifications withdraws only a
        // registration that was made.
        g_zmq_registered = true;
    }
    return true;
}

// Withdraws the object from the validation signals before deleting it, so no later notification
// can reach freed memory. The pointer is cleared afterwards, which makes a second call do nothing.
// Shutdown calls it after the queued callbacks have been drained and the wallets closed.
void StopZmqNotifications() {
    if (g_zmq_interface == nullptr) return;
    if (g_zmq_registered) {
        RemoveValidationInterface(g_zmq_interface);
        g_zmq_registered = false;
    }
    delete g_zmq_interface;
    g_zmq_interface = nullptr;
}

// First half of stopping the servers, called by Interrupt: it tells the servers to take no more
// work and to break off waiting. The teardown itself is in StopServers, which Shutdown calls.
void InterruptServers() {
    HaltHttpServerIntake();
    HaltHttpRpc();
    InterruptRestServer();
    InterruptRPC();
}

// Second half of stopping the servers. The command layers on top, RPC and REST, are closed before
// the HTTP server that carries them. Shutdown does this early, while the chain, mempool and
// wallets that a running command may use still exist.
void StopServers() {
    EndStopCommandWaits();
    ShutDownHttpRpc();
    StopRestServer();
    StopRPC();
    ShutDownHttpServer();
}

// ---------------------------------------------------------------------------
// Main initialisation: components, chain state, import and network start

namespace {

// Started by AppInitMain and joined by Shutdown. A std::thread that is still joinable ends the
// process when it is destroyed or assigned over, so each start needs its matching join.
std::thread LoadBlockThread;
// The scheduler's servicing thread (the script-check workers belong to
// their queue).
std::vector<std::thread> NodeThreadGroup;
// Kept so that the hook can be removed when RPC stops, and so that OnRpcStarted can tell whether
// it is in place already.
boost::signals2::connection RpcBlockTipConnection;
// The start and stop hooks are connected once per process. A node started again reuses them;
// connecting them twice would run both functions twice for each event.
bool g_rpc_hooks_connected = false;

// Protects only the flag below. AppInitMain takes it while holding cs_main, so code that holds
// this mutex must not try to take cs_main.
Mutex GenesisWaitMutex;
std::condition_variable GenesisWaitCondition;
bool HaveGenesisFlag GUARDED_BY(GenesisWaitMutex) = false;

// Set once start-up tried to read the fee estimates: only then does
// shutdown write them, so a failed start never replaces them with nothing.
bool FeeEstimatesLoaded = false;

// "-blocknotify" and "-startupnotify", in the order raised.
NotifyCommandWorker& NodeNotifyWorker() {
    // Built on first use, which C++ makes thread-safe for local statics. Without any command
    // configured, it first comes into being when Shutdown stops it.
    static NotifyCommandWorker worker("notify");
    return worker;
}

// The ban manager's notices go to the signal hub.
class BanNotificationsToUi final : public BanManNotifications {
public:
    void BannedListChanged() override { g_node_ui_signals.EmitBannedListChanged(); }
    void InitMessage(const std::string& message) override {
        g_node_ui_signals.EmitInitMessage(message);
    }
};
// Has static lifetime because the ban manager is given its address and not a copy; it therefore
// outlasts each ban manager that uses it.
BanNotificationsToUi g_ban_notifications;

void SchedulerThreadBody(NodeContext& node) {
    // The thread reads the scheduler through the node, so the scheduler object has to outlive it.
    // Shutdown observes this by stopping the loop, joining the thread and only much later
    // resetting the pointer.
    RunNamedThread("scheduler", [&node] { node.scheduler->RunTaskLoop(); });
}

// Temporary block-tip hook that ends the genesis wait in AppInitMain. It may run on the import
// thread while the start-up thread sleeps on the condition.
void GenesisWaitNotify(SynchronizationState, const CBlockIndex* block) REQUIRES(!GenesisWaitMutex) {
    // A notification without a block does not prove that a genesis block is connected, so it must
    // not end the wait.
    if (block == nullptr) return;
    {
        LOCK(GenesisWaitMutex);
        HaveGenesisFlag = true;
    }
    // Sent after the mutex has been released, so the woken thread does not run straight into a
    // lock that is still held. The flag was set under the lock, so the waiter sees it on its next
    // test.
    GenesisWaitCondition.notify_all();
}

void OnRpcStarted() {
    // A node started again in this process: the last one's stop released
    // the waiters.
    RearmBlockWaiters();
    // Called by the RPC start signal and directly by AppInitMain, so on a node with -server it
    // runs twice. This test keeps the second call from connecting a second tip hook.
    if (RpcBlockTipConnection.connected()) return;
    RpcBlockTipConnection = g_node_ui_signals.ConnectBlockTip(
        [](SynchronizationState, const CBlockIndex* tip) { RecordLatestBlockForWaiters(tip); });
}

// Undoes OnRpcStarted: first no more tips are recorded, then the waiters are released, and then
// they are woken so that they can notice it. A later start arms them again.
void OnRpcStopped() {
    RpcBlockTipConnection.disconnect();
    ReleaseBlockWaiters();
    g_best_block_cv.notify_all();
    LogPrint(LogCategory::RPC, "RPC stopped.\n");
}

// True for a coins database that has no best block yet, as on a new or just wiped node. Such a
// chainstate has no tip to load or verify, so LoadChainstateOnce skips both steps. The coins cache
// must exist already, which the assertion enforces.
bool CoinsTipIsEmpty(Chainstate& chainstate) REQUIRES(cs_main) {
    assert(chainstate.m_coins_views && chainstate.m_coins_views->m_cacheview &&
           "m_coins_views->m_cacheview");
    return chainstate.CoinsTip().GetBestBlock().IsNull();
}

// Used for both reading and writing, so the two cannot drift apart. The path lies in the data
// directory and is worked out anew on each call.
fs::path FeeEstimatesPath() { return GetDataDirectory() / "fee_estimates.dat"; }

}  // namespace

void BlockNotifyCommand(const std::string& command, SynchronizationState state,
                        const CBlockIndex* block) {
    // During the initial download blocks arrive in masses, and a command for each would flood the
    // system; commands run only once that phase is over.
    if (state != SynchronizationState::POST_INIT || block == nullptr) return;
    // Only queues the command, so the thread that announces the new tip does not wait for it to
    // finish. Each "%s" stands for the block hash in hex.
    NodeNotifyWorker().Queue(command, {{"%s", block->GetBlockHash().ToHex()}});
}

void StopNotifyCommands() { NodeNotifyWorker().Stop(); }

// Turns -par into the number of additional worker threads. Values up to zero are counted back from
// the number of cores, and one is then taken off for the thread that hands out the work. With 8
// cores, 0 gives 7, -2 gives 5, 4 gives 3 and 1 gives 0. If the core count is unknown and reported
// as 0, the automatic setting ends at 0 after clamping.
int ScriptCheckThreadCount(int64_t par, int hardware_threads) {
    int64_t n = par;
    if (n <= 0) n += hardware_threads;
    return static_cast<int>(std::clamp<int64_t>(n - 1, 0, MAX_SCRIPTCHECK_THREADS));
}

// Splits -dbcache among the databases, each share being taken from what the ones before it left;
// the in-memory coins get the rest. With 450 MiB, -txindex and no filter index: 2 for the block
// index, 56 of the remaining 448 for transactions, 8 for the coins database, leaving 384. The
// shares add up to the total, so the order of the subtractions matters.
CachePartition ComputeCachePartition(const ArgsManager& args, size_t filter_index_count) {
    constexpr int64_t MIB = 1 << 20;
    CachePartition part;
    int64_t total = std::clamp<int64_t>(args.GetIntegerArg("-dbcache", DEFAULT_DB_CACHE_MIB),
                                        MIN_DB_CACHE_MIB, MAX_DB_CACHE_MIB) *
                    MIB;
    // An eighth of the total but at most 2 MiB: a total of 8 MiB gives 1, and from 16 MiB on it
    // stays at 2.
    part.block_tree_db = std::min<int64_t>(total / 8, 2 * MIB);
    total -= part.block_tree_db;
    part.tx_index =
        args.GetFlagArg("-txindex", DEFAULT_TXINDEX) ? std::min<int64_t>(total / 8, 1024 * MIB) : 0;
    total -= part.tx_index;
    // Guards the division below. The filter indexes share one eighth of what is left, at most 1024
    // MiB together, in equal parts.
    if (filter_index_count > 0) {
        part.filter_index =
            std::min<int64_t>(total / 8, 1024 * MIB) / static_cast<int64_t>(filter_index_count);
        // Subtracts what was really handed out. A remainder lost in the division thus stays in the
        // pool for the coins instead of vanishing.
        total -= part.filter_index * static_cast<int64_t>(filter_index_count);
    }
    // In effect half of the rest, up to 8 MiB. With 3.5 MiB left it is 1.75, and the in-memory
    // coins receive the same amount.
    part.coins_db = std::min({total / 2, 8 * MIB, total / 4 + 8 * MIB});
    total -= part.coins_db;
    part.coins = total;
    return part;
}

// Variant that raises the importing flag itself. The start-up thread does not use it, since it has
// to raise the flag before its import thread runs; calling this while another guard is active
// would trip the assertion in the guard's constructor.
void ThreadImport(ChainstateManager& chainman, std::vector<fs::path> import_paths,
                  const ArgsManager& args) {
    ImportingFlagGuard importing;
    ImportBlocks(chainman, std::move(import_paths), args, importing);
}

// Works in a fixed order: rebuild from the block files if reindexing, then -loadblock files, then
// activating the best chain, then the saved mempool. The caller's guard keeps the importing flag
// raised throughout. An early return leaves lowering it to the guard's destructor and skips the
// mempool load, so Shutdown will not take the pool for a loaded one.
void ImportBlocks(ChainstateManager& chainman, std::vector<fs::path> import_paths,
                  const ArgsManager& args, ImportingFlagGuard& importing) {
    const CChainParams& chainparams = ActiveChainParams();

    if (g_reindexing) {
        int file = 0;
        bool read_error = false;
        // Block files are numbered from 0 without gaps, so the first missing number marks the end
        // of the store.
        for (;; ++file) {
            const FlatFilePos pos(file, 0);
            std::error_code ec;
            // The overload with an error code reports a failed lookup instead of throwing.
            // "Missing" and "could not tell" are different outcomes here: the first ends the loop
            // normally, the second is an error.
            const bool present = fs::exists(BlockFilePathForPos(pos), ec);
            // A file that is there but cannot be read is not the end of the
            // store: stopping as if finished would lose every block from it
            // on.
            FILE* handle = !ec && present ? OpenBlockFile(pos, true) : nullptr;
            if (ec || (present && handle == nullptr)) {
                read_error = true;
                break;
            }
            // On a normal end, file holds the number of the first missing file; the probe for
            // later files below starts from it.
            if (!present) break;
            LogPrintf("Reindexing block file blk%05u.dat...\n", static_cast<unsigned>(file));
            // A copy of the position is passed along so that blocks can be recorded where they
            // already lie. The -loadblock call further down passes no position, as those files are
            // not part of the node's own store.
            FlatFilePos file_pos = pos;
            LoadExternalBlockFile(chainparams, handle, &file_pos);
            // Returning here skips WriteReindexing(false), so the database keeps its mark and an
            // interrupted rebuild is not mistaken for a finished one.
            if (IsShutdownPending()) {
                LogPrintf("Shutdown requested. Exit %s\n", "ThreadImport");
                return;
            }
        }
        if (read_error) {
            LogPrintf("Error: Reindexing stopped at unreadable block file blk%05u.dat\n",
                      static_cast<unsigned>(file));
            NodeUiSignals::EmitInitError(TranslateAndFormat(
                "Reindexing could not read block file %s; later block files were not read. "
                "Check the file and restart with -reindex.",
                fs::PathToString(BlockFilePathForPos(FlatFilePos(file, 0)))));
            // Marks the shutdown as caused by an error, which NodeExitStatus turns into a failing
            // exit code. The reindexing mark stays set in the database here as well.
            RequestShutdownAfterError();
            return;
        }
        // Files after a missing one are never reached: say so.
        for (int later = file + 1; later <= file + 8; ++later) {
            // Example: with files 0 to 4 and 6 on disk the rebuild ends at 5. This probe then
            // looks at 6 to 13, finds 6 and warns once, naming both 5 and 6. A gap of more than
            // eight files is not noticed.
            std::error_code ec;
            if (fs::exists(BlockFilePathForPos(FlatFilePos(later, 0)), ec)) {
                NodeUiSignals::EmitInitWarning(TranslateAndFormat(
                    "Reindexing stopped at missing block file blk%05u.dat; block file "
                    "blk%05u.dat and later ones were not read.",
                    file, later));
                break;
            }
        }
        // The mark in the database goes first and the flag in memory after it; both were set for
        // the rebuild. Only a pass that reached the end of the store gets this far.
        g_block_tree_db->WriteReindexing(false);
        g_reindexing = false;
        LogPrintf("Reindexing finished\n");
        // LoadChainstateOnce leaves the genesis block out while reindexing, as it is expected in
        // the first file. This call makes up for that when no file contained it.
        LoadGenesisBlock(chainparams);
    }

    // Used up to twice, before the external files and after them. A failure to connect is treated
    // as a serious error that ends the node, not as a reason to try the next chainstate.
    const auto activate_best_chains = [&] {
        for (Chainstate* chainstate : chainman.ListChainstates()) {
            BlockCheckState state;
            if (!chainstate->ActivateBestChain(state, chainparams, nullptr)) {
                LogPrintf("Failed to connect best block (%s)\n", state.ToString());
                RequestShutdownAfterError();
                return false;
            }
        }
        return true;
    };
    // A new node's genesis block becomes its tip before the files' blocks
    // join the index beneath it: the index is never more than genesis
    // without a chain to hang from.
    if (!import_paths.empty() && !activate_best_chains()) return;

    for (const fs::path& path : import_paths) {
        FILE* file = fsbridge::OpenCFile(path, "rb");
        // An unreadable import file costs only its own blocks: the loop goes on with the next one.
        // That is more lenient than the reindex above, where the files are the node's own data.
        if (file == nullptr) {
            LogPrintf("Warning: Could not open blocks file %s\n", fs::PathToString(path));
            continue;
        }
        LogPrintf("Importing blocks file %s...\n", fs::PathToString(path));
        LoadExternalBlockFile(chainparams, file);
        if (IsShutdownPending()) {
            LogPrintf("Shutdown requested. Exit %s\n", "ThreadImport");
            return;
        }
    }

    // Connects whatever the two loading steps added to the index. A plain start without either
    // still passes through here, and a new node gets its genesis tip this way.
    if (!activate_best_chains()) return;

    if (args.GetFlagArg("-stopafterblockimport", DEFAULT_STOPAFTERBLOCKIMPORT)) {
        LogPrintf("Stopping after block import\n");
        RequestShutdown();
        // Leaves the flag to the guard's destructor and does not load the mempool, since the node
        // is about to stop.
        return;
    }
    // The flag is lowered before the mempool is read, so that loading does not run under a state
    // that says blocks are still being imported.
    importing.Leave();
    GetActiveChainstate().LoadMempoolIfEnabled(args);
}

// There can be one active guard at a time: a second one aborts on the assertion, as the first to
// finish would otherwise lower the flag under the other.
ImportingFlagGuard::ImportingFlagGuard() {
    assert(!g_importing && "fImporting == false");
    g_importing = true;
}

void ImportingFlagGuard::Leave() {
    // Makes a second call harmless. ImportBlocks calls Leave itself on the normal path and the
    // destructor calls it again.
    if (!m_active) return;
    assert(g_importing && "fImporting == true");
    g_importing = false;
    m_active = false;
}

// Covers the early returns of ImportBlocks and a closure that is destroyed without having reached
// Leave.
ImportingFlagGuard::~ImportingFlagGuard() { Leave(); }

// Plain function so that its address can be handed to OpenCoinsDatabase as the callback for read
// errors.
void DatabaseReadErrorCallback() { ShowCoinsReadError(); }

namespace {

// The chain-state load of one attempt; false with `error` set when it
// failed, false with `error` empty when a shutdown cut it short.
bool LoadChainstateOnce(NodeContext& node, const CachePartition& cache, bool reset,
                        bool reindex_chainstate, bilingual_str& error, bool& fatal) {
    const CChainParams& chainparams = ActiveChainParams();
    ChainstateManager& chainman = *node.chainman;
    try {
        // Held for the whole first part, so no other thread sees a half-built block index or a
        // chainstate without its cache.
        LOCK(cs_main);
        assert(node.mempool);
        // The budgets and the block index are set up after this, because everything below works on
        // the chainstates it creates. The mempool has to exist already, hence the assertion.
        chainman.CreateChainstate(*node.mempool);
        chainman.m_coinstip_cache_budget = cache.coins;
        chainman.m_coinsdb_cache_budget = cache.coins_db;
        // This function may be a second attempt after a failed one, so index entries left from the
        // first have to go before anything is loaded.
        DiscardLoadedBlockIndex(node.mempool.get(), chainman);
        // Needed although the next line assigns a new object: make_unique would run first, and the
        // old and new objects would then both have the same database open.
        g_block_tree_db.reset();
        g_block_tree_db =
            std::make_unique<CBlockTreeDB>(static_cast<size_t>(cache.block_tree_db), false, reset);
        if (reset) {
            // Records the rebuild on disk before it begins. Only ImportBlocks takes the mark back,
            // after the last block file has been read.
            g_block_tree_db->WriteReindexing(true);
            if (fPruneMode) RemoveUnusableBlockFiles();
        }
        // Returns with an empty error. LoadChainstateWithRetry reads that as "cut short" and not
        // as damage, so no question about a rebuild is asked.
        if (IsShutdownPending()) return false;
        if (!chainman.LoadBlockIndexes(chainparams)) {
            if (!IsShutdownPending()) error = Translate("Error loading block database");
            return false;
        }
        // An index that has blocks but lacks this network's genesis belongs to another network. It
        // is marked fatal so that the user is not offered a rebuild, which would wipe a directory
        // that was merely chosen by mistake. An empty index passes, as a new node has one.
        if (!chainman.m_blockman.m_block_index.empty() &&
            chainman.m_blockman.LookupBlockIndex(chainparams.GetConsensus().hashGenesisBlock) ==
                nullptr) {
            fatal = true;
            error = Translate("Incorrect or no genesis block found. Wrong datadir for network?");
            return false;
        }
        // Block files deleted by earlier pruning do not come back by dropping the option, so a
        // full history needs a rebuild. The error is not fatal: the retry loop offers that
        // rebuild.
        if (fHavePruned && !fPruneMode) {
            error = Translate(
                "You need to rebuild the database using -reindex to go back to unpruned mode.  "
                "This will redownload the entire blockchain");
            return false;
        }
        // While reindexing, the genesis block is left to ImportBlocks, which reads it from the
        // files or adds it afterwards.
        if (!g_reindexing && !LoadGenesisBlock(chainparams)) {
            error = Translate("Error initializing block database");
            return false;
        }
        // The steps per chainstate build on each other: open the database, convert an old format,
        // finish a flush that was interrupted, and only then put the cache on top and load the
        // tip. A cache created earlier would rest on coins that the two repair steps still change.
        for (Chainstate* chainstate : chainman.ListChainstates()) {
            chainstate->OpenCoinsDatabase(static_cast<size_t>(cache.coins_db), false,
                                          reset || reindex_chainstate, "chainstate", fs::path(),
                                          DatabaseReadErrorCallback);
            if (!chainstate->CoinsDB().UpgradeLegacyCoins()) {
                error = Translate("Error upgrading chainstate database");
                return false;
            }
            if (!chainstate->ReplayBlocks(chainparams)) {
                error = Translate(
                    "Unable to replay blocks. You will need to rebuild the database using "
                    "-reindex-chainstate.");
                return false;
            }
            chainstate->CreateCoinsCache(static_cast<size_t>(cache.coins));
            assert(chainstate->CanFlushToDisk() && "chainstate->CanFlushToDisk()");
            // A wiped or empty coins database has no tip to load; ImportBlocks will build that
            // chain later.
            if (!reset && !reindex_chainstate && !CoinsTipIsEmpty(*chainstate)) {
                if (!chainstate->LoadTipFromCoinsDb(chainparams)) {
                    error = Translate("Error initializing block database");
                    return false;
                }
                assert(chainstate->m_chain.Tip() != nullptr &&
                       "chainstate->m_chain.Tip() != nullptr");
            }
        }
    } catch (const std::exception& e) {
        LogPrintf("%s\n", e.what());
        error = Translate("Error opening block database");
        // A non-fatal error, so a damaged database that throws on opening leads to the rebuild
        // question and not to a crash.
        return false;
    }

    const std::vector<Chainstate*> chainstates = chainman.ListChainstates();
    // Runs between the two locked sections, with cs_main released. After a reset the index was
    // just emptied, so there is nothing to rewind.
    if (!reset) {
        for (Chainstate* chainstate : chainstates) {
            g_node_ui_signals.EmitInitMessage(Translate("Rewinding blocks...").m_translated);
            if (!chainstate->RewindBlockIndex(chainparams)) {
                error = Translate(
                    "Unable to rewind the database to a pre-fork state. You will need to "
                    "redownload the blockchain");
                return false;
            }
        }
    }

    try {
        LOCK(cs_main);
        const ArgsManager& args = *node.args;
        for (Chainstate* chainstate : chainman.ListChainstates()) {
            // Without a loaded tip there is nothing to verify; this is the same condition under
            // which loading the tip was skipped above.
            if (reset || reindex_chainstate || CoinsTipIsEmpty(*chainstate)) continue;
            g_node_ui_signals.EmitInitMessage(Translate("Verifying blocks...").m_translated);
            const int64_t check_blocks = args.GetIntegerArg("-checkblocks", DEFAULT_CHECKBLOCKS);
            // Only informs the user. The requested number is passed on unchanged, and the blocks
            // that pruning left limit the check.
            if (fHavePruned && check_blocks > BLOCKS_KEPT_BELOW_TIP) {
                LogPrintf(
                    "Prune: pruned datadir may not have more than %d blocks; only checking "
                    "available blocks\n",
                    BLOCKS_KEPT_BELOW_TIP);
            }
            const CBlockIndex* tip = chainstate->m_chain.Tip();
            // The RPC calls that wait for a block learn the starting tip here, before the first
            // new block is announced.
            RecordLatestBlockForWaiters(tip);
            // A tip more than 7200 seconds ahead of the adjusted time points to a wrong clock more
            // often than to bad data, so the message advises checking the clock before rebuilding.
            if (tip != nullptr && tip->GetBlockTime() > AdjustedNetworkTime() + 2 * 60 * 60) {
                error = Translate(
                    "The block database contains a block which appears to be from the future. "
                    "This may be due to your computer's date and time being set incorrectly. "
                    "Only rebuild the block database if you are sure that your computer's date "
                    "and time are correct");
                return false;
            }
            // Verification costs time and is done for the chainstate in use only; others were
            // still loaded and had their tip time checked.
            if (chainstate == &chainman.GetActiveChainstate()) {
                BlockVerifier verifier;
                if (!verifier.VerifyDB(
                        chainparams, chainstate->CoinsDB(),
                        static_cast<int>(args.GetIntegerArg("-checklevel", DEFAULT_CHECKLEVEL)),
                        static_cast<int>(check_blocks))) {
                    error = Translate("Corrupted block database detected");
                    return false;
                }
            }
        }
    } catch (const std::exception& e) {
        LogPrintf("%s\n", e.what());
        error = Translate("Error opening block database");
        return false;
    }
    return true;
}

// The load loop with the rebuild question. Returns: false when start-up
// must end (reported already, or a shutdown).
bool LoadChainstateWithRetry(NodeContext& node, const CachePartition& cache,
                             bool reindex_chainstate) {
    // One pass loads the chain state; a failed one may lead to a second with a full rebuild.
    // Example: damage on a normal start gives an error, the user agrees, g_reindexing becomes true
    // and the next pass starts with empty databases. A failure of that pass is final.
    bool loaded = false;
    while (!loaded && !IsShutdownPending()) {
        // Read anew on every pass, since agreeing to a rebuild changes the flag at the end of the
        // previous one.
        const bool reset = g_reindexing;
        bilingual_str error;
        bool fatal = false;
        g_node_ui_signals.EmitInitMessage(Translate("Loading block index...").m_translated);
        const int64_t start_ms = SystemTimeMillis();
        loaded = LoadChainstateOnce(node, cache, reset, reindex_chainstate, error, fatal);
        if (fatal) return NodeUiSignals::EmitInitError(error);
        if (loaded) {
            LogPrintf(" block index %15dms\n", SystemTimeMillis() - start_ms);
            break;
        }
        if (IsShutdownPending()) break;
        // A failure without text and without a pending shutdown gives the user nothing to decide,
        // so the pass is simply repeated.
        if (error.empty()) continue;
        // The rebuild itself has failed, so offering another one would lead round in a circle.
        if (reset) return NodeUiSignals::EmitInitError(error);
        const bilingual_str question =
            ConcatBilingual(ConcatBilingual(error, Untranslated(".\n\n")),
                            Translate("Do you want to rebuild the block database now?"));
        // Takes two texts: the question for an interface that can ask, and a plain statement with
        // the options to use for one that cannot. Without a confirmation the result is false and
        // the start-up ends.
        const bool rebuild = g_node_ui_signals.EmitQuestion(
            question,
            error.m_original + ".\nPlease restart with -reindex or -reindex-chainstate to recover.",
            "", StyleError | ButtonAbort);
        if (!rebuild) {
            LogPrintf("Aborted block database rebuild. Exiting.\n");
            return false;
        }
        g_reindexing = true;
        // The user may have asked to stop while the question was open. Choosing to rebuild is the
        // later decision, and without this the loop condition would end the start at once.
        CancelShutdownRequest();
    }
    if (IsShutdownPending()) {
        LogPrintf("Shutdown requested. Exiting.\n");
        return false;
    }
    return true;
}

// Logs what ComputeCachePartition decided. The mempool figure is given in megabytes of 1000000
// bytes and converted, so -maxmempool=300 appears as 286.1 MiB.
void LogCachePartition(const ArgsManager& args, const CachePartition& cache) {
    const double mib = 1.0 / (1 << 20);
    LogPrintf("Cache configuration:\n");
    LogPrintf("* Using %.1f MiB for block index database\n", cache.block_tree_db * mib);
    if (args.GetFlagArg("-txindex", DEFAULT_TXINDEX)) {
        LogPrintf("* Using %.1f MiB for transaction index database\n", cache.tx_index * mib);
    }
    for (BlockFilterType type : EnabledFilterTypes) {
        LogPrintf("* Using %.1f MiB for %s block filter index database\n", cache.filter_index * mib,
                  NameOfBlockFilterType(type));
    }
    LogPrintf("* Using %.1f MiB for chain state database\n", cache.coins_db * mib);
    LogPrintf(
        "* Using %.1f MiB for in-memory UTXO set (plus up to %.1f MiB of unused mempool "
        "space)\n",
        cache.coins * mib,
        args.GetIntegerArg("-maxmempool", DEFAULT_MAX_MEMPOOL_SIZE) * 1000000 * mib);
}

// A proxy option's address with the default port 9050.
bool ResolveProxy(const std::string& text, bool randomize, ProxySetting& proxy) {
    // The setting is written only after the address has been resolved. Names are looked up only if
    // -dns allows it, so NameLookupAllowed has to be set before the first call.
    CService service;
    if (!ResolveService(text, service, 9050, NameLookupAllowed)) return false;
    proxy = ProxySetting{service, randomize};
    return proxy.IsValid();
}

// The ban manager, the connection manager, the mempool, the peer manager,
// the user agent and the network settings.
bool InitNodeComponents(NodeContext& node, uint64_t& upload_target) {
    const ArgsManager& args = *node.args;
    const CChainParams& chainparams = ActiveChainParams();

    // The assertions in this function require a context that is new or has been through Shutdown,
    // which empties these members.
    assert(!node.banman);
    node.banman = std::make_unique<BanMan>(
        GetDataDirectory() / "banlist.dat", &g_ban_notifications,
        args.GetIntegerArg("-bantime", BanMan::DEFAULT_MISBEHAVING_BANTIME));
    assert(!node.connman);
    const uint64_t below_max = std::numeric_limits<uint64_t>::max();
    node.connman = std::make_unique<CConnman>(RandomBelow(below_max), RandomBelow(below_max),
                                              args.GetFlagArg("-networkactive", true));
    assert(!node.mempool);
    // The pool is given the address of the shared fee estimator, whose stored estimates are read
    // later, after the chain state has been loaded.
    node.mempool = std::make_unique<CTxMemPool>(&NodeFeeEstimator());
    const int64_t ratio = std::clamp<int64_t>(
        args.GetIntegerArg("-checkmempool", chainparams.ConsistencyChecksDefault() ? 1 : 0), 0,
        1000000);
    // The option counts transactions per check and the pool wants a probability: 4 becomes 0.25.
    // Zero must not reach the division and leaves the checks as the new pool has them.
    if (ratio != 0) node.mempool->SetCheckFrequency(1.0 / static_cast<double>(ratio));
    assert(node.chainman == nullptr);
    node.chainman = &g_chainman;
    // Created after the connection manager, ban manager, mempool and scheduler because it keeps
    // using them. Shutdown therefore resets it before those four.
    node.peer_manager =
        std::make_unique<PeerManager>(chainparams, *node.connman, node.banman.get(),
                                      *node.scheduler, *node.chainman, *node.mempool);
    // The signals get a bare pointer and do not own the peer manager. Shutdown withdraws the
    // registration before the object is destroyed.
    RegisterValidationInterface(node.peer_manager.get());
    // Transactions the node broadcasts (RPC, wallets) are announced to peers;
    // the hook is called with the main lock held (checked at run time: clang
    // sees no call through a std::function).
    SetRelayTransactionHook(
        [peer_manager = node.peer_manager.get()](const uint256& txid, const uint256& wtxid) {
            AssertLockHeld(::cs_main);
            peer_manager->RelayTransaction(txid, wtxid);
        });

    std::vector<std::string> comments;
    for (const std::string& comment : args.GetStringList("-uacomment")) {
        // The comment has to come back from the filter unchanged. Refusing it is clearer to the
        // user than announcing a silently altered text to peers.
        if (comment != KeepSafeCharacters(comment, SafeCharSet::UserAgentComment)) {
            return NodeUiSignals::EmitInitError(
                TranslateAndFormat("User Agent comment (%s) contains unsafe characters.", comment));
        }
        comments.push_back(comment);
    }
    g_user_agent_text = BuildUserAgent(CLIENT_NAME, CLIENT_VERSION, comments);
    // Checked on the finished text, because the name, the version and the separators count as well
    // as the comments.
    if (g_user_agent_text.size() > MAX_SUBVERSION_LENGTH) {
        return NodeUiSignals::EmitInitError(TranslateAndFormat(
            "Total length of network version string (%i) exceeds maximum length (%i). Reduce "
            "the number or size of uacomments.",
            g_user_agent_text.size(), MAX_SUBVERSION_LENGTH));
    }

    if (args.IsOptionSet("-onlynet")) {
        std::set<NetworkId> nets;
        for (const std::string& name : args.GetStringList("-onlynet")) {
            const NetworkId net = NetworkFromName(name);
            if (net == NETWORK_UNROUTABLE) {
                return NodeUiSignals::EmitInitError(
                    TranslateAndFormat("Unknown network specified in -onlynet: '%s'", name));
            }
            nets.insert(net);
        }
        // Works by exclusion: each network that was not named is made unreachable. With
        // "-onlynet=ipv4" this covers every other value below NET_MAX.
        for (int n = 0; n < NET_MAX; ++n) {
            const NetworkId net = static_cast<NetworkId>(n);
            if (nets.count(net) == 0) SetNetworkReachable(net, false);
        }
    }

    // Has to come before the proxy, onion and external addresses below, which pass it on when they
    // are resolved.
    NameLookupAllowed = args.GetFlagArg("-dns", DEFAULT_NAME_LOOKUP);
    const bool randomize = args.GetFlagArg("-proxyrandomize", DEFAULT_PROXYRANDOMIZE);

    const std::string proxy_text = args.GetStringArg("-proxy", "");
    // Onion addresses start out unreachable, whatever -onlynet said, because reaching them takes a
    // proxy. Either -proxy or -onion can turn them on below.
    SetNetworkReachable(NETWORK_ONION, false);
    // The text "0" is what "-noproxy" leaves behind. It means no proxy and must not be resolved as
    // an address.
    if (!proxy_text.empty() && proxy_text != "0") {
        ProxySetting proxy;
        if (!ResolveProxy(proxy_text, randomize, proxy)) {
            return NodeUiSignals::EmitInitError(
                TranslateAndFormat("Invalid -proxy address or hostname: '%s'", proxy_text));
        }
        SetProxyForNetwork(NETWORK_IPV4, proxy);
        SetProxyForNetwork(NETWORK_IPV6, proxy);
        SetProxyForNetwork(NETWORK_ONION, proxy);
        // Names are resolved through the proxy as well, so that a DNS query does not bypass it.
        SetNameResolutionProxy(proxy);
        SetNetworkReachable(NETWORK_ONION, true);
    }

    const std::string onion_text = args.GetStringArg("-onion", "");
    // Evaluated after -proxy, so -onion has the last word on onion addresses: "-proxy=...
    // -noonion" sends IPv4 and IPv6 through the proxy but turns onion addresses off, and a
    // separate -onion address replaces the general one for that network only.
    if (onion_text == "0") {
        SetNetworkReachable(NETWORK_ONION, false);
    } else if (!onion_text.empty()) {
        ProxySetting proxy;
        if (!ResolveProxy(onion_text, randomize, proxy)) {
            return NodeUiSignals::EmitInitError(
                TranslateAndFormat("Invalid -onion address or hostname: '%s'", onion_text));
        }
        SetProxyForNetwork(NETWORK_ONION, proxy);
        SetNetworkReachable(NETWORK_ONION, true);
    }

    g_listen = args.GetFlagArg("-listen", DEFAULT_LISTEN);
    g_discover = args.GetFlagArg("-discover", true);

    for (const std::string& text : args.GetStringList("-externalip")) {
        CService addr;
        if (!ResolveService(text, addr, ListenPort(), NameLookupAllowed) ||
            !addr.IsValidAddress()) {
            return NodeUiSignals::EmitInitError(CannotResolveAddressText("externalip", text));
        }
        // Addresses the user names are entered with the manual score, which sets them apart from
        // addresses found by discovery.
        AddLocal(addr, SCORE_MANUAL);
    }

    std::vector<bool> asmap;
    bilingual_str asmap_error;
    if (!LoadAsmapOption(args, asmap, asmap_error)) {
        return NodeUiSignals::EmitInitError(asmap_error);
    }
    // An empty map means the option is not in use, and the address manager keeps its ordinary
    // grouping. The map has to be set before connections start to fill the address tables.
    if (!asmap.empty()) node.connman->AddressManager().SetAsmap(std::move(asmap));

    if (!StartZmqNotifications(node)) return false;

    // MiB become bytes by the shift: 5 gives 5242880. Without the option the target is 0, which
    // means no limit.
    upload_target = args.IsOptionSet("-maxuploadtarget")
                        ? static_cast<uint64_t>(args.GetIntegerArg("-maxuploadtarget", 0)) << 20
                        : 0;
    return true;
}

// The connection manager's options from the settings and the network
// options. Returns: false after an init error.
bool FillConnectionOptions(const NodeContext& node, uint64_t upload_target, int best_height,
                           CConnman::Options& options) {
    // Gathers settings from globals, options and components into one structure without starting
    // anything. It runs after the import thread has started and the genesis block is connected, so
    // the height and services it copies are those of the loaded node.
    const ArgsManager& args = *node.args;
    options.local_services = NodeLocalServices;
    options.max_connections = MaxConnections;
    options.full_relay_slots = std::min(MAX_OUTBOUND_FULL_RELAY_CONNECTIONS, MaxConnections);
    // Gets what the full-relay slots leave of the connection limit. The first share cannot exceed
    // the limit, so the difference cannot be negative; with a limit of 0 both shares are 0.
    options.block_relay_slots =
        std::min(MAX_BLOCK_RELAY_ONLY_CONNECTIONS, MaxConnections - options.full_relay_slots);
    options.max_addnode = MAX_ADDNODE_CONNECTIONS;
    options.max_feeler = MAX_FEELER_CONNECTIONS;
    options.best_height = best_height;
    // These three are plain pointers to objects that must outlive the network threads. Shutdown
    // joins those threads before it resets the peer manager and the ban manager.
    options.client_interface = &g_node_ui_signals;
    options.msgproc = node.peer_manager.get();
    options.ban_manager = node.banman.get();
    // The option counts units of 1000 bytes: 5000 gives 5000000.
    options.send_buffer_max =
        static_cast<uint32_t>(1000 * args.GetIntegerArg("-maxsendbuffer", DEFAULT_MAX_SEND_BUFFER));
    options.receive_flood_size = static_cast<uint32_t>(
        1000 * args.GetIntegerArg("-maxreceivebuffer", DEFAULT_MAX_RECEIVE_BUFFER));
    options.added_nodes = args.GetStringList("-addnode");
    options.upload_timeframe = UPLOAD_TARGET_TIMEFRAME;
    options.upload_target = upload_target;
    options.handshake_timeout = PeerConnectTimeout;

    const uint16_t onion_port = ActiveBaseChainParams().OnionServiceTargetPort();
    for (const std::string& bind : args.GetStringList("-bind")) {
        CService addr;
        const size_t eq = bind.rfind('=');
        if (eq == std::string::npos) {
            if (ResolveService(bind, addr, ListenPort(), false)) {
                options.binds.push_back(addr);
                continue;
            }
        } else if (bind.substr(eq + 1) == "onion") {
            if (ResolveService(bind.substr(0, eq), addr, onion_port, false)) {
                options.onion_binds.push_back(addr);
                continue;
            }
        }
        // Reached by an address that does not resolve and by a tag other than "onion"; a
        // successful branch has already moved on to the next entry. Names are not looked up for
        // bind addresses, whatever -dns says.
        return NodeUiSignals::EmitInitError(CannotResolveAddressText("bind", bind));
    }
    // Without an explicit onion address the local loopback is used, so the list is not empty
    // afterwards. AppInitMain relies on this when it takes the first entry for the onion service.
    if (options.onion_binds.empty()) {
        in_addr loopback;
        // The address field of in_addr is in network byte order, so the constant has to be
        // converted.
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        options.onion_binds.push_back(CService::FromInAddr(loopback, onion_port));
    }
    for (const std::string& text : args.GetStringList("-whitebind")) {
        WhitebindEntry entry;
        bilingual_str error;
        if (!ParseWhitebind(text, entry, error)) return NodeUiSignals::EmitInitError(error);
        options.whitebinds.push_back(entry);
    }
    for (const std::string& text : args.GetStringList("-whitelist")) {
        WhitelistEntry entry;
        bilingual_str error;
        if (!ParseWhitelist(text, entry, error)) return NodeUiSignals::EmitInitError(error);
        options.whitelisted_ranges.push_back(entry);
    }
    options.seed_nodes = args.GetStringList("-seednode");
    // Any form of -connect turns automatic connections off, including "-noconnect", which shows up
    // as a single "0". That value is then not taken for a peer, and the node makes no outgoing
    // connections of its own.
    options.auto_outbound = !args.IsOptionSet("-connect");
    const std::vector<std::string> connect = args.GetStringList("-connect");
    if (!options.auto_outbound && !(connect.size() == 1 && connect[0] == "0")) {
        options.specified_outgoing = connect;
    }
    return true;
}

}  // namespace

// Prepares a pruned block store for reindexing. ImportBlocks reads files from number 0 to the
// first gap, so block files behind a gap could not be used and only take up space. Undo files are
// removed outright. It deletes data from disk and is called only when a reset meets prune mode.
void RemoveUnusableBlockFiles() {
    LogPrintf("Removing unusable blk?????.dat and rev?????.dat files for -reindex with -prune\n");
    std::map<std::string, fs::path> block_files;
    for (const auto& entry : fs::directory_iterator(GetBlocksDirectory())) {
        const std::string name = fs::PathToString(entry.path().filename());
        // A matching name has 12 characters: a 3-letter prefix, five digits and ".dat". Everything
        // else in the directory is left alone.
        if (!entry.is_regular_file() || name.size() != 12 || name.substr(8) != ".dat") continue;
        if (name.compare(0, 3, "blk") == 0) {
            // Keyed by the five digits. Because they have equal width, the map's text order is
            // also the numeric order that the next loop needs, whatever order the directory lists
            // them in.
            block_files[name.substr(3, 5)] = entry.path();
        } else if (name.compare(0, 3, "rev") == 0) {
            fs::remove(entry.path());
        }
    }
    // Example with files 00000, 00001 and 00003: the first two match 0 and 1 and stay, 3 does not
    // match 2 and is deleted. The counter then becomes -1, which the numbers of later files do not
    // match, so those go as well.
    int next = 0;
    for (const auto& [number, path] : block_files) {
        int parsed = -1;
        if (ParseInt32Strict(number, &parsed) && parsed == next) {
            ++next;
            continue;
        }
        // Every file from the first gap on goes.
        next = -1;
        fs::remove(path);
    }
}

// Main start-up, to be called after the options have been validated and the data directory locked.
// The order matters throughout: scheduler before components, RPC early with a warm-up status,
// chain state before indexes and wallets, network last. A false result may come from any depth and
// leaves threads and components behind, so the caller still has to run Shutdown. tip_info may be
// null and is otherwise filled with the loaded tip.
bool AppInitMain(const util::Ref& context, NodeContext& node,
                 interfaces::BlockAndHeaderTipInfo* tip_info) REQUIRES(!GenesisWaitMutex) {
    assert(node.args);
    const ArgsManager& args = *node.args;
    const CChainParams& chainparams = ActiveChainParams();

    if (!AppInitProcessSteps(node)) return false;
    // A relative path works but changes its meaning with the working directory, hence a warning
    // only.
    if (args.IsOptionSet("-datadir") &&
        !fs::PathFromString(args.GetStringArg("-datadir", "")).is_absolute()) {
        LogPrintf(
            "Warning: relative datadir option '%s' specified, which will be interpreted "
            "relative to the current working directory '%s'. This is fragile, because if "
            "tarnvale is started in the future from a different location, it will be unable to "
            "locate the current data files. There could also be data loss if tarnvale is "
            "started while in a temporary directory.\n",
            args.GetStringArg("-datadir", ""), fs::PathToString(fs::current_path()));
    }

    // Both caches are set up before script checks can run, that is, before the worker threads and
    // the chain load further down.
    SetUpSignatureCache();
    SetUpScriptExecutionCache();

    const int script_threads =
        ScriptCheckThreadCount(args.GetIntegerArg("-par", DEFAULT_SCRIPTCHECK_THREADS),
                               static_cast<int>(std::thread::hardware_concurrency()));
    LogPrintf("Script verification uses %d additional threads\n", script_threads);
    // With no extra threads the queue stays switched off and scripts are checked on the thread
    // that connects the block.
    if (script_threads >= 1) {
        g_use_script_check_queue = true;
        g_script_check_queue.StartWorkerThreads(script_threads);
    }

    assert(!node.scheduler);
    node.scheduler = std::make_unique<CScheduler>();
    // The thread starts with an empty schedule and picks up tasks as they are added. It captures
    // the node by reference, so the context must outlive it.
    NodeThreadGroup.emplace_back([&node] { SchedulerThreadBody(node); });
    node.scheduler->scheduleEvery(FeedPeriodicEntropy, 60000);
    // Has to precede InitNodeComponents, where the peer manager and the ZMQ publisher register for
    // validation signals that are delivered through this scheduler.
    GlobalMainSignals().AttachScheduler(*node.scheduler);

    // The command table is complete also without "-server": the GUI's
    // console calls it in process. So is the waiters' tip hook.
    RegisterNodeRpcTables(g_rpcCommandTable);
    // The wallet commands enter the table before the servers start, so a client does not see an
    // incomplete table.
    for (auto& client : node.chain_client_list) client->registerRpcs();
    if (!g_rpc_hooks_connected) {
        ConnectRpcStartedSignal(OnRpcStarted);
        ConnectRpcStoppedSignal(OnRpcStopped);
        g_rpc_hooks_connected = true;
    }
    // Called directly because the start signal comes only with -server, while the waiting commands
    // can also be used in process. With the server on, the second call finds the hook connected.
    OnRpcStarted();
    // Started long before the node is ready, so that clients can follow the loading through the
    // warm-up messages.
    if (!AppInitServers(args, context)) return false;
    if (args.GetFlagArg("-server", false)) {
        node.rpc_interruption_point = CheckRpcStillRunning;
    }
    for (auto& client : node.chain_client_list) {
        // Wallet settings are checked before the chain is loaded, so a mistake there does not cost
        // the user the long load first.
        if (!client->checkWalletSettings()) return false;
    }

    uint64_t upload_target = 0;
    if (!InitNodeComponents(node, upload_target)) return false;

    // Chain state.
    g_reindexing = args.GetFlagArg("-reindex", false);
    // Unlike g_reindexing this is a local choice for the current start: it empties the coins
    // database but keeps the block index and the block files.
    const bool reindex_chainstate = args.GetFlagArg("-reindex-chainstate", false);
    const CachePartition cache = ComputeCachePartition(args, EnabledFilterTypes.size());
    LogCachePartition(args, cache);
    if (!LoadChainstateWithRetry(node, cache, reindex_chainstate)) return false;

    // Set before the read, and after the last step that can fail on a damaged chain state. From
    // here on Shutdown writes the estimates back.
    FeeEstimatesLoaded = true;
    ReadFeeEstimatesFile(NodeFeeEstimator(), FeeEstimatesPath());

    // The indexes follow the loaded chain on threads of their own.
    if (args.GetFlagArg("-txindex", DEFAULT_TXINDEX)) {
        // The reindexing flag is passed on so that the index starts over together with the block
        // store. It has to be read here, because the import thread started below clears it when it
        // is done.
        g_transaction_index = std::make_unique<TxIndex>(cache.tx_index, false, g_reindexing);
        g_transaction_index->Start();
    }
    for (BlockFilterType type : EnabledFilterTypes) {
        CreateBlockFilterIndex(type, cache.filter_index, false, g_reindexing);
        // The lookup cannot miss, as the index for this type was created on the line before.
        FindBlockFilterIndex(type)->Start();
    }

    for (auto& client : node.chain_client_list) {
        // Wallets compare themselves with the chain while loading, so the chain state has to be in
        // place by now.
        if (!client->loadConfiguredWallets()) return false;
    }

    if (fPruneMode) {
        LogPrintf("Unsetting NODE_NETWORK on prune mode\n");
        // Such a node cannot serve the full history, so the bit for it goes; the limited bit set
        // at the top stays. This has to happen before the services are copied into the connection
        // options.
        NodeLocalServices &= ~SERVICE_NETWORK;
        // During a rebuild the files are still needed as input, so pruning waits.
        if (!g_reindexing) {
            for (Chainstate* chainstate : node.chainman->ListChainstates()) {
                g_node_ui_signals.EmitInitMessage(Translate("Pruning blockstore...").m_translated);
                chainstate->PruneAndFlush();
            }
        }
    }
    // The largest height stands for "not active on this network"; then none of the three bits is
    // announced.
    if (chainparams.GetConsensus().nSegwitHeight != std::numeric_limits<int32_t>::max()) {
        NodeLocalServices |= SERVICE_WITNESS | SERVICE_MWEB_LIGHT_CLIENT | SERVICE_MWEB;
    }

    // The two directories can lie on different disks through -blocksdir, so the space is checked
    // for each.
    for (const fs::path& dir : {GetDataDirectory(), GetBlocksDirectory()}) {
        if (!HasEnoughDiskSpace(dir)) {
            return NodeUiSignals::EmitInitError(
                TranslateAndFormat("Error: Disk space is low for %s", fs::PathToString(dir)));
        }
    }

    boost::signals2::connection genesis_wait;
    {
        LOCK(cs_main);
        // The test and the connection of the hook happen under one hold of cs_main, so a tip
        // cannot be set between them and missed. A node with a loaded chain needs no hook and sets
        // the flag at once.
        if (node.chainman->ActiveChain().Tip() != nullptr) {
            LOCK(GenesisWaitMutex);
            HaveGenesisFlag = true;
        } else {
            genesis_wait = g_node_ui_signals.ConnectBlockTip(GenesisWaitNotify);
        }
    }

    const std::string block_notify = args.GetStringArg("-blocknotify", "");
    if (!block_notify.empty()) {
        // The command is captured by value, since the hook goes on being called after this
        // function has returned.
        g_node_ui_signals.ConnectBlockTip(
            [block_notify](SynchronizationState state, const CBlockIndex* block) {
                BlockNotifyCommand(block_notify, state, block);
            });
    }

    std::vector<fs::path> import_paths;
    for (const std::string& path : args.GetStringList("-loadblock")) {
        import_paths.push_back(fs::PathFromString(path));
    }
    // A thread left over from an earlier start would be overwritten below, which ends the process;
    // Shutdown joins it.
    assert(!LoadBlockThread.joinable());
    // Raised before the thread runs: what starts meanwhile (the wallets'
    // resubmission of their unconfirmed transactions) sees the blocks still
    // loading, however late the thread is scheduled.
    auto importing = std::make_unique<ImportingFlagGuard>();
    // The guard moves into the closure and so lives as long as the thread's work. The paths are
    // copied, but node and args are references: Shutdown joins this thread before it clears
    // either.
    LoadBlockThread = std::thread([&node, import_paths, &args, importing = std::move(importing)] {
        RunNamedThread("loadblk", [&node, &import_paths, &args, &importing] {
            ImportBlocks(*node.chainman, import_paths, args, *importing);
        });
    });

    {
        WAIT_LOCK(GenesisWaitMutex, lock);
        while (!HaveGenesisFlag && !IsShutdownPending()) {
            // Wakes every 500 milliseconds as well as on a notification, because a shutdown
            // request sets a flag but does not signal this condition. The wait is needed so that
            // the code below finds a chain with a tip.
            GenesisWaitCondition.wait_for(lock, std::chrono::milliseconds(500));
        }
        // Does nothing if the hook was never connected, as the connection object is then empty.
        genesis_wait.disconnect();
    }
    if (IsShutdownPending()) return false;

    // Taken once under the lock and used for the log, the caller's tip information and the
    // connection options, although the import thread may already be adding blocks.
    int best_height = 0;
    {
        LOCK(cs_main);
        LogPrintf("block tree size = %u\n", node.chainman->m_blockman.m_block_index.size());
        const CChain& chain = node.chainman->ActiveChain();
        best_height = chain.Height();
        if (tip_info != nullptr) {
            const CBlockIndex* tip = chain.Tip();
            tip_info->tip_height = best_height;
            // Without a tip the genesis time stands in, so an interface shows a plausible date.
            tip_info->tip_time = tip != nullptr
                                     ? tip->GetBlockTime()
                                     : static_cast<int64_t>(chainparams.GenesisBlock().nTime);
            tip_info->tip_verification_progress =
                EstimateVerificationProgress(chainparams.TxStats(), tip);
            // There may be no best header yet; the two header fields then keep what the caller put
            // in them.
            if (g_best_header != nullptr) {
                tip_info->best_header_height = g_best_header->nHeight;
                tip_info->best_header_time = g_best_header->GetBlockTime();
            }
        }
    }
    LogPrintf("nBestHeight = %d\n", best_height);

    Discover();

    if (args.GetFlagArg("-upnp", DEFAULT_UPNP)) StartPortMapping();
    CConnman::Options options;
    if (!FillConnectionOptions(node, upload_target, best_height, options)) return false;
    if (args.GetFlagArg("-listenonion", DEFAULT_LISTEN_ONION)) {
        // Only the first onion address is used for the automatic service. FillConnectionOptions
        // guarantees that there is one.
        const CService& target = options.onion_binds.front();
        if (options.onion_binds.size() > 1) {
            NodeUiSignals::EmitInitWarning(
                TranslateAndFormat("More than one onion bind address is provided. Using %s for "
                                   "the automatically created Tor onion service.",
                                   target.ToTextWithPort()));
        }
        StartTorControl(target);
    }
    // Peers are let in only now, when chain state, indexes, wallets and services are settled,
    // since messages from them use all of these.
    if (!node.connman->Start(*node.scheduler, options)) return false;

    // Until this call RPC clients get the warm-up status; from here on their commands are carried
    // out.
    EndRpcWarmup();
    g_node_ui_signals.EmitInitMessage(Translate("Done loading").m_translated);

    for (auto& client : node.chain_client_list) client->startScheduledTasks(*node.scheduler);

    BanMan* banman = node.banman.get();
    // Holds a bare pointer taken from the node. Shutdown stops the scheduler and joins its thread
    // before it resets the ban manager, so the task cannot run on a deleted object.
    node.scheduler->scheduleEvery([banman] { banman->SaveBanList(); }, 900000);

    const std::string startup_notify = args.GetStringArg("-startupnotify", "");
    if (!startup_notify.empty()) NodeNotifyWorker().Queue(startup_notify, {});
    return true;
}

// ---------------------------------------------------------------------------
// Interrupt and shutdown

void Interrupt(NodeContext& node) {
    // Interrupting only signals and waits for nothing; Shutdown does the joining. Doing this for
    // all components first lets them wind down side by side. The null tests allow a call after a
    // start that broke off early.
    InterruptServers();
    HaltTorControl();
    InterruptPortMapping();
    if (node.connman) node.connman->InterruptThreads();
    if (g_transaction_index) g_transaction_index->RequestInterrupt();
    VisitBlockFilterIndexes([](BlockFilterIndex& index) { index.RequestInterrupt(); });
    // A start-up still at work (a reindex, the genesis wait) ends early
    // instead of finishing before the shutdown can go on.
    RequestShutdown();
}

// Tears down whatever a start has built, including one that failed half way. Threads are stopped
// first, then state is written while its owners still exist, then objects are destroyed in reverse
// order of dependence. The PID file, the directory lock and node.args come last. It does not
// request the shutdown itself; Interrupt or a signal has done that.
void Shutdown(NodeContext& node) {
    static Mutex shutdown_mutex;
    // Tries the lock instead of waiting for it: a second caller at the same time returns
    // immediately, possibly before the first one has finished.
    TRY_LOCK(shutdown_mutex, locked);
    if (!locked) return;
    // A completed shutdown left no registry: a second call has nothing left.
    if (node.args == nullptr) return;

    LogPrintf("%s: In progress...\n", "Shutdown");
    RenameCurrentThread("shutoff");
    if (node.mempool) node.mempool->BumpUpdateCounter(1);
    // Comes before the parts that RPC commands use are taken away; a command still running could
    // otherwise meet a deleted object.
    StopServers();
    // Wallets write their state early, while the chain is still there, and are closed only near
    // the end, after the remaining callbacks have been delivered.
    for (auto& client : node.chain_client_list) client->flushWallets();
    StopPortMapping();
    // Withdrawn before the peers are deleted, so no new validation event reaches a peer manager
    // that is losing its peers.
    if (node.peer_manager) RemoveValidationInterface(node.peer_manager.get());
    if (node.connman) {
        // Joined before the locks below are taken. A network thread may itself be waiting for the
        // main lock, and joining it while holding that lock would never end.
        node.connman->JoinThreads();
        // Outer lock: deleting the peers erases their states and orphans,
        // all in one hold (FinalizePeer takes both again, outside the node
        // list's lock).
        LOCK(cs_main);
        LOCK(g_orphans_lock);  // Outer lock: with the main lock, as said above.
        node.connman->CloseAllConnections();
    }
    JoinTorControl();
    // Only tells the loop to end. The thread is joined below, and the object stays until the end
    // because other parts still refer to it.
    if (node.scheduler) node.scheduler->Stop();
    if (LoadBlockThread.joinable()) LoadBlockThread.join();
    for (std::thread& thread : NodeThreadGroup) {
        if (thread.joinable()) thread.join();
    }
    NodeThreadGroup.clear();
    // The import thread connects blocks and uses this queue, so it has to be joined before the
    // workers go away.
    g_script_check_queue.StopWorkerThreads();
    g_use_script_check_queue = false;
    // Notification commands already queued still run; none starts later.
    StopNotifyCommands();
    StopAlertNotifications();

    // The hook holds a bare pointer to the peer manager and therefore has to be emptied before the
    // reset on the next line.
    SetRelayTransactionHook({});
    node.peer_manager.reset();
    node.connman.reset();
    node.banman.reset();

    // A pool that was not fully loaded is not written, or a shutdown during start-up would replace
    // the saved file with a partial or empty one.
    if (node.mempool && node.mempool->WasLoaded() &&
        node.args->GetIntegerArg("-persistmempool", DEFAULT_PERSIST_MEMPOOL) != 0) {
        // A failed write is logged by the writer and leaves the old file.
        (void)SaveMempoolToFile(*node.mempool);
    }
    if (FeeEstimatesLoaded) {
        // Transactions still waiting are dropped from the statistics before these are written, as
        // their outcome will not be seen in this run.
        NodeFeeEstimator().DropUnconfirmed();
        WriteFeeEstimatesFile(NodeFeeEstimator(), FeeEstimatesPath());
        FeeEstimatesLoaded = false;
    }

    // First of two flushes. It can itself produce notifications for wallets and indexes, so it is
    // followed by draining the queue, while those listeners are still registered.
    if (node.chainman != nullptr) {
        LOCK(cs_main);
        for (Chainstate* chainstate : node.chainman->ListChainstates()) {
            if (chainstate->CanFlushToDisk()) chainstate->ForceFlushStateToDisk();
        }
    }
    GlobalMainSignals().DrainCallbackQueue();
    if (g_transaction_index) {
        // Stopped after the drain, so the index has received the last block events. The same goes
        // for the filter indexes below.
        g_transaction_index->Stop();
        g_transaction_index.reset();
    }
    VisitBlockFilterIndexes([](BlockFilterIndex& index) { index.Stop(); });
    DropAllBlockFilterIndexes();
    // Second flush, for what has changed since the first. After it the coins views are destroyed,
    // and the block index database follows once no chainstate needs it.
    if (node.chainman != nullptr) {
        LOCK(cs_main);
        for (Chainstate* chainstate : node.chainman->ListChainstates()) {
            // Ends the background reading before the coins views it works on are reset.
            chainstate->StopReadAhead();
            if (chainstate->CanFlushToDisk()) {
                chainstate->ForceFlushStateToDisk();
                chainstate->m_coins_views.reset();
            }
        }
        g_block_tree_db.reset();
    }
    StopBlockStorageThreads();
    for (auto& client : node.chain_client_list) client->closeWallets();
    StopZmqNotifications();
    // Destroys the wallet clients after they have been closed and before the remaining validation
    // interfaces are dropped.
    node.chain_client_list.clear();
    UnregisterEveryValidationInterface();
    GlobalMainSignals().DetachScheduler();
    StopEccSigning();
    EccVerifyHandle.reset();

    node.mempool.reset();
    // Only the pointer is cleared: it refers to the global g_chainman, which the node does not
    // own.
    node.chainman = nullptr;
    // Kept until here because the peer manager, the connection manager and the validation signals
    // were using it; all three have let go by now.
    node.scheduler.reset();

    if (g_pid_file_created) {
        try {
            // A missing file only leads to a log line, and a failed removal is caught, so neither
            // keeps the lock below from being released.
            if (!fs::remove(PidFilePath(*node.args))) {
                LogPrintf("%s: Unable to remove PID file: File does not exist\n", "Shutdown");
            }
        } catch (const fs::filesystem_error& e) {
            LogPrintf("%s: Unable to remove PID file: %s\n", "Shutdown",
                      fsbridge::DescribeFileSystemError(e));
        }
        g_pid_file_created = false;
    }
    // Released after the databases are closed and the files written. Earlier, a second process
    // could start on the directory while this one is still writing.
    if (!g_locked_data_dir.empty()) {
        ReleaseDirectoryLock(g_locked_data_dir, ".lock");
        g_locked_data_dir.clear();
    }
    // Marks the shutdown as complete: a further call returns at its test near the top, and
    // RegisterNodeOptions accepts the context again.
    node.args = nullptr;
    LogPrintf("%s: done\n", "Shutdown");
}

// Success needs both a start that completed and a shutdown without an error. A node that ran for
// days and then stopped on a read error thus reports failure, and so does a start cut short by the
// user.
int NodeExitStatus(bool started) {
    // Whatever supervises the node must not read an error as success.
    return started && !ShutdownWasForError() ? EXIT_SUCCESS : EXIT_FAILURE;
}

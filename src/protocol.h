// The vocabulary of the peer-to-peer protocol: the 38 message types, the
// 24-byte header that starts every message, the service bits a node
// advertises, and inventory items.
//
// Wire conventions: a header is the 4-byte message start, a 12-byte command
// (the type name padded with NUL bytes), the payload size (32-bit
// little-endian) and the first 4 bytes of the payload's double SHA-256. An
// inventory item is its 32-bit little-endian type and the 32 hash bytes.
//
// Errors: CInv::GetCommand throws std::out_of_range for a type without a
// command text; CInv::ToText never fails. A command text longer than 12
// characters in the header constructor and InvToGenTxid on an item that is
// no transaction are programming errors (assertions).
//
// Thread safety: everything is constant after static initialisation except
// the near-tip flag, an atomic that any thread may read.
#ifndef TARNVALE_PROTOCOL_H
#define TARNVALE_PROTOCOL_H

#include <serialize.h>
#include <uint256.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Our protocol version, and the version "version" messages are written and
// read with (their address fields carry no time).
static constexpr int PROTOCOL_VERSION = 70017;
static constexpr int INIT_PROTO_VERSION = 209;

// The message type names, each at most 12 characters.
namespace NetMsgType {
extern const char* const VERSION;
extern const char* const VERACK;
extern const char* const ADDR;
extern const char* const ADDRV2;
extern const char* const SENDADDRV2;
extern const char* const INV;
extern const char* const GETDATA;
extern const char* const MERKLEBLOCK;
extern const char* const GETBLOCKS;
extern const char* const GETHEADERS;
extern const char* const TX;
extern const char* const HEADERS;
extern const char* const BLOCK;
extern const char* const GETADDR;
extern const char* const MEMPOOL;
extern const char* const PING;
extern const char* const PONG;
extern const char* const NOTFOUND;
extern const char* const FILTERLOAD;
extern const char* const FILTERADD;
extern const char* const FILTERCLEAR;
extern const char* const SENDHEADERS;
extern const char* const FEEFILTER;
extern const char* const SENDCMPCT;
extern const char* const CMPCTBLOCK;
extern const char* const GETBLOCKTXN;
extern const char* const BLOCKTXN;
extern const char* const GETCFILTERS;
extern const char* const CFILTER;
extern const char* const GETCFHEADERS;
extern const char* const CFHEADERS;
extern const char* const GETCFCHECKPT;
extern const char* const CFCHECKPT;
extern const char* const WTXIDRELAY;
extern const char* const MWEBHEADER;
extern const char* const MWEBLEAFSET;
extern const char* const GETMWEBUTXOS;
extern const char* const MWEBUTXOS;
}  // namespace NetMsgType

// The 38 names above, in that order; built before main and never changed.
const std::vector<std::string>& AllMessageTypes();

class MessageHeader {
public:
    static constexpr size_t MESSAGE_START_SIZE = 4;
    static constexpr size_t COMMAND_SIZE = 12;
    static constexpr size_t CHECKSUM_SIZE = 4;
    static constexpr size_t HEADER_SIZE = MESSAGE_START_SIZE + COMMAND_SIZE + 4 + CHECKSUM_SIZE;
    using MessageStartBytes = std::array<uint8_t, MESSAGE_START_SIZE>;

    // Zero start, all-NUL command, size 0xFFFFFFFF, zero checksum.
    MessageHeader() = default;
    // Copies the command up to its NUL or 12 characters (a longer one is an
    // assertion); the checksum is left zero for the transport to fill in.
    MessageHeader(const MessageStartBytes& start, const char* command, uint32_t size);

    // The command up to its first NUL, at most 12 characters.
    std::string CommandText() const;
    // Printable ASCII (0x20 to 0x7E) before the first NUL, only NULs after it.
    bool HasValidCommand() const;

    MessageStartBytes m_message_start{};
    std::array<char, COMMAND_SIZE> m_command{};
    uint32_t m_message_size{0xFFFFFFFF};
    std::array<uint8_t, CHECKSUM_SIZE> m_checksum{};

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        WriteFields(s, m_message_start, m_command, m_message_size, m_checksum);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        ReadFields(s, m_message_start, m_command, m_message_size, m_checksum);
    }
};

// Service bits.
enum ServiceFlags : uint64_t {
    SERVICE_NONE = 0,
    SERVICE_NETWORK = 1 << 0,
    SERVICE_GETUTXO = 1 << 1,
    SERVICE_BLOOM = 1 << 2,
    SERVICE_WITNESS = 1 << 3,
    SERVICE_COMPACT_FILTERS = 1 << 6,
    SERVICE_NETWORK_LIMITED = 1 << 10,
    SERVICE_MWEB_LIGHT_CLIENT = 1 << 23,
    SERVICE_MWEB = 1 << 24,
};

// Whether the node has left initial block download; false at start.
extern std::atomic<bool> g_near_tip_for_service_flags;
void SetNearTipForServiceFlags(bool near_tip);

// The bits wanted of an outbound peer offering `services`: network-limited,
// witness and extension-block data once near the tip when the peer is
// limited, else full network, witness and extension-block data.
uint64_t DesirableServiceFlags(uint64_t services);
bool HasDesirableServiceFlags(uint64_t services);
// SERVICE_NETWORK or SERVICE_NETWORK_LIMITED.
bool MayServeAddresses(uint64_t services);
// The name of bit number `bit` (0 to 63), or "UNKNOWN[2^<bit>]".
std::string ServiceFlagName(int bit);
// The names of the set bits, lowest bit first.
std::vector<std::string> ServiceFlagNames(uint64_t services);

// Inventory types. The low 29 bits are the base type.
enum InvType : uint32_t {
    INV_UNDEFINED = 0,
    INV_TX = 1,
    INV_BLOCK = 2,
    INV_FILTERED_BLOCK = 3,
    INV_CMPCT_BLOCK = 4,
    INV_WTX = 5,
    INV_MWEB_FLAG = 1u << 29,
    INV_WITNESS_FLAG = 1u << 30,
    INV_TYPE_MASK = 0x1fffffff,
    INV_MWEB_HEADER = 8 | INV_MWEB_FLAG,
    INV_MWEB_LEAFSET = 9 | INV_MWEB_FLAG,
    INV_WITNESS_TX = INV_TX | INV_WITNESS_FLAG,
    INV_WITNESS_BLOCK = INV_BLOCK | INV_WITNESS_FLAG,
    INV_MWEB_TX = INV_WITNESS_TX | INV_MWEB_FLAG,
    INV_MWEB_BLOCK = INV_WITNESS_BLOCK | INV_MWEB_FLAG,
};

// A transaction named by a peer: by its id or by its witness id.
struct GenericTxId {
    bool is_wtxid{false};
    uint256 hash;

    friend bool operator==(const GenericTxId& a, const GenericTxId& b) {
        return a.is_wtxid == b.is_wtxid && a.hash == b.hash;
    }
};

class CInv {
public:
    CInv() = default;
    CInv(uint32_t type_in, const uint256& hash_in) : type(type_in), hash(hash_in) {}

    // Types 1, 5, 0x40000001 and 0x60000001.
    bool IsGenTxMsg() const;
    // "mweb-", "witness-" by the flags, then the base type's text.
    // Throws: std::out_of_range "CInv::GetCommand(): type=<type> unknown type".
    std::string GetCommand() const;
    // "<command> <hash>", or "0x%08x <hash>" for types without a command.
    std::string ToText() const;

    friend bool operator<(const CInv& a, const CInv& b) {
        return a.type < b.type || (a.type == b.type && a.hash < b.hash);
    }
    friend bool operator==(const CInv& a, const CInv& b) {
        return a.type == b.type && a.hash == b.hash;
    }

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        WriteFields(s, type, hash);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        ReadFields(s, type, hash);
    }

    uint32_t type{INV_UNDEFINED};
    uint256 hash;
};

// The transaction an item names (is_wtxid exactly for type 5). The item
// must be a transaction item (assertion).
GenericTxId InvToGenTxid(const CInv& inv);

#endif  // TARNVALE_PROTOCOL_H

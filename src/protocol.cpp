/*
 * Defines the message-type names, the fixed-size header command field, the service-bit choices and
 * the inventory helpers behind the protocol vocabulary. The names feed one vector built before
 * main, which AllMessageTypes hands out by reference. Header code copies a name into a NUL-padded
 * array, and the reading side checks that padding before the text is relied on. Service selection
 * depends on the shared near-tip flag, so the same peer bits can be judged differently over time.
 * Inventory helpers split a type into flag bits and a base type.
 */
#include <protocol.h>
#include <tinyformat.h>

#include <cassert>
#include <cstring>
#include <stdexcept>

namespace NetMsgType {
const char* const VERSION = "version";
const char* const VERACK = "verack";
const char* const ADDR = "addr";
const char* const ADDRV2 = "addrv2";
const char* const SENDADDRV2 = "sendaddrv2";
const char* const INV = "inv";
const char* const GETDATA = "getdata";
const char* const MERKLEBLOCK = "merkleblock";
const char* const GETBLOCKS = "getblocks";
const char* const GETHEADERS = "getheaders";
const char* const TX = "tx";
const char* const HEADERS = "headers";
const char* const BLOCK = "block";
const char* const GETADDR = "getaddr";
const char* const MEMPOOL = "mempool";
const char* const PING = "ping";
const char* const PONG = "pong";
const char* const NOTFOUND = "notfound";
const char* const FILTERLOAD = "filterload";
const char* const FILTERADD = "filteradd";
const char* const FILTERCLEAR = "filterclear";
const char* const SENDHEADERS = "sendheaders";
const char* const FEEFILTER = "feefilter";
const char* const SENDCMPCT = "sendcmpct";
const char* const CMPCTBLOCK = "cmpctblock";
const char* const GETBLOCKTXN = "getblocktxn";
const char* const BLOCKTXN = "blocktxn";
const char* const GETCFILTERS = "getcfilters";
const char* const CFILTER = "cfilter";
const char* const GETCFHEADERS = "getcfheaders";
const char* const CFHEADERS = "cfheaders";
const char* const GETCFCHECKPT = "getcfcheckpt";
const char* const CFCHECKPT = "cfcheckpt";
const char* const WTXIDRELAY = "wtxidrelay";
const char* const MWEBHEADER = "mwebheader";
const char* const MWEBLEAFSET = "mwebleafset";
const char* const GETMWEBUTXOS = "getmwebutxos";
const char* const MWEBUTXOS = "mwebutxos";
}  // namespace NetMsgType

namespace {

std::vector<std::string> InitMessageTypeList() {
    using namespace NetMsgType;
    // A name added to the namespace must also be added here by hand; nothing else puts it into
    // AllMessageTypes.
    return {VERSION,      VERACK,       ADDR,        ADDRV2,      SENDADDRV2, INV,
            GETDATA,      MERKLEBLOCK,  GETBLOCKS,   GETHEADERS,  TX,         HEADERS,
            BLOCK,        GETADDR,      MEMPOOL,     PING,        PONG,       NOTFOUND,
            FILTERLOAD,   FILTERADD,    FILTERCLEAR, SENDHEADERS, FEEFILTER,  SENDCMPCT,
            CMPCTBLOCK,   GETBLOCKTXN,  BLOCKTXN,    GETCFILTERS, CFILTER,    GETCFHEADERS,
            CFHEADERS,    GETCFCHECKPT, CFCHECKPT,   WTXIDRELAY,  MWEBHEADER, MWEBLEAFSET,
            GETMWEBUTXOS, MWEBUTXOS};
}

// The list must stay below the name pointers' definitions: they are constant-initialised in this
// same source, so their values are ready when this dynamic initialiser runs.
const std::vector<std::string> g_all_message_types = InitMessageTypeList();

}  // namespace

const std::vector<std::string>& AllMessageTypes() { return g_all_message_types; }

MessageHeader::MessageHeader(const MessageStartBytes& start, const char* command, uint32_t size)
    : m_message_start(start), m_message_size(size) {
    size_t i = 0;
    // Bytes after the copied text keep the zero from the member's initialiser, which gives the NUL
    // padding that HasValidCommand insists on.
    for (; i < COMMAND_SIZE && command[i] != 0; ++i) m_command[i] = command[i];
    // The loop stops at a NUL or at i = 12. "getcfcheckpt" has exactly 12 characters, so
    // command[12] is its terminator and passes; a thirteenth character would fail here.
    assert(command[i] == 0 && "pszCommand[i] == 0");
}

std::string MessageHeader::CommandText() const {
    // A 12-character command fills the array and leaves no NUL, so the search needs the length
    // bound as well.
    size_t len = 0;
    while (len < COMMAND_SIZE && m_command[len] != 0) ++len;
    return std::string(m_command.data(), len);
}

bool MessageHeader::HasValidCommand() const {
    // One index runs through both loops: the first stops at the first NUL, the second continues
    // from there. The bytes "tx", NUL, "a" therefore fail in the second loop, while an all-NUL
    // command passes.
    size_t i = 0;
    for (; i < COMMAND_SIZE && m_command[i] != 0; ++i) {
        // The cast gives bytes from 0x80 up the values 128 to 255 even where char is signed.
        const auto c = static_cast<unsigned char>(m_command[i]);
        if (c < 0x20 || c > 0x7E) return false;
    }
    for (; i < COMMAND_SIZE; ++i) {
        if (m_command[i] != 0) return false;
    }
    return true;
}

std::atomic<bool> g_near_tip_for_service_flags{false};

void SetNearTipForServiceFlags(bool near_tip) { g_near_tip_for_service_flags.store(near_tip); }

uint64_t DesirableServiceFlags(uint64_t services) {
    // A limited peer (0x400) near the tip is asked for 0x1000408; away from the tip the same peer
    // is asked for 0x1000009 and misses the full network bit.
    if ((services & SERVICE_NETWORK_LIMITED) && g_near_tip_for_service_flags.load()) {
        return SERVICE_NETWORK_LIMITED | SERVICE_WITNESS | SERVICE_MWEB;
    }
    return SERVICE_NETWORK | SERVICE_WITNESS | SERVICE_MWEB;
}

bool HasDesirableServiceFlags(uint64_t services) {
    const uint64_t wanted = DesirableServiceFlags(services);
    // Every wanted bit must be present, so comparing with nonzero would not do: one matching bit
    // out of three is not enough.
    return (services & wanted) == wanted;
}

bool MayServeAddresses(uint64_t services) {
    return (services & (SERVICE_NETWORK | SERVICE_NETWORK_LIMITED)) != 0;
}

std::string ServiceFlagName(int bit) {
    // Masking keeps the shift within the 64-bit width, where a larger count would be undefined.
    // Bit 3 gives flag 8 and "WITNESS"; bit 4 matches no case and gives "UNKNOWN[2^4]".
    const uint64_t flag = uint64_t{1} << (bit & 63);
    switch (flag) {
        case SERVICE_NETWORK:
            return "NETWORK";
        case SERVICE_GETUTXO:
            return "GETUTXO";
        case SERVICE_BLOOM:
            return "BLOOM";
        case SERVICE_WITNESS:
            return "WITNESS";
        case SERVICE_COMPACT_FILTERS:
            return "COMPACT_FILTERS";
        case SERVICE_NETWORK_LIMITED:
            return "NETWORK_LIMITED";
        case SERVICE_MWEB_LIGHT_CLIENT:
            return "MWEB_LIGHT_CLIENT";
        case SERVICE_MWEB:
            return "MWEB";
        default:
            return "UNKNOWN[2^" + std::to_string(bit & 63) + "]";
    }
}

std::vector<std::string> ServiceFlagNames(uint64_t services) {
    std::vector<std::string> names;
    for (int bit = 0; bit < 64; ++bit) {
        if (services & (uint64_t{1} << bit)) names.push_back(ServiceFlagName(bit));
    }
    return names;
}

bool CInv::IsGenTxMsg() const {
    // Clearing the extension-block flag maps 0x60000001 to 0x40000001, so one comparison covers
    // both. 0x20000001 becomes plain 1 there and is not accepted.
    return type == INV_TX || type == INV_WTX || (type & ~uint32_t{INV_MWEB_FLAG}) == INV_WITNESS_TX;
}

std::string CInv::GetCommand() const {
    std::string command;
    if (type & INV_MWEB_FLAG) command += "mweb-";
    if (type & INV_WITNESS_FLAG) command += "witness-";
    // Flags are removed before the base type is chosen: 0x60000002 gives "mweb-witness-block".
    // INV_MWEB_HEADER (0x20000008) has base 8, which has no case, and throws.
    switch (type & INV_TYPE_MASK) {
        case INV_TX:
            return command + "tx";
        case INV_BLOCK:
            return command + "block";
        case INV_FILTERED_BLOCK:
            return command + "merkleblock";
        case INV_CMPCT_BLOCK:
            return command + "cmpctblock";
        case INV_WTX:
            return command + "wtx";
        default:
            throw std::out_of_range(StringFormat("CInv::GetCommand(): type=%d unknown type",
                                                 static_cast<int32_t>(type)));
    }
}

std::string CInv::ToText() const {
    try {
        // GetCommand throws before any text is returned, so the handler starts afresh with the
        // numeric form and no half-built prefix can leak into it.
        return StringFormat("%s %s", GetCommand(), hash.ToHex());
    } catch (const std::out_of_range&) {
        return StringFormat("0x%08x %s", type, hash.ToHex());
    }
}

GenericTxId InvToGenTxid(const CInv& inv) {
    assert(inv.IsGenTxMsg() && "inv.IsGenTxMsg()");
    // The witness forms of a transaction type still name it by its plain id; the flag bits do not
    // make the hash a witness id.
    return {inv.type == INV_WTX, inv.hash};
}

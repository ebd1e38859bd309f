// Temporary stand-ins until the owning change lands; removed at merge.
#include <net_processing.h>

Mutex g_recent_block_lock;
uint256 g_recent_block_hash;
std::shared_ptr<const CBlock> g_recent_block;
std::shared_ptr<const CBlockHeaderAndShortTxIDs> g_recent_compact_block;
bool g_recent_compact_has_witness{false};
bool g_recent_compact_has_mweb{false};

std::map<uint256, CTransactionRef> g_relay_memory;

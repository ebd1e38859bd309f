#include <validation.h>

const std::vector<std::string> CheckLevelDescriptions = {
    "level 0 reads the blocks from disk",
    "level 1 verifies block validity",
    "level 2 verifies undo data",
    "level 3 checks disconnection of tip blocks",
    "level 4 tries to reconnect the blocks",
    "each level includes the checks of the previous levels",
};

bool g_check_block_index = false;
bool g_checkpoints_enabled = DEFAULT_CHECKPOINTS_ENABLED;
uint256 g_assumed_valid_block;
arith_uint256 nMinimumChainWork;
bool fPruneMode = false;
uint64_t g_prune_target_bytes = 0;
int64_t g_max_tip_age = DEFAULT_MAX_TIP_AGE;
bool g_require_standard = true;
FeeRate g_min_relay_fee_rate{DEFAULT_MIN_RELAY_TX_FEE};

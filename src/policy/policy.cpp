#include <policy/policy.h>

FeeRate g_dust_relay_fee{DEFAULT_DUST_RELAY_TX_FEE};
FeeRate g_incremental_relay_fee{DEFAULT_INCREMENTAL_RELAY_FEE};
unsigned int g_bytes_per_sigop{DEFAULT_BYTES_PER_SIGOP};
bool g_permit_bare_multisig{DEFAULT_PERMIT_BAREMULTISIG};
bool g_accept_data_carrier{DEFAULT_ACCEPT_DATACARRIER};
unsigned int g_max_data_carrier_bytes{MAX_OP_RETURN_RELAY};

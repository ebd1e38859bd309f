// Relay policy settings: the process-wide values by which the node decides,
// beyond consensus validity, what it accepts into its memory pool and
// relays, with their defaults.
//
// Settings: start-up sets them from the options once, before any
// transaction is accepted; afterwards they are only read, without a lock.
#ifndef TARNVALE_POLICY_POLICY_H
#define TARNVALE_POLICY_POLICY_H

#include <consensus/amount.h>
#include <policy/feerate.h>

#include <cstdint>

// Defaults of the relay settings.
static constexpr CAmount DEFAULT_DUST_RELAY_TX_FEE = 30000;     // "-dustrelayfee"
static constexpr CAmount DEFAULT_INCREMENTAL_RELAY_FEE = 1000;  // "-incrementalrelayfee"
static constexpr unsigned int DEFAULT_BYTES_PER_SIGOP = 20;     // "-bytespersigop"
static constexpr bool DEFAULT_PERMIT_BAREMULTISIG = true;       // "-permitbaremultisig"
static constexpr bool DEFAULT_ACCEPT_DATACARRIER = true;        // "-datacarrier"
static constexpr unsigned int MAX_OP_RETURN_RELAY = 83;         // "-datacarriersize"

extern FeeRate g_dust_relay_fee;
extern FeeRate g_incremental_relay_fee;
extern unsigned int g_bytes_per_sigop;
extern bool g_permit_bare_multisig;
// The data-carrier rules of the standard-script forms.
extern bool g_accept_data_carrier;
extern unsigned int g_max_data_carrier_bytes;

#endif  // TARNVALE_POLICY_POLICY_H

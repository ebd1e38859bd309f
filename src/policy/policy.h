// Relay policy: the tests a transaction must pass, beyond consensus
// validity, before the node accepts it into its memory pool and relays it,
// and the weight and virtual sizes that the pool, the fee estimator and the
// wallets charge fees by.
//
// Pool acceptance calls TxIsStandard on every new transaction (unless the
// network or "-acceptnonstdtxn" lets non-standard ones through), then
// InputsAreStandard and WitnessIsStandard once the spent outputs are known.
// A failed test returns false and leaves a short reject reason in the
// caller's string; nothing here throws.
//
// Settings: the g_ values below are process-wide. Start-up sets them from
// the options once, before any transaction is accepted; afterwards they are
// only read, without a lock. Changing one while the pool holds entries
// would change how those entries size themselves.
//
// Thread safety: apart from the settings, every function is a pure function
// of its arguments.
#ifndef TARNVALE_POLICY_POLICY_H
#define TARNVALE_POLICY_POLICY_H

#include <coins.h>
#include <core_io.h>
#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/standard.h>

#include <cstdint>
#include <string>

// Defaults of the relay settings.
static constexpr CAmount DEFAULT_DUST_RELAY_TX_FEE = 30000;     // "-dustrelayfee"
static constexpr CAmount DEFAULT_INCREMENTAL_RELAY_FEE = 1000;  // "-incrementalrelayfee"
static constexpr unsigned int DEFAULT_BYTES_PER_SIGOP = 20;     // "-bytespersigop"
static constexpr bool DEFAULT_PERMIT_BAREMULTISIG = true;       // "-permitbaremultisig"
static constexpr bool DEFAULT_ACCEPT_DATACARRIER = true;        // "-datacarrier"
static constexpr unsigned int MAX_OP_RETURN_RELAY = 83;         // "-datacarriersize"

// Fixed limits.
static constexpr unsigned int MAX_STANDARD_TX_WEIGHT = 400000;
static constexpr unsigned int MAX_STANDARD_SCRIPTSIG_SIZE = 1650;
static constexpr unsigned int MAX_P2SH_SIGOPS = 15;
static constexpr unsigned int MAX_STANDARD_P2WSH_SCRIPT_SIZE = 3600;
static constexpr unsigned int MAX_STANDARD_P2WSH_STACK_ITEMS = 100;
static constexpr unsigned int MAX_STANDARD_P2WSH_STACK_ITEM_SIZE = 80;
static constexpr unsigned int MAX_STANDARD_TAPSCRIPT_STACK_ITEM_SIZE = 80;

extern FeeRate g_dust_relay_fee;
extern FeeRate g_incremental_relay_fee;
extern unsigned int g_bytes_per_sigop;
extern bool g_permit_bare_multisig;
// The data-carrier rules of the standard-script forms.
extern bool g_accept_data_carrier;
extern unsigned int g_max_data_carrier_bytes;

// Whether `tx` is standard, checking in order: version ("version"), weight
// ("tx-size"), input scripts ("scriptsig-size", "scriptsig-not-pushonly"),
// every canonical output and then every peg-out ("scriptpubkey",
// "bare-multisig", "dust"), the data-output count ("multi-op-return"), and
// finally the extension-block part (MwebPartIsStandard's reasons).
bool TxIsStandard(const CTransaction& tx, bool permit_bare_multisig, const FeeRate& dust_relay_fee,
                  std::string& reason);

// Whether an output script is of a relayed form; its type in `type`.
bool OutputScriptIsStandard(const CScript& script, OutputScriptType& type);

// The value below which an output costs more to spend at `fee_rate` than it
// is worth; 0 for an unspendable script.
CAmount DustThresholdForOutput(const CTxOut& output, const FeeRate& fee_rate);
bool OutputIsDust(const CTxOut& output, const FeeRate& fee_rate);

// Whether the outputs `tx` spends (read from `view`, the chain state with
// the pool over it; a missing coin reads as an empty output) are of forms
// relayed: no "nonstandard" or "witness_unknown" outputs, at most 15
// accurately counted signature operations in a P2SH redeem script, and no
// taproot spend before `taproot_active`. A transaction with no inputs, or
// whose one input spends the null outpoint, passes.
bool InputsAreStandard(const CTransaction& tx, const CCoinsViewCache& view, bool taproot_active);

// Whether the witnesses of `tx` keep within the relay limits: for P2WSH a
// script of at most 3600 bytes with at most 100 other items of at most 80
// bytes; for taproot no annex, a non-empty control block and, for
// tapscript, items of at most 80 bytes. Inputs without witness pass; one
// with a witness must spend a witness program (directly or wrapped in P2SH).
bool WitnessIsStandard(const CTransaction& tx, const CCoinsViewCache& view);

// The weight fees are charged by is TxWeight (core_io.h), which the
// transaction's JSON reports too.

// (max(weight, sigop_cost * bytes_per_sigop) + 3) / 4.
int64_t VirtualSizeFromWeight(int64_t weight, int64_t sigop_cost, unsigned int bytes_per_sigop);
int64_t TxVirtualSize(const CTransaction& tx, int64_t sigop_cost, unsigned int bytes_per_sigop);
// The virtual size of one input: 4 x its serialized size plus its witness
// stack's serialized size, as a weight.
int64_t InputVirtualSize(const CTxIn& input, int64_t sigop_cost, unsigned int bytes_per_sigop);

// 8 + the script's compact-size length + the script.
uint64_t OutputSerializedSize(const CTxOut& output);
// 36 + the script's compact-size length + the script + 4.
uint64_t InputSerializedSize(const CTxIn& input);

#endif  // TARNVALE_POLICY_POLICY_H

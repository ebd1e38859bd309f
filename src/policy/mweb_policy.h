// Extension-block standardness: the last step of TxIsStandard.
//
// A peg-in moves coins from canonical inputs into the extension block; the
// canonical transaction shows it as a peg-in output whose script (witness
// version 9, a 32-byte program) names the kernel that receives the coins.
// Relay refuses a transaction whose peg-in outputs name another set of
// kernels than its extension part holds, and one whose extension body the
// extension-block library does not consider standard.
//
// Thread safety: a pure function of its arguments.
#ifndef TARNVALE_POLICY_MWEB_POLICY_H
#define TARNVALE_POLICY_MWEB_POLICY_H

#include <primitives/transaction.h>

#include <string>

// False with "kernel-mismatch" when the set of kernel ids named by peg-in
// outputs differs from the set of the extension part's kernel ids (the
// comparison is skipped for a transaction with an extension part and
// neither inputs nor outputs), or with "non-standard-mweb-tx" when the
// extension body is not standard.
bool MwebPartIsStandard(const CTransaction& tx, std::string& reason);

#endif  // TARNVALE_POLICY_MWEB_POLICY_H

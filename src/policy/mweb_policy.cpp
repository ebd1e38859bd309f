/*
 * Compares the kernels named by a transaction's peg-in outputs with those its extension part
 * holds, then hands that part to the extension library's own standardness test.
 */
#include <mw/models/tx/Transaction.h>
#include <policy/mweb_policy.h>

#include <set>

bool MwebPartIsStandard(const CTransaction& tx, std::string& reason) {
    if (!tx.IsMWEBOnly()) {
        std::set<mw::Hash> named;
        for (const CTxOut& output : tx.vout) {
            mw::Hash kernel_id;
            if (output.scriptPubKey.IsPegInScript(&kernel_id)) named.insert(kernel_id);
        }
        std::set<mw::Hash> held;
        if (tx.m_mwebTx) {
            for (const Kernel& kernel : tx.m_mwebTx->GetKernels())
                held.insert(kernel.GetKernelID());
        }
        // Sets ignore order and repeats. Without an extension part held stays empty, so a single
        // peg-in output is already a mismatch.
        if (named != held) {
            reason = "kernel-mismatch";
            return false;
        }
    }
    if (tx.m_mwebTx && !MwebBodyIsStandard(*tx.m_mwebTx)) {
        reason = "non-standard-mweb-tx";
        return false;
    }
    return true;
}

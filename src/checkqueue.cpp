/*
 * Defines the one global script-check queue and how a check taken from it verifies its input
 * against the spent output.
 */
#include <checkqueue.h>
#include <script/sigcache.h>

ScriptCheckQueue<ScriptCheck> g_script_check_queue(SCRIPT_CHECK_BATCH_SIZE);
bool g_use_script_check_queue = false;

bool ScriptCheck::Run() {
    // Needs a filled check: a default one, as swapping leaves behind, has a null m_tx.
    const CTxIn& input = m_tx->vin[m_input];
    const CachingTransactionSignatureChecker checker(*m_tx, m_input, m_spent.nValue, m_cache_store,
                                                     *m_txdata);
    // The queue keeps only the returned bool; m_error goes when the batch is cleared.
    return VerifyInputScript(input.scriptSig, m_spent.scriptPubKey, &input.witness, m_flags,
                             checker, &m_error);
}

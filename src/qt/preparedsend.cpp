/*
 * Works out figures for one prepared send: its size, the sum asked for, and the amounts the built
 * transaction really pays.
 */
#include <interfaces/wallet.h>
#include <policy/policy.h>
#include <qt/preparedsend.h>

#include <variant>

int64_t PreparedSend::virtualSize() const { return m_tx ? TxVirtualSize(*m_tx, 0, 0) : 0; }

CAmount PreparedSend::totalAmount() const {
    CAmount total = 0;
    for (const SendCoinsRecipient& r : m_recipients) total += r.amount;
    return total;
}

void PreparedSend::takeAmountsFromTransaction(interfaces::Wallet& wallet, int change_position) {
    (void)change_position;
    if (!m_tx) return;
    const std::vector<TxOutputRef> outputs = m_tx->ListOutputRefs();
    std::vector<PegOutCoin> pegouts;
    if (m_tx->m_mwebTx) pegouts = m_tx->m_mwebTx->GetBody().CollectPegOuts();
    size_t index = 0;
    // Recipients and payments are matched by order alone; `index` only moves forward, through the
    // outputs and then the peg-outs.
    for (SendCoinsRecipient& r : m_recipients) {
        while (index < outputs.size()) {
            const TxOutputRef& out = outputs[index];
            if (wallet.outputIsChange(out)) {
                ++index;
                continue;
            }
            // A peg-in script is the transaction's own plumbing, not a payment.
            if (out.m_txout && out.m_txout->scriptPubKey.IsPegInScript()) {
                ++index;
                continue;
            }
            break;
        }
        if (index < outputs.size()) {
            r.amount = wallet.outputCredit(outputs[index]);
        } else if (index - outputs.size() < pegouts.size()) {
            // With 3 outputs, index 3 reads peg-out 0. A recipient that finds neither keeps its
            // amount.
            r.amount = pegouts[index - outputs.size()].GetAmount();
        }
        // Steps past the payment just used, so no two recipients share one.
        ++index;
    }
}

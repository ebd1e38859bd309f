#include <consensus/tx_verify.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <logging.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <wallet/transaction.h>
#include <wallet/txrecord.h>
#include <wallet/wallet.h>

#include <cassert>

namespace {

std::string Hex(const mw::Hash& id) { return BytesToHex(std::span(id.data(), id.size())); }

}  // namespace

TxRecord::TxRecord(const CWallet* wallet, const CWalletTx* wtx, const TxOutputRef& output)
    : m_pWallet(wallet), m_wtx(wtx) {
    if (output.m_ref.index() == 0) {
        m_output_index = ComponentIndex(static_cast<int32_t>(std::get<0>(output.m_ref).n));
    } else {
        m_output_index = ComponentIndex(std::get<1>(output.m_ref));
    }
}

TxRecord::TxRecord(const CWallet* wallet, const CWalletTx* wtx) : m_pWallet(wallet), m_wtx(wtx) {}

uint256 TxRecord::GetTxHash() const {
    assert(m_wtx != nullptr);
    return m_wtx->GetHash();
}

int64_t TxRecord::GetTxTime() const {
    assert(m_wtx != nullptr);
    return m_wtx->GetEffectiveTime();
}

std::string TxRecord::DescribeTransaction() const {
    assert(m_wtx != nullptr);
    const bool mweb_only =
        m_wtx->tx && m_wtx->tx->vin.empty() && m_wtx->tx->vout.empty() && m_wtx->m_mweb_info;
    if (mweb_only && m_wtx->m_mweb_info->received_coin) {
        const mw::Coin& coin = *m_wtx->m_mweb_info->received_coin;
        return StringFormat("MWEB Output(ID=%s, amount=%d)", Hex(coin.output_id), coin.amount);
    }
    if (mweb_only && m_wtx->m_mweb_info->spent_input) {
        return StringFormat("MWEB Input(ID=%s)\n", Hex(*m_wtx->m_mweb_info->spent_input));
    }
    return m_wtx->tx->ToString();
}

std::string TxRecord::FormatComponentIndex() const {
    if (!m_output_index) return "";
    if (const int32_t* n = std::get_if<0>(&*m_output_index)) return StringFormat("%d", *n);
    if (const mw::Hash* id = std::get_if<1>(&*m_output_index)) {
        return "MWEB Output (" + Hex(*id) + ")";
    }
    const PegoutIndex& pegout = std::get<2>(*m_output_index);
    return StringFormat("Pegout (%s:%llu)", Hex(pegout.kernel_id),
                        static_cast<unsigned long long>(pegout.position));
}

std::string TxRecord::TypeName(TxRecordType type) {
    switch (type) {
        case TxRecordType::Other:
            return "Other";
        case TxRecordType::Generated:
            return "Generated";
        case TxRecordType::SendToAddress:
            return "SendToAddress";
        case TxRecordType::SendToOther:
            return "SendToOther";
        case TxRecordType::RecvWithAddress:
            return "RecvWithAddress";
        case TxRecordType::RecvFromOther:
            return "RecvFromOther";
        case TxRecordType::SendToSelf:
            return "SendToSelf";
    }
    assert(false);
    return "";
}

std::string ComponentSortKey(const std::optional<ComponentIndex>& index) {
    if (!index) return StringFormat("0%03d", 0);
    if (const int32_t* n = std::get_if<0>(&*index)) return StringFormat("0%03d", *n);
    if (const mw::Hash* id = std::get_if<1>(&*index)) return "1" + Hex(*id);
    const PegoutIndex& pegout = std::get<2>(*index);
    return "2" + Hex(pegout.kernel_id) +
           StringFormat("%03d", static_cast<unsigned long long>(pegout.position));
}

bool TxRecord::UpdateStatusIfNeeded(const uint256& block_hash) {
    assert(!block_hash.IsNull());
    if (m_status.cur_block_hash == block_hash && !m_status.needs_update) return false;

    TRY_LOCK(m_pWallet->cs_wallet, locked);
    if (!locked) return false;

    // The GUI thread calls this: an exception there would end the program.
    // On any failure the record keeps its status and is asked again.
    try {
        TxRecordStatus next = m_status;
        const int height = m_pWallet->m_last_block_processed_height;
        assert(height >= 0);
        int64_t block_time = -1;
        if (!m_pWallet->chain().findBlock(m_pWallet->GetLastBlockHash(),
                                          interfaces::FoundBlock().time(block_time))) {
            throw NonFatalCheckError(
                FormatInternalBugText("wallet/txrecord", 33, "UpdateStatusIfNeeded",
                                      "m_pWallet->chain().findBlock(m_pWallet->GetLastBlockHash(), "
                                      "interfaces::FoundBlock().time(block_time))"));
        }

        const CWalletTx& wtx = *m_wtx;
        const int block_height = wtx.m_confirm.block_height;
        next.sort_key = StringFormat(
            "%010d-%01d-%010u-%s", block_height > 0 ? block_height : UNCONFIRMED_SORT_HEIGHT,
            wtx.IsCoinBase() ? 1 : 0, wtx.m_time_received, ComponentSortKey(m_output_index));
        const int blocks_until_mature = wtx.BlocksUntilMature();
        next.counts_for_balance = wtx.IsTrustedToSpend() && blocks_until_mature <= 0;
        next.depth = wtx.GetConfirmationDepth();
        next.cur_block_hash = block_hash;
        if (next.depth > 0) next.matures_in = blocks_until_mature;

        if (CurrentTimeSeconds() - block_time <= MAX_TIP_AGE_FOR_FINALITY &&
            !wtx.QueryChainForTx()) {
            const uint32_t lock_time = wtx.tx->nLockTime;
            if (lock_time >= LOCKTIME_THRESHOLD) {
                next.state = TxRecordState::OpenUntilDate;
                next.open_for = lock_time;
            } else {
                next.state = TxRecordState::OpenForBlocks;
                next.open_for = static_cast<uint32_t>(lock_time - static_cast<uint32_t>(height));
            }
        } else if (m_type == TxRecordType::Generated || wtx.IsHogEx()) {
            if (blocks_until_mature > 0) {
                next.state = wtx.GetConfirmationDepth() <= 0 ? TxRecordState::NotAccepted
                                                             : TxRecordState::Immature;
            } else {
                next.state = TxRecordState::Confirmed;
            }
        } else if (next.depth < 0) {
            next.state = TxRecordState::Conflicted;
        } else if (next.depth == 0) {
            next.state = wtx.IsAbandoned() ? TxRecordState::Abandoned : TxRecordState::Unconfirmed;
        } else if (next.depth < RECOMMENDED_NUM_CONFIRMATIONS) {
            next.state = TxRecordState::Confirming;
        } else {
            next.state = TxRecordState::Confirmed;
        }
        next.needs_update = false;
        m_status = std::move(next);
        return true;
    } catch (const std::exception& e) {
        LogPrintf("UpdateStatusIfNeeded: %s\n", e.what());
        m_status.needs_update = true;
        return false;
    }
}

UniValue DescribeWalletTxRecordsForRpc(const TxRecord& record) {
    UniValue entry(UniValue::VOBJ);
    entry.pushKV("type", TxRecord::TypeName(record.m_type));
    entry.pushKV("amount",
                 AmountToJsonNumber(record.m_credit > 0 ? record.m_credit : record.m_debit));
    entry.pushKV("net", AmountToJsonNumber(record.m_credit + record.m_debit + record.m_fee));

    const CTxDestination dest = AddressTextToDestination(record.m_address);
    const bool valid_dest = IsValidDestination(dest);
    const CWallet& wallet = *record.m_pWallet;
    if (record.m_wtx->GetCachedDebit(Ownership::WATCH_ONLY) > 0 ||
        (valid_dest && (static_cast<uint8_t>(wallet.IsMineForDestination(dest)) &
                        static_cast<uint8_t>(Ownership::WATCH_ONLY)) != 0)) {
        entry.pushKV("involvesWatchonly", true);
    }
    if (valid_dest) {
        if (const AddressBookEntry* book = wallet.LookupAddressBookEntry(dest)) {
            entry.pushKV("label", book->label);
        }
    }
    if (!record.m_address.empty()) entry.pushKV("address", record.m_address);

    if (record.m_output_index) {
        const ComponentIndex& index = *record.m_output_index;
        if (const int32_t* n = std::get_if<0>(&index)) {
            entry.pushKV("vout", *n);
        } else if (const mw::Hash* id = std::get_if<1>(&index)) {
            entry.pushKV("mweb_out", Hex(*id));
        } else {
            const PegoutIndex& pegout = std::get<2>(index);
            entry.pushKV("pegout", StringFormat("%s:%llu", Hex(pegout.kernel_id),
                                                static_cast<unsigned long long>(pegout.position)));
        }
    }
    if (record.m_debit < 0) {
        entry.pushKV("fee", AmountToJsonNumber(-record.m_fee));
        entry.pushKV("abandoned", record.m_wtx->IsAbandoned());
    }
    return entry;
}

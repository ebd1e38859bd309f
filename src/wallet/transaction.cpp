#include <hash.h>
#include <mw/common/Serialize.h>
#include <util/strencodings.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <cassert>
#include <iterator>
#include <optional>
#include <string>

namespace {

// The stream version of the hex-encoded value-map entries.
constexpr int MWEB_FIELD_STREAM_VERSION = 70017;

CDataStream MwebFieldStream() {
    return CDataStream(SERIALIZE_TYPE_DISK, MWEB_FIELD_STREAM_VERSION);
}

// Keys the stored value map carries besides the free-form values.
const char* const RESERVED_KEYS[] = {"fromaccount", "spent",     "n",
                                     "timesmart",   "mweb_info", "pegout_indices"};

bool IsReservedKey(const std::string& name) {
    return std::any_of(std::begin(RESERVED_KEYS), std::end(RESERVED_KEYS),
                       [&](const char* key) { return name == key; });
}

std::string EncodePegoutIndices(const std::vector<std::pair<mw::Hash, uint64_t>>& indices) {
    CDataStream s = MwebFieldStream();
    PutVarInt(s, static_cast<uint64_t>(indices.size()));
    for (const auto& [kernel_id, index] : indices) {
        s.write(kernel_id.data(), kernel_id.size());
        PutVarInt(s, index);
    }
    return BytesToHex(std::span<const unsigned char>(s.data(), s.size()));
}

std::vector<std::pair<mw::Hash, uint64_t>> DecodePegoutIndices(const std::string& hex) {
    const std::vector<unsigned char> bytes = HexToBytesFromString(hex);
    CDataStream s(bytes, SERIALIZE_TYPE_DISK, MWEB_FIELD_STREAM_VERSION);
    const uint64_t count = ReadVarInt<uint64_t>(s);
    std::vector<std::pair<mw::Hash, uint64_t>> indices;
    // Entries are appended as they are read, so a forged count costs
    // nothing beyond the bytes present.
    for (uint64_t i = 0; i < count; ++i) {
        mw::Hash kernel_id;
        s.read(kernel_id.data(), kernel_id.size());
        const uint64_t index = ReadVarInt<uint64_t>(s);
        indices.emplace_back(kernel_id, index);
    }
    return indices;
}

std::string EncodeMwebInfo(const MwebTxInfo& info, bool strip_spend_key) {
    CDataStream s = MwebFieldStream();
    if (info.received_coin) {
        PutU8(s, 1);
        if (strip_spend_key && info.received_coin->spend_key) {
            mw::Coin stored = *info.received_coin;
            stored.spend_key.reset();
            stored.Serialize(s);
        } else {
            info.received_coin->Serialize(s);
        }
    } else {
        PutU8(s, 0);
        const mw::Hash spent = info.spent_input.value_or(info.id);
        s.write(spent.data(), spent.size());
    }
    return BytesToHex(std::span<const unsigned char>(s.data(), s.size()));
}

MwebTxInfo DecodeMwebInfo(const std::string& hex) {
    const std::vector<unsigned char> bytes = HexToBytesFromString(hex);
    CDataStream s(bytes, SERIALIZE_TYPE_DISK, MWEB_FIELD_STREAM_VERSION);
    if (ReadU8(s) != 0) {
        mw::Coin coin;
        coin.Unserialize(s);
        return MwebTxInfo::FromReceivedCoin(coin);
    }
    mw::Hash spent;
    s.read(spent.data(), spent.size());
    return MwebTxInfo::FromSpentInput(spent);
}

// The discarded entries of the legacy list of previous transactions.
void SkipLegacyPreviousTxs(CDataStream& s) {
    const uint64_t count = ReadCompactSize(s);
    for (uint64_t i = 0; i < count; ++i) {
        CMutableTransaction prev;
        ReadTransactionWire(s, prev);
        uint256 block;
        block.ReadFromStream(s);
        std::vector<uint256> branch;
        UnserializeHashVector(s, branch);
        (void)ReadLE<int32_t>(s);
    }
}

}  // namespace

const uint256& AbandonMarkerHash() {
    static const uint256 marker = [] {
        std::vector<unsigned char> bytes(32, 0);
        bytes[0] = 1;
        return uint256::FromBytes(bytes);
    }();
    return marker;
}

uint256 MwebHashToUint256(const mw::Hash& hash) {
    return uint256::FromBytes(std::vector<unsigned char>(hash.data(), hash.data() + hash.size()));
}

mw::Hash Uint256ToMwebHash(const uint256& hash) {
    mw::Hash out;
    std::copy(hash.begin(), hash.end(), out.data());
    return out;
}

MwebTxInfo MwebTxInfo::FromReceivedCoin(const mw::Coin& coin) {
    MwebTxInfo info;
    info.received_coin = coin;
    info.id = coin.output_id;
    return info;
}

MwebTxInfo MwebTxInfo::FromSpentInput(const mw::Hash& output_id) {
    MwebTxInfo info;
    info.spent_input = output_id;
    info.id = SpentInputRecordId(output_id);
    return info;
}

mw::Hash SpentInputRecordId(const mw::Hash& output_id) {
    HashingWriter writer = TaggedHashWriter("MWEB spent input record");
    writer.write(output_id.data(), output_id.size());
    return Uint256ToMwebHash(writer.GetSingleHash());
}

CTransactionRef MakeEmptyTransactionRef() { return MakeTransactionRef(CMutableTransaction()); }

CWalletTx::CWalletTx(CWallet* wallet, CTransactionRef tx_in, std::optional<MwebTxInfo> info)
    : pwallet(wallet), tx(std::move(tx_in)) {
    ResetMetadata();
    m_mweb_info = std::move(info);
}

void CWalletTx::ResetMetadata() {
    mapValue.clear();
    vOrderForm.clear();
    m_time_is_tx_time = 0;
    m_time_received = 0;
    m_smart_time = 0;
    m_from_me = false;
    m_in_mempool = false;
    m_order_pos = -1;
    m_confirm = ChainPosition::Unconfirmed();
}

uint256 CWalletTx::IdOf(const CTransactionRef& tx, const std::optional<MwebTxInfo>& info) {
    if (!tx) return uint256();
    if (tx->vin.empty() && tx->vout.empty() && info) return MwebHashToUint256(info->id);
    return tx->GetHash();
}

std::vector<TxInputRef> CWalletTx::InputsOf(const CTransactionRef& tx,
                                            const std::optional<MwebTxInfo>& info) {
    std::vector<TxInputRef> inputs;
    if (tx) inputs = tx->ListInputRefs();
    if (info && info->spent_input) inputs.emplace_back(*info->spent_input);
    return inputs;
}

std::vector<TxOutputRef> CWalletTx::OutputsOf(const CTransactionRef& tx,
                                              const std::optional<MwebTxInfo>& info) {
    std::vector<TxOutputRef> outputs;
    if (tx) outputs = tx->ListOutputRefs();
    if (info && info->received_coin) outputs.emplace_back(info->received_coin->output_id);
    return outputs;
}

uint256 CWalletTx::GetHash() const { return IdOf(tx, m_mweb_info); }

std::vector<TxInputRef> CWalletTx::ListInputs() const { return InputsOf(tx, m_mweb_info); }

std::vector<TxOutputRef> CWalletTx::ListOutputs() const { return OutputsOf(tx, m_mweb_info); }

void CWalletTx::SerializeRecord(CDataStream& s) const {
    assert(tx);
    std::map<std::string, std::string> values = mapValue;
    values["fromaccount"] = "";
    if (m_order_pos != -1) values["n"] = std::to_string(m_order_pos);
    if (m_smart_time != 0) values["timesmart"] = std::to_string(m_smart_time);
    if (!pegout_indices.empty()) values["pegout_indices"] = EncodePegoutIndices(pegout_indices);
    if (m_mweb_info) {
        // Secrets stay off the disk of an encrypted wallet.
        const bool strip = pwallet != nullptr && pwallet->HasMasterKeys();
        values["mweb_info"] = EncodeMwebInfo(*m_mweb_info, strip);
    }

    uint256 block_hash = m_confirm.hashBlock;
    int32_t index = m_confirm.index;
    if (m_confirm.status == ChainStatus::Abandoned) {
        block_hash = AbandonMarkerHash();
        index = -1;
    } else if (m_confirm.status == ChainStatus::Conflicted) {
        index = -1;
    }

    tx->WriteToStream(s);
    block_hash.WriteToStream(s);
    PutCompactSize(s, 0);
    PutLE(s, index);
    PutCompactSize(s, 0);
    Serialize(s, values);
    Serialize(s, vOrderForm);
    PutLE(s, m_time_is_tx_time);
    PutLE(s, m_time_received);
    PutU8(s, m_from_me ? 1 : 0);
    PutU8(s, 0);
}

void CWalletTx::UnserializeRecord(CDataStream& s) {
    ResetMetadata();
    ReadTransactionFromStream(s, tx);
    uint256 block_hash;
    block_hash.ReadFromStream(s);
    std::vector<uint256> merkle_branch;
    UnserializeHashVector(s, merkle_branch);
    const int32_t index = ReadLE<int32_t>(s);
    SkipLegacyPreviousTxs(s);
    // The reserved values are kept aside as they are read rather than put in
    // the map and erased again; the first of a repeated key counts, as it
    // does for the others.
    std::optional<std::string> order_text, smart_time_text, pegouts_text, mweb_text;
    mapValue.clear();
    const uint64_t value_count = ReadCompactSize(s);
    for (uint64_t i = 0; i < value_count; ++i) {
        std::string name, text;
        Deserialize(s, name);
        Deserialize(s, text);
        std::optional<std::string>* reserved = nullptr;
        if (name == "n") {
            reserved = &order_text;
        } else if (name == "timesmart") {
            reserved = &smart_time_text;
        } else if (name == "pegout_indices") {
            reserved = &pegouts_text;
        } else if (name == "mweb_info") {
            reserved = &mweb_text;
        } else if (IsReservedKey(name)) {
            continue;
        }
        if (reserved != nullptr) {
            if (!*reserved) *reserved = std::move(text);
            continue;
        }
        // Written in key order: the end is the usual place.
        mapValue.emplace_hint(mapValue.end(), std::move(name), std::move(text));
    }
    Deserialize(s, vOrderForm);
    m_time_is_tx_time = ReadLE<uint32_t>(s);
    m_time_received = ReadLE<uint32_t>(s);
    m_from_me = ReadU8(s) != 0;
    (void)ReadU8(s);

    if (index == -1 && block_hash == AbandonMarkerHash()) {
        m_confirm = {ChainStatus::Abandoned, 0, uint256(), 0};
    } else if (index == -1) {
        m_confirm = {ChainStatus::Conflicted, 0, block_hash, 0};
    } else if (!block_hash.IsNull()) {
        m_confirm = {ChainStatus::Confirmed, 0, block_hash, index};
    } else {
        m_confirm = ChainPosition::Unconfirmed();
    }

    m_order_pos = order_text ? ParseSignedDecimal(*order_text) : -1;
    m_smart_time =
        smart_time_text ? static_cast<uint32_t>(ParseSignedDecimal(*smart_time_text)) : 0;
    if (pegouts_text) pegout_indices = DecodePegoutIndices(*pegouts_text);
    if (mweb_text) {
        m_mweb_info = DecodeMwebInfo(*mweb_text);
    } else {
        m_mweb_info.reset();
    }
}

int CWalletTx::GetConfirmationDepth() const {
    if (m_confirm.status == ChainStatus::Unconfirmed ||
        m_confirm.status == ChainStatus::Abandoned) {
        return 0;
    }
    assert(pwallet != nullptr);
    // A record's callers hold its wallet's lock (clang cannot tie
    // pwallet->cs_wallet to the lock they name).
    AssertLockHeld(pwallet->cs_wallet);
    // Before the first block event there is no height to count from.
    const int last_height = pwallet->m_last_block_processed_height;
    if (last_height < 0) return 0;
    const int depth = last_height - m_confirm.block_height + 1;
    return m_confirm.status == ChainStatus::Conflicted ? -depth : depth;
}

int CWalletTx::BlocksUntilMature() const {
    if (!IsCoinBase() && !IsHogEx()) return 0;
    const int depth = std::max(0, GetConfirmationDepth());
    return std::max(0, (IsCoinBase() ? 101 : 6) - depth);
}

bool CWalletTx::QueryChainForTx() const {
    assert(pwallet != nullptr && pwallet->HaveChain());
    return pwallet->chain().IsFinalTransaction(*tx);
}

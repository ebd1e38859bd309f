/*
 * Translates typed records into the prefixed string keys of the database and back. MMR infos and
 * leaves are keyed by their number in decimal, coins by the text of their output ID. Each table
 * must form a key the same way when it writes, reads and removes, or stored records can no longer
 * be found. The tables do no caching here; every call that has work goes to m_db.
 */
#include <mw/db/CoinsDB.h>
#include <mw/db/LeafDB.h>
#include <mw/db/MMRInfoDB.h>
#include <mw/models/crypto/SerializableVec.h>

#include <string>

std::shared_ptr<const MMRInfo> MMRInfoTable::Read(uint32_t index) const {
    return m_db.Get<MMRInfo>(PREFIX, std::to_string(index));
}

void MMRInfoTable::Write(const MMRInfo& info) {
    auto record = std::make_shared<const MMRInfo>(info);
    // One Put stores the record under its own index and under LATEST_INDEX, so a read of
    // LATEST_INDEX finds the info written last, even if its index is lower than an earlier one.
    m_db.Put<MMRInfo>(
        PREFIX, {{std::to_string(info.index), record}, {std::to_string(LATEST_INDEX), record}});
}

void LeafTable::Write(const std::vector<mmr::Leaf>& leaves) {
    if (leaves.empty()) return;
    // A leaf's value is its data as a byte vector.
    std::vector<Database::Entry<SerializableVec>> entries;
    entries.reserve(leaves.size());
    for (const mmr::Leaf& leaf : leaves) {
        // Read and Remove build their keys from LeafIndex::Get, so that number must agree with
        // GetLeafNumber.
        entries.emplace_back(std::to_string(leaf.GetLeafNumber()),
                             std::make_shared<SerializableVec>(leaf.GetData()));
    }
    m_db.Put(m_prefix, entries);
}

std::optional<mmr::Leaf> LeafTable::Read(const mmr::LeafIndex& index) const {
    auto record = m_db.Get<SerializableVec>(m_prefix, std::to_string(index.Get()));
    if (!record) return std::nullopt;
    // The stored value holds only the leaf's data; its position comes from the index asked for.
    return mmr::Leaf::Create(index, record->Get());
}

void LeafTable::Remove(const std::vector<mmr::LeafIndex>& indexes) {
    std::vector<std::string> keys;
    keys.reserve(indexes.size());
    for (const mmr::LeafIndex& index : indexes) keys.push_back(std::to_string(index.Get()));
    m_db.Delete(m_prefix, keys);
}

std::string CoinTable::KeyText(const mw::Hash& output_id) { return output_id.Format(); }

void CoinTable::WriteUTXOs(const std::vector<UTXO::CPtr>& utxos) {
    std::vector<Database::Entry<UTXO>> entries;
    entries.reserve(utxos.size());
    for (const UTXO::CPtr& utxo : utxos) entries.emplace_back(KeyText(utxo->GetOutputID()), utxo);
    m_db.Put(PREFIX, entries);
}

// IDs without a record are simply left out of the map, so a caller detects them by their absence.
// For the IDs A, A, B with B not stored, the result has the single entry A, which was read once.
std::map<mw::Hash, UTXO::CPtr> CoinTable::ReadUTXOs(const std::vector<mw::Hash>& output_ids) const {
    std::map<mw::Hash, UTXO::CPtr> found;
    for (const mw::Hash& id : output_ids) {
        if (found.count(id)) continue;
        UTXO::CPtr utxo = m_db.Get<UTXO>(PREFIX, KeyText(id));
        if (utxo) found.emplace(id, std::move(utxo));
    }
    return found;
}

void CoinTable::RemoveUTXOs(const std::vector<mw::Hash>& output_ids) {
    std::vector<std::string> keys;
    keys.reserve(output_ids.size());
    for (const mw::Hash& id : output_ids) keys.push_back(KeyText(id));
    m_db.Delete(PREFIX, keys);
}

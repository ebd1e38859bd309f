// CoinTable: the extension-block coin set in the chain-state database, one
// record per unspent output under 'U' and the output id's 64 lower-case hex
// digits. The record is the UTXO: height (4 bytes, signed), leaf number (8),
// then the output in its own serialization (851 bytes without a message,
// 909 with the standard one).
//
// A table object is a Database for one task; over a batch it sees its own
// writes and erases (see Database).
// Errors: a record that cannot be read back as a coin is corruption of the
// chain state and throws dbwrapper_error; store failures pass through.

#ifndef TARNVALE_MW_DB_COINSDB_H
#define TARNVALE_MW_DB_COINSDB_H

#include <mw/db/Database.h>
#include <mw/models/chain/UTXO.h>
#include <mw/models/crypto/BigInteger.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

class CoinTable {
public:
    static constexpr char PREFIX = 'U';

    explicit CoinTable(mw::DBWrapper* db, mw::DBBatch* batch = nullptr) : m_db(db, batch) {}

    // The key text of a coin: its id in hex, without the prefix.
    static std::string KeyText(const mw::Hash& output_id);

    void WriteUTXOs(const std::vector<UTXO::CPtr>& utxos);
    // The coins found; an id read twice gives its first coin.
    std::map<mw::Hash, UTXO::CPtr> ReadUTXOs(const std::vector<mw::Hash>& output_ids) const;
    void RemoveUTXOs(const std::vector<mw::Hash>& output_ids);

private:
    Database m_db;
};

#endif  // TARNVALE_MW_DB_COINSDB_H

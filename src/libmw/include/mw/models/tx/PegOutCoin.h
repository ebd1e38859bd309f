// An amount paid from the extension block back to a canonical-chain output
// script. The script is kept as its raw bytes: the script type lives in a
// layer above this library.
//
// Errors: reading an empty script fails with the stream failure
// "Pegout scriptPubKey must not be empty". Building one with a negative
// amount throws std::invalid_argument "Peg-out amount must not be negative:
// <amount>".

#ifndef TARNVALE_MW_MODELS_TX_PEGOUTCOIN_H
#define TARNVALE_MW_MODELS_TX_PEGOUTCOIN_H

#include <mw/common/Serialize.h>
#include <mw/traits/Printable.h>
#include <mw/traits/Serializable.h>

#include <cstdint>
#include <ios>
#include <vector>

class PegOutCoin : public Traits::ISerializable, public Traits::IPrintable {
public:
    PegOutCoin() = default;
    PegOutCoin(int64_t amount, std::vector<uint8_t> scriptPubKey)
        : m_amount(mw::ser::RequireNotNegative(amount, "Peg-out amount")),
          m_scriptPubKey(std::move(scriptPubKey)) {}

    int64_t GetAmount() const { return m_amount; }
    const std::vector<uint8_t>& GetScriptPubKey() const { return m_scriptPubKey; }

    bool operator==(const PegOutCoin& rhs) const {
        return m_amount == rhs.m_amount && m_scriptPubKey == rhs.m_scriptPubKey;
    }
    bool operator!=(const PegOutCoin& rhs) const { return !(*this == rhs); }

    std::vector<uint8_t> Serialized() const override { return mw::ser::ToBytes(*this); }
    // "PegOutCoin(scriptPubKey:<hex>, amount:<decimal>)".
    std::string Format() const override;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        mw::ser::WriteVarInt<int64_t>(s, m_amount);
        mw::ser::WriteBytes(s, m_scriptPubKey);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        m_amount = mw::ser::ReadVarInt<int64_t>(s);
        m_scriptPubKey = mw::ser::ReadBytes(s);
        if (m_scriptPubKey.empty()) {
            throw StreamFailure("Pegout scriptPubKey must not be empty");
        }
    }

private:
    int64_t m_amount = 0;
    std::vector<uint8_t> m_scriptPubKey;
};

#endif  // TARNVALE_MW_MODELS_TX_PEGOUTCOIN_H

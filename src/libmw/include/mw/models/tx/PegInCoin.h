// An amount moved into the extension block, named by the kernel that
// carries it.
//
// Errors: building one with a negative amount throws std::invalid_argument
// "Peg-in amount must not be negative: <amount>".

#ifndef TARNVALE_MW_MODELS_TX_PEGINCOIN_H
#define TARNVALE_MW_MODELS_TX_PEGINCOIN_H

#include <mw/common/Serialize.h>
#include <mw/models/crypto/BigInteger.h>
#include <mw/traits/Printable.h>
#include <mw/traits/Serializable.h>

#include <cstdint>

class PegInCoin : public Traits::ISerializable, public Traits::IPrintable {
public:
    PegInCoin() = default;
    PegInCoin(int64_t amount, mw::Hash kernel_id)
        : m_amount(mw::ser::RequireNotNegative(amount, "Peg-in amount")),
          m_kernelID(std::move(kernel_id)) {}

    int64_t GetAmount() const { return m_amount; }
    const mw::Hash& GetKernelID() const { return m_kernelID; }

    bool operator==(const PegInCoin& rhs) const {
        return m_amount == rhs.m_amount && m_kernelID == rhs.m_kernelID;
    }
    bool operator!=(const PegInCoin& rhs) const { return !(*this == rhs); }

    std::vector<uint8_t> Serialized() const override { return mw::ser::ToBytes(*this); }
    // "PegInCoin(kernel_id: <hex>, amount: <decimal>)".
    std::string Format() const override;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        mw::ser::WriteVarInt<int64_t>(s, m_amount);
        m_kernelID.WriteToStream(s);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        m_amount = mw::ser::ReadVarInt<int64_t>(s);
        m_kernelID.ReadFromStream(s);
    }

private:
    int64_t m_amount = 0;
    mw::Hash m_kernelID;
};

#endif  // TARNVALE_MW_MODELS_TX_PEGINCOIN_H

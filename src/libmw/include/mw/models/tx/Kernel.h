// An extension-block kernel: the signed, non-coin part of a transaction
// (excess commitment, fee, peg-in, peg-outs, lock height, stealth excess,
// extra data). Its id is BLAKE3 of its serialization.
//
// The writer emits each optional field when it is present (the peg-out list
// and extra data when not empty); a reader reads a field when its feature
// bit is set. The two views must agree, or a kernel's bytes would not read
// back as the same kernel: the constructor asserts that the feature bits
// name exactly the fields present, and the reader refuses a peg-out bit
// with no peg-outs and an extra-data bit with no bytes.
//
// Errors: reading fails with the stream's std::ios_base::failure, including
// "Pegout scriptPubKey must not be empty", "Pegout list must not be empty",
// "Kernel extra data must not be empty" and "ReadVarInt(): size too large".
// Building one with a negative fee, peg-in amount or lock height (none of
// which the VarInt layout can hold) throws std::invalid_argument (see
// CheckAmounts).

#ifndef TARNVALE_MW_MODELS_TX_KERNEL_H
#define TARNVALE_MW_MODELS_TX_KERNEL_H

#include <mw/common/Serialize.h>
#include <mw/crypto/Hasher.h>
#include <mw/models/crypto/Commitment.h>
#include <mw/models/crypto/PublicKey.h>
#include <mw/models/crypto/Signature.h>
#include <mw/models/tx/Features.h>
#include <mw/models/tx/PegOutCoin.h>
#include <mw/traits/Committed.h>
#include <mw/traits/Hashable.h>
#include <mw/traits/Serializable.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class Kernel : public Traits::ICommitted, public Traits::IHashable, public Traits::ISerializable {
public:
    Kernel() = default;
    Kernel(uint8_t features, std::optional<int64_t> fee, std::optional<int64_t> pegin,
           std::vector<PegOutCoin> pegouts, std::optional<int32_t> lock_height,
           std::optional<PublicKey> stealth_excess, std::vector<uint8_t> extra_data,
           Commitment excess, Signature signature);
    Kernel(const Kernel&) = default;

    // Refuses what the kernel layout cannot hold: std::invalid_argument
    // "Kernel fee must not be negative: <fee>", "Kernel peg-in amount must
    // not be negative: <amount>" or "Kernel lock height must not be
    // negative: <height>". Peg-out amounts are checked by PegOutCoin.
    static void CheckAmounts(const std::optional<int64_t>& fee, const std::optional<int64_t>& pegin,
                             const std::optional<int32_t>& lock_height);
    Kernel(Kernel&&) noexcept = default;
    Kernel& operator=(const Kernel&) = default;
    Kernel& operator=(Kernel&&) noexcept = default;

    uint8_t GetFeatures() const { return m_features; }
    bool HasFeature(uint8_t feature) const { return (m_features & feature) == feature; }
    const std::optional<int64_t>& GetFee() const { return m_fee; }
    const std::optional<int64_t>& GetPegIn() const { return m_pegin; }
    const std::vector<PegOutCoin>& GetPegOuts() const { return m_pegouts; }
    const std::optional<int32_t>& GetLockHeight() const { return m_lockHeight; }
    const std::optional<PublicKey>& GetStealthExcess() const { return m_stealthExcess; }
    const std::vector<uint8_t>& GetExtraData() const { return m_extraData; }
    const Commitment& GetExcess() const { return m_excess; }
    const Signature& GetSignature() const { return m_signature; }
    const mw::Hash& GetKernelID() const { return m_kernelID; }

    // Peg-in (0 when absent) minus fee (0 when absent) minus every peg-out
    // amount. Amounts are assumed to lie in the money range, which other
    // layers check; the sum wraps rather than traps if they do not.
    int64_t GetSupplyChange() const;
    int64_t GetPegOutTotal() const;

    // Body order: larger supply change first, ties by ascending kernel id.
    bool operator<(const Kernel& rhs) const;
    bool operator==(const Kernel& rhs) const { return m_kernelID == rhs.m_kernelID; }

    const Commitment& GetCommitment() const override { return m_excess; }
    std::vector<uint8_t> Serialized() const override { return mw::ser::ToBytes(*this); }
    const mw::Hash& GetHash() const override { return m_kernelID; }

    // "kern(kernel_id:{}, commit:{}, pegin: {}, pegout: {}, fee: {})".
    std::string Format() const;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        mw::ser::WriteU8(s, m_features);
        if (m_fee) mw::ser::WriteVarInt<int64_t>(s, *m_fee);
        if (m_pegin) mw::ser::WriteVarInt<int64_t>(s, *m_pegin);
        if (!m_pegouts.empty()) mw::ser::WriteList(s, m_pegouts);
        if (m_lockHeight) mw::ser::WriteVarInt<int32_t>(s, *m_lockHeight);
        if (m_stealthExcess) m_stealthExcess->WriteToStream(s);
        if (!m_extraData.empty()) mw::ser::WriteBytes(s, m_extraData);
        m_excess.WriteToStream(s);
        m_signature.WriteToStream(s);
    }

    // Fills this kernel field by field and sets its id.
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        *this = Kernel();
        m_features = mw::ser::ReadU8(s);
        if (HasFeature(KernelFeature::Fee)) m_fee = mw::ser::ReadVarInt<int64_t>(s);
        if (HasFeature(KernelFeature::PegIn)) m_pegin = mw::ser::ReadVarInt<int64_t>(s);
        if (HasFeature(KernelFeature::PegOut)) {
            mw::ser::ReadList(s, m_pegouts);
            if (m_pegouts.empty()) throw StreamFailure("Pegout list must not be empty");
        }
        if (HasFeature(KernelFeature::HeightLock)) m_lockHeight = mw::ser::ReadVarInt<int32_t>(s);
        if (HasFeature(KernelFeature::StealthExcess)) {
            PublicKey key;
            key.ReadFromStream(s);
            m_stealthExcess = std::move(key);
        }
        if (HasFeature(KernelFeature::ExtraData)) {
            m_extraData = mw::ser::ReadBytes(s);
            if (m_extraData.empty()) throw StreamFailure("Kernel extra data must not be empty");
        }
        m_excess.ReadFromStream(s);
        m_signature.ReadFromStream(s);
        m_kernelID = HashSerialized(*this);
    }

private:
    uint8_t m_features = 0;
    std::optional<int64_t> m_fee;
    std::optional<int64_t> m_pegin;
    std::vector<PegOutCoin> m_pegouts;
    std::optional<int32_t> m_lockHeight;
    std::optional<PublicKey> m_stealthExcess;
    std::vector<uint8_t> m_extraData;
    Commitment m_excess;
    Signature m_signature;
    mw::Hash m_kernelID;
};

#endif  // TARNVALE_MW_MODELS_TX_KERNEL_H

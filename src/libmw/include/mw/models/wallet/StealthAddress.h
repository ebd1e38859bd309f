// A stealth address: the receiver's scan key, then its spend key.

#ifndef TARNVALE_MW_MODELS_WALLET_STEALTHADDRESS_H
#define TARNVALE_MW_MODELS_WALLET_STEALTHADDRESS_H

#include <mw/common/Serialize.h>
#include <mw/models/crypto/PublicKey.h>
#include <mw/traits/Serializable.h>

#include <tuple>

// Holds two public keys as one value that can be compared, ordered and serialized. Both keys take
// part in each of these, always in the same order, and ReadFromStream overwrites an existing
// object with what WriteToStream wrote.
class StealthAddress : public Traits::ISerializable {
public:
    StealthAddress() = default;
    StealthAddress(PublicKey scan_pubkey, PublicKey spend_pubkey)
        : m_scanPubKey(std::move(scan_pubkey)), m_spendPubKey(std::move(spend_pubkey)) {}
    StealthAddress(const StealthAddress&) = default;
    // Being noexcept lets std::vector move addresses instead of copying them when it grows.
    StealthAddress(StealthAddress&&) noexcept = default;
    StealthAddress& operator=(const StealthAddress&) = default;
    StealthAddress& operator=(StealthAddress&&) noexcept = default;

    const PublicKey& GetScanPubKey() const { return m_scanPubKey; }
    const PublicKey& GetSpendPubKey() const { return m_spendPubKey; }

    // Scan key first, then spend key.
    bool operator<(const StealthAddress& rhs) const {
        // The tuples hold references, so no key is copied; spend keys decide only between equal
        // scan keys: (A, 9) sorts before (B, 1) when A < B.
        return std::tie(m_scanPubKey, m_spendPubKey) <
               std::tie(rhs.m_scanPubKey, rhs.m_spendPubKey);
    }
    bool operator==(const StealthAddress& rhs) const {
        return m_scanPubKey == rhs.m_scanPubKey && m_spendPubKey == rhs.m_spendPubKey;
    }
    bool operator!=(const StealthAddress& rhs) const { return !(*this == rhs); }

    std::vector<uint8_t> Serialized() const override { return mw::ser::ToBytes(*this); }

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        // No version or count is written here, so swapping these two lines would make stored
        // addresses read back with their keys exchanged.
        m_scanPubKey.WriteToStream(s);
        m_spendPubKey.WriteToStream(s);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        m_scanPubKey.ReadFromStream(s);
        // If this read throws, the scan key is already replaced; discard the object.
        m_spendPubKey.ReadFromStream(s);
    }

private:
    PublicKey m_scanPubKey;
    PublicKey m_spendPubKey;
};

#endif  // TARNVALE_MW_MODELS_WALLET_STEALTHADDRESS_H

// A key source double for keychain tests: metadata and private keys held in
// maps, with counters of the look-ups the keychain makes.
#ifndef TARNVALE_TEST_MW_KEYCHAIN_TEST_UTIL_H
#define TARNVALE_TEST_MW_KEYCHAIN_TEST_UTIL_H

#include <hash.h>
#include <mw/crypto/Hasher.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/models/tx/Features.h>
#include <mw/wallet/Keychain.h>
#include <sync.h>

#include <atomic>
#include <map>
#include <optional>
#include <span>

namespace mwtest {

class KeySource : public mw::KeychainKeySource {
public:
    // Metadata for the address's key, with or without an MWEB index.
    void AddMetadata(const StealthAddress& address, std::optional<uint32_t> mweb_index)
        REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        m_metadata[address] = mweb_index;
    }
    void AddPrivateKey(const SecretKey& key) REQUIRES(!m_mutex) {
        const PublicKey pubkey = PublicKeyOps::Calculate(key);
        LOCK(m_mutex);
        m_keys[Hash160OfBytes(std::span<const unsigned char>(pubkey.data(), pubkey.size()))] = key;
    }
    void ForgetPrivateKeys() REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        m_keys.clear();
    }

    bool GetKeyMetadataFor(const StealthAddress& address,
                           std::optional<uint32_t>& mweb_index) const override REQUIRES(!m_mutex) {
        ++metadata_lookups;
        LOCK(m_mutex);
        const auto it = m_metadata.find(address);
        if (it == m_metadata.end()) return false;
        mweb_index = it->second;
        return true;
    }
    bool GetPrivateKey(const uint160& key_id, LockedSecretKey& key) const override
        REQUIRES(!m_mutex) {
        ++key_lookups;
        LOCK(m_mutex);
        const auto it = m_keys.find(key_id);
        if (it == m_keys.end()) return false;
        key.Set(it->second);
        return true;
    }

    mutable std::atomic<int> metadata_lookups{0};
    mutable std::atomic<int> key_lookups{0};

private:
    mutable Mutex m_mutex;
    std::map<StealthAddress, std::optional<uint32_t>> m_metadata GUARDED_BY(m_mutex);
    std::map<uint160, SecretKey> m_keys GUARDED_BY(m_mutex);
};

// Output n of another wallet, as the keychain sees it: a key-exchange key
// and a view tag it cannot tell from random, the given receiver key, and
// fixed bytes elsewhere.
inline Output ForeignOutput(uint32_t n, const PublicKey& receiver) {
    const mw::Hash seed =
        Blake3OfBytes(std::vector<uint8_t>{0x66, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16)});
    const auto filled = [](size_t size, uint8_t byte) { return std::vector<uint8_t>(size, byte); };
    return Output(Commitment(filled(33, 0x08)), PublicKey(filled(33, 0x09)), receiver,
                  OutputMessage(MessageFeature::StandardFields, PublicKeyOps::Calculate(seed),
                                seed[31], 0, BigInt<16>(), {}),
                  std::make_shared<const RangeProof>(filled(RangeProof::SIZE, 0x0a)),
                  Signature(filled(64, 0x0b)));
}

}  // namespace mwtest

#endif  // TARNVALE_TEST_MW_KEYCHAIN_TEST_UTIL_H

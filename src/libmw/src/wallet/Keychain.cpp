#include <crypto/common.h>
#include <hash.h>
#include <mw/crypto/ConvertOps.h>
#include <mw/crypto/Hasher.h>
#include <mw/crypto/Pedersen.h>
#include <mw/crypto/SecretKeys.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/models/tx/Features.h>
#include <mw/wallet/Keychain.h>

#include <cassert>
#include <span>

namespace mw {

namespace {

// m_i = BLAKE3('A' || index, 4 bytes little-endian || scan secret).
SecretKey AddressTweak(uint32_t index, const LockedSecretKey& scan_secret) {
    Blake3Hasher hasher(EHashTag::ADDRESS);
    mw::ser::WriteLE32(hasher, index);
    hasher.write(scan_secret.data(), scan_secret.size());
    SecretKey tweak(hasher.Hash());
    hasher.Cleanse();
    return tweak;
}

bool IsPoint(const PublicKey& key) {
    try {
        ConvertOps::ToSecp256k1(key);
        return true;
    } catch (const CryptoException&) {
        return false;
    }
}

// op() on a key taken from an output, or none when that key is no point. The
// key is only parsed again after a failure, so that a refusal of the
// keychain's own scalar still throws and the usual path parses once.
template <typename Op>
std::optional<PublicKey> OnOutputKey(const PublicKey& output_key, Op op) {
    try {
        return op();
    } catch (const CryptoException&) {
        if (IsPoint(output_key)) throw;
        return std::nullopt;
    }
}

}  // namespace

Keychain::Keychain(const KeychainKeySource& key_manager, const SecretKey& scan_secret,
                   const SecretKey& spend_secret)
    : m_keyManager(key_manager), m_scanSecret(scan_secret), m_spendSecret(spend_secret) {}

SecretKey Keychain::GetScanSecret() const { return m_scanSecret.Copy(); }

bool Keychain::HasSpendSecret() const {
    LOCK(m_spendMutex);
    return !m_spendSecret.IsNull();
}

void Keychain::SetSpendSecret(const SecretKey& spend_secret) {
    LOCK(m_spendMutex);
    m_spendSecret.Set(spend_secret);
}

void Keychain::WipeSpendSecret() {
    LOCK(m_spendMutex);
    m_spendSecret.Wipe();
}

SecretKey Keychain::DeriveSpendKeyLocked(uint32_t index) const {
    assert(!m_spendSecret.IsNull());
    return SecretKeyOps::From(m_spendSecret.Copy()).Add(AddressTweak(index, m_scanSecret)).Total();
}

SecretKey Keychain::DeriveSpendKey(uint32_t index) const {
    LOCK(m_spendMutex);
    return DeriveSpendKeyLocked(index);
}

StealthAddress Keychain::DeriveStealthAddress(uint32_t index) const {
    PublicKey spend_pubkey = PublicKey::FromSecretKey(DeriveSpendKey(index));
    PublicKey scan_pubkey = spend_pubkey.MulScalar(GetScanSecret());
    return StealthAddress(std::move(scan_pubkey), std::move(spend_pubkey));
}

std::optional<SecretKey> Keychain::DeriveIndexOutputKey(uint32_t index, const SecretKey& t) const {
    std::optional<SecretKey> spend_key;
    {
        // Checked again under the lock: the secret may have been wiped since.
        LOCK(m_spendMutex);
        if (m_spendSecret.IsNull()) return std::nullopt;
        spend_key = DeriveSpendKeyLocked(index);
    }
    return SecretKeyOps::From(*spend_key).Mul(HashTagged(EHashTag::OUT_KEY, t)).Total();
}

std::optional<SecretKey> Keychain::DeriveWalletKeyOutputKey(const Coin& coin) const {
    if (!coin.address) return std::nullopt;
    const PublicKey& spend_pubkey = coin.address->GetSpendPubKey();
    // The 33-byte field holds a whole key only in compressed form; a header
    // of the 65-byte forms (4, 6, 7) or any other names no key that is held.
    if (spend_pubkey.data()[0] != 0x02 && spend_pubkey.data()[0] != 0x03) return std::nullopt;
    const uint160 key_id =
        Hash160OfBytes(std::span<const unsigned char>(spend_pubkey.data(), spend_pubkey.size()));
    LockedSecretKey private_key;
    if (!m_keyManager.GetPrivateKey(key_id, private_key)) return std::nullopt;
    return SecretKeyOps::From(private_key.Copy())
        .Mul(HashTagged(EHashTag::OUT_KEY, *coin.shared_secret))
        .Total();
}

std::optional<SecretKey> Keychain::DeriveOutputKey(const Coin& coin) const {
    if (coin.spend_key) return *coin.spend_key;
    if (!HasSpendSecret()) return std::nullopt;
    if (!coin.shared_secret) return std::nullopt;
    if (coin.address_index == AddressIndex::Unknown) return std::nullopt;
    if (coin.address_index == AddressIndex::WalletKey) return DeriveWalletKeyOutputKey(coin);
    return DeriveIndexOutputKey(coin.address_index, *coin.shared_secret);
}

bool Keychain::TryRewindOutput(const Output& output, Coin& coin) const {
    const OutputMessage& message = output.GetOutputMessage();
    if (!message.HasFeature(MessageFeature::StandardFields)) return false;
    assert(!GetScanSecret().IsNull());
    const SecretKey scan_secret = GetScanSecret();

    // The view tag rejects almost every output of other wallets after this
    // one product and one hash.
    const PublicKey& key_exchange_pubkey = message.GetKeyExchangePubKey();
    const std::optional<PublicKey> shared_point = OnOutputKey(
        key_exchange_pubkey, [&] { return key_exchange_pubkey.MulScalar(scan_secret); });
    if (!shared_point) return false;
    if (HashTaggedPublicKey(EHashTag::TAG, *shared_point)[0] != message.GetViewTag()) return false;
    const SecretKey shared_secret(HashTaggedPublicKey(EHashTag::DERIVE, *shared_point));

    const PublicKey& receiver_pubkey = output.GetReceiverPubKey();
    const std::optional<PublicKey> spend_pubkey = OnOutputKey(receiver_pubkey, [&] {
        return receiver_pubkey.DivScalar(HashTagged(EHashTag::OUT_KEY, shared_secret));
    });
    if (!spend_pubkey) return false;
    StealthAddress address(spend_pubkey->MulScalar(scan_secret), *spend_pubkey);
    std::optional<uint32_t> mweb_index;
    if (!m_keyManager.GetKeyMetadataFor(address, mweb_index)) return false;

    BlindingFactor blind(HashTagged(EHashTag::BLIND, shared_secret).GetBigInt());
    const uint64_t value =
        message.GetMaskedValue() ^ ReadLE64(HashTagged(EHashTag::VALUE_MASK, shared_secret).data());
    const SecretKey nonce_mask = HashTagged(EHashTag::NONCE_MASK, shared_secret);
    BigInt<16> nonce;
    for (size_t i = 0; i < nonce.size(); ++i) {
        nonce.data()[i] = message.GetMaskedNonce()[i] ^ nonce_mask.data()[i];
    }
    if (PedersenOps::CommitBlindSwitched(blind, value) != output.GetCommitment()) return false;
    const SecretKey send_key =
        HashSendKey(address.GetScanPubKey(), address.GetSpendPubKey(), value, nonce);
    if (spend_pubkey->MulScalar(send_key) != key_exchange_pubkey) return false;

    // Filled aside, so that an exception from the key derivation leaves the
    // caller's coin as it was.
    Coin filled = coin;
    filled.address_index = mweb_index.value_or(AddressIndex::WalletKey);
    filled.blind = std::move(blind);
    filled.amount = value;
    filled.output_id = output.GetOutputID();
    filled.address = std::move(address);
    filled.shared_secret = shared_secret;
    filled.spend_key = DeriveOutputKey(filled);
    coin = std::move(filled);
    return true;
}

}  // namespace mw

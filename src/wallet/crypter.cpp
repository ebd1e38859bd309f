/*
 * Turns a passphrase into an AES key and IV, and encrypts or decrypts wallet secrets with them. A
 * WalletCrypter must be given its key by KeyFromPassphrase or SetKeyAndIv before Encrypt or
 * Decrypt will work; m_key_set records that. The free functions at the end each build a
 * short-lived crypter from the master key and an IV cut from a hash, and DecryptKeyAndVerify adds
 * a check of the result against the public key.
 */
#include <crypto/aes.h>
#include <crypto/sha512.h>
#include <util/string.h>
#include <wallet/crypter.h>

#include <cstring>

int WalletCrypter::DeriveKeyAndIv(const std::vector<unsigned char>& salt,
                                  const SecurePassphrase& passphrase, uint32_t iterations,
                                  unsigned char* key, unsigned char* iv) {
    if (iterations == 0 || !key || !iv) return 0;
    SecureBytes digest(Sha512Hasher::OUTPUT_SIZE);
    Sha512Hasher hasher;
    hasher.Update(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size());
    hasher.Update(salt.data(), salt.size());
    hasher.Finish(digest.data());
    // Starts at 1 because the hash above is the first iteration: iterations = 3 runs this loop
    // twice. The digest is both input and output, which works because Update takes it in before
    // Finish overwrites it.
    for (uint32_t i = 1; i < iterations; ++i) {
        hasher.Reset().Update(digest.data(), digest.size()).Finish(digest.data());
    }
    hasher.Cleanse();
    // Key and IV use 48 of the 64 digest bytes; the last 16 are dropped.
    std::memcpy(key, digest.data(), WALLET_CRYPTO_KEY_SIZE);
    std::memcpy(iv, digest.data() + WALLET_CRYPTO_KEY_SIZE, WALLET_CRYPTO_IV_SIZE);
    return WALLET_CRYPTO_KEY_SIZE;
}

bool WalletCrypter::KeyFromPassphrase(const SecurePassphrase& passphrase,
                                      const std::vector<unsigned char>& salt, uint32_t iterations,
                                      uint32_t method) {
    // These checks come before anything is written, so a key installed earlier stays usable after
    // this failure.
    if (iterations == 0 || salt.size() != WALLET_CRYPTO_SALT_SIZE) return false;
    if (method != 0) {
        CleanKey();
        return false;
    }
    if (DeriveKeyAndIv(salt, passphrase, iterations, m_key.data(), m_iv.data()) !=
        static_cast<int>(WALLET_CRYPTO_KEY_SIZE)) {
        CleanKey();
        return false;
    }
    m_key_set = true;
    return true;
}

bool WalletCrypter::SetKeyAndIv(const SecureBytes& key, const std::vector<unsigned char>& iv) {
    if (key.size() != WALLET_CRYPTO_KEY_SIZE || iv.size() != WALLET_CRYPTO_IV_SIZE) return false;
    std::memcpy(m_key.data(), key.data(), WALLET_CRYPTO_KEY_SIZE);
    std::memcpy(m_iv.data(), iv.data(), WALLET_CRYPTO_IV_SIZE);
    m_key_set = true;
    return true;
}

bool WalletCrypter::Encrypt(const SecureBytes& plaintext,
                            std::vector<unsigned char>& ciphertext) const {
    if (!m_key_set) return false;
    // Padding adds 1 to 16 bytes, so one spare block is enough: a 32-byte secret fills all 48
    // bytes, a 33-byte one also 48.
    ciphertext.resize(plaintext.size() + AES_BLOCKSIZE);
    const Aes256CbcEncryptor enc(m_key.data(), m_iv.data(), true);
    const int written =
        enc.Encrypt(plaintext.data(), static_cast<int>(plaintext.size()), ciphertext.data());
    if (written < static_cast<int>(plaintext.size())) return false;
    ciphertext.resize(static_cast<size_t>(written));
    return true;
}

bool WalletCrypter::Decrypt(const std::vector<unsigned char>& ciphertext,
                            SecureBytes& plaintext) const {
    if (!m_key_set) return false;
    plaintext.resize(ciphertext.size());
    const Aes256CbcDecryptor dec(m_key.data(), m_iv.data(), true);
    const int written =
        dec.Decrypt(ciphertext.data(), static_cast<int>(ciphertext.size()), plaintext.data());
    // The buffer still has the ciphertext's size here; only success trims it to the real length.
    if (written == 0) return false;
    plaintext.resize(static_cast<size_t>(written));
    return true;
}

// Overwrites the bytes but keeps both buffers at full size, since the key setters write through
// data() without resizing.
void WalletCrypter::CleanKey() {
    CleanseMemory(m_key.data(), m_key.size());
    CleanseMemory(m_iv.data(), m_iv.size());
    m_key_set = false;
}

namespace {
std::vector<unsigned char> IvFrom(const uint256& iv_source) {
    return std::vector<unsigned char>(iv_source.begin(), iv_source.begin() + WALLET_CRYPTO_IV_SIZE);
}
}  // namespace

bool EncryptSecretWithKey(const SecureBytes& master_key, const SecureBytes& secret,
                          const uint256& iv_source, std::vector<unsigned char>& ciphertext) {
    WalletCrypter crypter;
    // A refused key stops the chain, leaving the ciphertext untouched.
    return crypter.SetKeyAndIv(master_key, IvFrom(iv_source)) &&
           crypter.Encrypt(secret, ciphertext);
}

bool DecryptSecretWithKey(const SecureBytes& master_key,
                          const std::vector<unsigned char>& ciphertext, const uint256& iv_source,
                          SecureBytes& secret) {
    WalletCrypter crypter;
    return crypter.SetKeyAndIv(master_key, IvFrom(iv_source)) &&
           crypter.Decrypt(ciphertext, secret);
}

bool DecryptKeyAndVerify(const SecureBytes& master_key,
                         const std::vector<unsigned char>& ciphertext, const CPubKey& pubkey,
                         CKey& key) {
    SecureBytes secret;
    // The IV is recomputed from the public key, so it must be the one used when encrypting. In CBC
    // a wrong IV garbles just the first 16 bytes and leaves the padding intact, so that mismatch
    // shows up only in VerifyPubKey below.
    if (!DecryptSecretWithKey(master_key, ciphertext,
                              Sha256dOfBytes({pubkey.begin(), pubkey.end()}), secret)) {
        return false;
    }
    if (secret.size() != 32) return false;
    // The key is filled before it is verified, so callers may use it only when this returns true.
    key.Set(secret, pubkey.IsCompressed());
    return key.IsValid() && key.VerifyPubKey(pubkey);
}

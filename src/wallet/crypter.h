// Passphrase encryption of wallet keys.
//
// An encrypted wallet keeps every private secret encrypted under one random
// 32-byte master key; the master key is stored only encrypted, under an
// AES-256 key and IV derived from the passphrase, in CMasterKey records
// ("mkey"). Derivation (method 0, the only one): SHA-512 over the
// passphrase's bytes then the 8 salt bytes, then (iterations - 1) more
// SHA-512 of the 64-byte digest; key = bytes 0..31, IV = bytes 32..47.
// Ciphers are AES-256-CBC with PKCS#7 padding (a whole block of padding on
// a multiple of 16). A secret of a key manager is encrypted under the
// master key with the first 16 bytes of double SHA-256 of its public key
// as IV, so one secret always gives one ciphertext.
//
// Secrets (passphrases, master keys, derived key and IV, digests, decrypted
// secrets) live in locked memory (SecureBytes, SecurePassphrase) and are
// wiped on every release; a passphrase's bytes are hashed as they are, NUL
// bytes included.
//
// Thread safety: no shared state; a WalletCrypter is a local object of one
// operation. Errors: every operation reports failure as false (DeriveKeyAndIv
// as 0); none throws (but for std::bad_alloc from the locked pool), logs or
// locks.
#ifndef TARNVALE_WALLET_CRYPTER_H
#define TARNVALE_WALLET_CRYPTER_H

#include <key.h>
#include <lockedpool.h>
#include <pubkey.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <string>
#include <vector>

using SecurePassphrase = std::basic_string<char, std::char_traits<char>, SecureAllocator<char>>;

constexpr unsigned int WALLET_CRYPTO_KEY_SIZE = 32;
constexpr unsigned int WALLET_CRYPTO_SALT_SIZE = 8;
constexpr unsigned int WALLET_CRYPTO_IV_SIZE = 16;

// One encrypted copy of the wallet master key; fields in stored order.
class CMasterKey {
public:
    std::vector<unsigned char> vchKeyCiphertext;
    std::vector<unsigned char> vchDeriveSalt;
    uint32_t nDeriveMethod{0};  // 0: iterated SHA-512
    uint32_t nDeriveIterations{25000};
    std::vector<unsigned char> vchDeriveParams;  // always empty

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        WriteFields(s, vchKeyCiphertext, vchDeriveSalt, nDeriveMethod, nDeriveIterations,
                    vchDeriveParams);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        ReadFields(s, vchKeyCiphertext, vchDeriveSalt, nDeriveMethod, nDeriveIterations,
                   vchDeriveParams);
    }
};

class WalletCrypter {
public:
    WalletCrypter() : m_key(WALLET_CRYPTO_KEY_SIZE, 0), m_iv(WALLET_CRYPTO_IV_SIZE, 0) {}
    ~WalletCrypter() { CleanKey(); }
    WalletCrypter(const WalletCrypter&) = delete;
    WalletCrypter& operator=(const WalletCrypter&) = delete;

    // Derives and installs key and IV. False, crypter unchanged, for 0
    // iterations or a salt that is not 8 bytes; false, key and IV wiped,
    // for a method other than 0.
    bool KeyFromPassphrase(const SecurePassphrase& passphrase,
                           const std::vector<unsigned char>& salt, uint32_t iterations,
                           uint32_t method);
    // Installs a 32-byte key and a 16-byte IV; other sizes: false, nothing
    // changed.
    bool SetKeyAndIv(const SecureBytes& key, const std::vector<unsigned char>& iv);
    // Ciphertext of length (plaintext length rounded down to 16) + 16. False
    // without a key.
    bool Encrypt(const SecureBytes& plaintext, std::vector<unsigned char>& ciphertext) const;
    // False without a key, for a ciphertext that is empty or not a multiple
    // of 16, or with bad padding (then `plaintext` holds junk to discard).
    bool Decrypt(const std::vector<unsigned char>& ciphertext, SecureBytes& plaintext) const;

    // The derivation itself: 32, or 0 for 0 iterations or a missing output.
    static int DeriveKeyAndIv(const std::vector<unsigned char>& salt,
                              const SecurePassphrase& passphrase, uint32_t iterations,
                              unsigned char* key, unsigned char* iv);

private:
    void CleanKey();

    SecureBytes m_key;
    SecureBytes m_iv;
    bool m_key_set{false};
};

// Encrypts / decrypts a key manager's secret under the master key; the IV is
// the first 16 bytes of `iv_source` (the public key's double SHA-256).
// False for a master key that is not 32 bytes and on cipher failure.
bool EncryptSecretWithKey(const SecureBytes& master_key, const SecureBytes& secret,
                          const uint256& iv_source, std::vector<unsigned char>& ciphertext);
bool DecryptSecretWithKey(const SecureBytes& master_key,
                          const std::vector<unsigned char>& ciphertext, const uint256& iv_source,
                          SecureBytes& secret);
// Decrypts a private key stored for `pubkey` and proves it belongs to it
// (a 32-byte valid secret of matching compression that signs for it).
bool DecryptKeyAndVerify(const SecureBytes& master_key,
                         const std::vector<unsigned char>& ciphertext, const CPubKey& pubkey,
                         CKey& key);

#endif  // TARNVALE_WALLET_CRYPTER_H

// Passphrase derivation against Python's hashlib (vectors computed with
// hashlib.sha512), ciphertexts against the openssl tool, and the refusals.
#include <gtest/gtest.h>
#include <key.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <wallet/crypter.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Eight bytes is the one length the derivation accepts; Refusals tries 7 and 9 and expects both to
// fail.
const Bytes SALT{1, 2, 3, 4, 5, 6, 7, 8};

// Copies plain test bytes into the container type that the crypter takes for keys and plaintexts.
SecureBytes Secure(const Bytes& b) { return SecureBytes(b.begin(), b.end()); }

// Gives the key as 64 hex digits, a slash and the IV as 32 more, so that one string comparison
// checks both. The expected return value 32 is the key's length in bytes; a refused derivation
// returns 0.
std::string DeriveHex(const SecurePassphrase& pass, uint32_t rounds) {
    unsigned char key[32], iv[16];
    EXPECT_EQ(WalletCrypter::DeriveKeyAndIv(SALT, pass, rounds, key, iv), 32);
    return BytesToHex(key) + "/" + BytesToHex(iv);
}

// openssl enc -aes-256-cbc over the plaintext under key and IV.
std::string OpensslEncryptHex(const Bytes& plain, const std::string& key_hex,
                              const std::string& iv_hex) {
    // A writable array, because mkstemp replaces the X's in place with the name it chose.
    char name[] = "/tmp/tarnvale_crypter_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return "";
    if (write(fd, plain.data(), plain.size()) != static_cast<ssize_t>(plain.size())) return "";
    close(fd);
    // -K and -iv pass the raw key and IV, so openssl derives nothing and writes no salt header. In
    // od, -An drops the offsets and -v keeps repeated rows from being folded into an asterisk; tr
    // then joins the digits into one string.
    const std::string cmd = "openssl enc -aes-256-cbc -K " + key_hex + " -iv " + iv_hex + " -in " +
                            name + " | od -An -v -tx1 | tr -d ' \\n'";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof(buf), p)) out += buf;
    if (p) pclose(p);
    std::remove(name);
    // Stays empty if openssl gave no output. That fails the caller's comparison, since even one
    // plaintext byte encrypts to 16.
    return out;
}

}  // namespace

TEST(WalletCrypter, DerivationEqualsHashlib) {
    const struct {
        SecurePassphrase pass;
        uint32_t rounds;
        const char* expected;
    } cases[] = {
        {"correct horse", 1,
         "82039b3891c3582aa0239b85bff8fdc8335832f75382df93a23f1de9c1ab486f/"
         "def84f466c7e03910f32e6363735b961"},
        {"correct horse", 2,
         "13e6114b47e4bec123ce4786cc702c8c079059e0300b930624fc647fcca9eb09/"
         "4a07d75e4769a97330da914054b1a9e5"},
        {"correct horse", 25000,
         "947affcb4c06c59c6b16d8a75a315e5c14cdece8fee92976ab8cf9fb092c3e83/"
         "3003aa25502338cfb1314d5a27faf305"},
        // A NUL is hashed like any other byte.
        {SecurePassphrase("pass\0word", 9), 1,
         "2c59004d0c5dd007d61a224cfec0ebc70ee9ae40392c56a58c528f3c14bbbfe0/"
         "2a66855c999b35ac7197c3f6813ed748"},
        // The empty passphrase: the salt alone.
        {"", 1,
         "1818cc2acd207880a07afc360fd0da87e51ccf17e7c604c4eb16be5788322724/"
         "c298e1fcc66eb293926993141ef0863c"},
    };
    for (const auto& c : cases) EXPECT_EQ(DeriveHex(c.pass, c.rounds), c.expected) << c.rounds;
}

TEST(WalletCrypter, CiphertextsEqualOpenssl) {
    WalletCrypter crypter;
    // The same passphrase, salt and 2 rounds as the second hashlib vector above, whose key and IV
    // are handed to openssl below.
    ASSERT_TRUE(crypter.KeyFromPassphrase("correct horse", SALT, 2, 0));
    const std::string key = "13e6114b47e4bec123ce4786cc702c8c079059e0300b930624fc647fcca9eb09";
    const std::string iv = "4a07d75e4769a97330da914054b1a9e5";
    // Padding is added even to whole blocks, so the ciphertext has (length / 16 + 1) * 16 bytes:
    // 15 gives 16, 16 gives 32, 32 gives 48.
    for (const auto& [length, cipher_length] :
         {std::pair{32, 48}, {15, 16}, {16, 32}, {1, 16}, {33, 48}}) {
        Bytes plain;
        // The cast wraps modulo 256 (i = 20 gives 260, stored as 4). As 13 is odd, no value
        // repeats within 33 bytes, so misplaced bytes would show.
        for (int i = 0; i < length; ++i) plain.push_back(static_cast<unsigned char>(i * 13));
        Bytes cipher;
        ASSERT_TRUE(crypter.Encrypt(Secure(plain), cipher));
        EXPECT_EQ(cipher.size(), static_cast<size_t>(cipher_length)) << length;
        // A round trip alone would also pass if Encrypt and Decrypt shared the same mistake.
        EXPECT_EQ(BytesToHex(cipher), OpensslEncryptHex(plain, key, iv)) << length;
        SecureBytes back;
        ASSERT_TRUE(crypter.Decrypt(cipher, back));
        EXPECT_EQ(Bytes(back.begin(), back.end()), plain);
    }
}

TEST(WalletCrypter, Refusals) {
    WalletCrypter keyed;
    ASSERT_TRUE(keyed.KeyFromPassphrase("p", SALT, 1, 0));
    Bytes reference;
    ASSERT_TRUE(keyed.Encrypt(Secure({1, 2, 3}), reference));
    // With key and IV fixed, encryption is deterministic, so an equal ciphertext shows that
    // neither has changed.
    const auto key_kept = [&] {
        Bytes again;
        return keyed.Encrypt(Secure({1, 2, 3}), again) && again == reference;
    };

    // Refused derivations: the installed key stays, except for an unknown
    // method, which wipes it.
    EXPECT_FALSE(keyed.KeyFromPassphrase("q", SALT, 0, 0));
    EXPECT_TRUE(key_kept());
    EXPECT_FALSE(keyed.KeyFromPassphrase("q", Bytes(7, 1), 1, 0));
    EXPECT_TRUE(key_kept());
    EXPECT_FALSE(keyed.KeyFromPassphrase("q", Bytes(9, 1), 1, 0));
    EXPECT_TRUE(key_kept());
    // Must come last for this crypter: it wipes the key, after which key_kept could no longer
    // succeed.
    EXPECT_FALSE(keyed.KeyFromPassphrase("q", SALT, 1, 1));
    Bytes out;
    EXPECT_FALSE(keyed.Encrypt(Secure({1}), out));

    unsigned char k[32], v[16];
    EXPECT_EQ(WalletCrypter::DeriveKeyAndIv(SALT, "p", 0, k, v), 0);
    EXPECT_EQ(WalletCrypter::DeriveKeyAndIv(SALT, "p", 1, nullptr, v), 0);

    WalletCrypter fresh;
    SecureBytes plain;
    EXPECT_FALSE(fresh.Encrypt(Secure({1}), out));
    // The reference is a well-formed 16-byte ciphertext, so the missing key is what gets it
    // refused.
    EXPECT_FALSE(fresh.Decrypt(reference, plain));
    EXPECT_FALSE(fresh.SetKeyAndIv(Secure(Bytes(31)), Bytes(16)));
    EXPECT_FALSE(fresh.SetKeyAndIv(Secure(Bytes(32)), Bytes(15)));
    ASSERT_TRUE(fresh.SetKeyAndIv(Secure(Bytes(32, 7)), Bytes(16, 9)));

    // Bad ciphertexts: a length that is no multiple of 16, bad padding bytes.
    Bytes cipher;
    ASSERT_TRUE(fresh.Encrypt(Secure(Bytes(32, 5)), cipher));
    EXPECT_FALSE(fresh.Decrypt(Bytes(cipher.begin(), cipher.end() - 1), plain));
    // Zero is a multiple of 16, but padding makes every real ciphertext at least one block long.
    EXPECT_FALSE(fresh.Decrypt({}, plain));
    // Valid padding bytes run from 1 to 16; these two lie just outside.
    for (const unsigned char pad : {0, 17}) {
        // A block whose decryption ends in `pad`: encrypt without padding.
        Bytes block(16, pad);
        Bytes raw;
        // Encrypts to 32 bytes: this block, then a block of padding. In CBC the first ciphertext
        // block does not depend on what follows, so it can be cut off and used alone.
        ASSERT_TRUE(fresh.Encrypt(Secure(block), raw));
        raw.resize(16);  // the first block alone decrypts to `block`
        EXPECT_FALSE(fresh.Decrypt(raw, plain)) << int(pad);
    }

    // Master keys of the wrong size.
    const uint256 iv_source = Sha256dOfBytes(Bytes{1});
    for (const size_t size : {31u, 33u}) {
        EXPECT_FALSE(EncryptSecretWithKey(Secure(Bytes(size, 1)), Secure({1, 2}), iv_source, out));
        EXPECT_FALSE(DecryptSecretWithKey(Secure(Bytes(size, 1)), reference, iv_source, plain));
    }
}

TEST(WalletCrypter, SecretsUnderTheMasterKey) {
    const SecureBytes master = Secure(Bytes(32, 0x42));
    CKey key;
    key.GenerateRandom(true);
    const CPubKey pub = key.DerivePubKey();
    // DecryptKeyAndVerify is given no IV, only the public key, so the secret must be encrypted
    // under the hash of that key's bytes to be readable again.
    const uint256 iv_source = Sha256dOfBytes({pub.begin(), pub.end()});
    const SecureBytes secret(key.begin(), key.end());
    Bytes cipher, again;
    ASSERT_TRUE(EncryptSecretWithKey(master, secret, iv_source, cipher));
    ASSERT_TRUE(EncryptSecretWithKey(master, secret, iv_source, again));
    EXPECT_EQ(cipher, again);  // the IV is fixed by the public key
    // The 32 secret bytes plus a full block of padding.
    EXPECT_EQ(cipher.size(), 48u);

    CKey back;
    EXPECT_TRUE(DecryptKeyAndVerify(master, cipher, pub, back));
    EXPECT_EQ(back, key);

    // Another key's public key, the other compression, a wrong master key,
    // a secret that is not 32 bytes, and a zero secret.
    CKey other;
    other.GenerateRandom(true);
    EXPECT_FALSE(DecryptKeyAndVerify(master, cipher, other.DerivePubKey(), back));
    CKey uncompressed = key;
    // The same secret with the compression flag off, which makes the public key 65 bytes instead
    // of 33.
    uncompressed.Set(key.begin(), key.end(), false);
    const CPubKey pub65 = uncompressed.DerivePubKey();
    Bytes cipher65;
    ASSERT_TRUE(EncryptSecretWithKey(master, secret, iv_source, cipher65));
    EXPECT_FALSE(DecryptKeyAndVerify(master, cipher65, pub65, back));
    // A wrong master key can still leave valid-looking padding by chance, roughly once in 256
    // times, so padding alone cannot be relied on to catch it.
    EXPECT_FALSE(DecryptKeyAndVerify(Secure(Bytes(32, 0x43)), cipher, pub, back));
    Bytes short_cipher, zero_cipher;
    // Encryption accepts a secret of any of these lengths; the refusal is expected only when the
    // result is read back as a key.
    ASSERT_TRUE(EncryptSecretWithKey(master, Secure(Bytes(31, 1)), iv_source, short_cipher));
    EXPECT_FALSE(DecryptKeyAndVerify(master, short_cipher, pub, back));
    // Right in length and padding, but zero is not a valid private key on the curve.
    ASSERT_TRUE(EncryptSecretWithKey(master, Secure(Bytes(32, 0)), iv_source, zero_cipher));
    EXPECT_FALSE(DecryptKeyAndVerify(master, zero_cipher, pub, back));
}

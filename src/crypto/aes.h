// AES (FIPS 197) in a bitsliced, constant-time form, and AES-256 in CBC mode
// with optional PKCS #7 padding.
//
// The core takes no branch and makes no memory access that depends on keys
// or data: there are no lookup tables. It handles one 16-byte block at a
// time, trading speed for constant time.
//
// Thread safety: no shared state. Every object is immutable after
// construction, so one object may be used by several threads at once.
#ifndef TARNVALE_CRYPTO_AES_H
#define TARNVALE_CRYPTO_AES_H

#include <cstddef>
#include <cstdint>

static constexpr size_t AES_BLOCKSIZE = 16;
static constexpr size_t AES128_KEYSIZE = 16;
static constexpr size_t AES192_KEYSIZE = 24;
static constexpr size_t AES256_KEYSIZE = 32;

// One AES state or round key: word b holds bit b of each of the 16 bytes; the
// byte in row r and column c sits at bit 4r + c of every word.
struct AesState {
    uint16_t slice[8];
};

// Key schedules: rounds + 1 round keys in the bitsliced form.
struct Aes128Schedule {
    AesState round_keys[11];
};
struct Aes192Schedule {
    AesState round_keys[13];
};
struct Aes256Schedule {
    AesState round_keys[15];
};

// Expand a 16-, 24- or 32-byte key into *schedule. No failure.
void Aes128SetupKey(Aes128Schedule* schedule, const unsigned char* key);
void Aes192SetupKey(Aes192Schedule* schedule, const unsigned char* key);
void Aes256SetupKey(Aes256Schedule* schedule, const unsigned char* key);

// Encrypt or decrypt `blocks` independent 16-byte blocks from in to out (no
// chaining). in and out may be the same buffer. No failure.
void Aes128EncryptBlocks(const Aes128Schedule* schedule, size_t blocks, unsigned char* out,
                         const unsigned char* in);
void Aes128DecryptBlocks(const Aes128Schedule* schedule, size_t blocks, unsigned char* out,
                         const unsigned char* in);
void Aes192EncryptBlocks(const Aes192Schedule* schedule, size_t blocks, unsigned char* out,
                         const unsigned char* in);
void Aes192DecryptBlocks(const Aes192Schedule* schedule, size_t blocks, unsigned char* out,
                         const unsigned char* in);
void Aes256EncryptBlocks(const Aes256Schedule* schedule, size_t blocks, unsigned char* out,
                         const unsigned char* in);
void Aes256DecryptBlocks(const Aes256Schedule* schedule, size_t blocks, unsigned char* out,
                         const unsigned char* in);

// Single-block AES-256 encryption under a fixed key. The key schedule is
// wiped when the object is destroyed.
class Aes256Encryptor {
public:
    explicit Aes256Encryptor(const unsigned char key[AES256_KEYSIZE]);
    ~Aes256Encryptor();
    Aes256Encryptor(const Aes256Encryptor&) = delete;
    Aes256Encryptor& operator=(const Aes256Encryptor&) = delete;

    void Encrypt(unsigned char out[AES_BLOCKSIZE], const unsigned char in[AES_BLOCKSIZE]) const;

private:
    Aes256Schedule m_schedule;
};

// Single-block AES-256 decryption under a fixed key.
class Aes256Decryptor {
public:
    explicit Aes256Decryptor(const unsigned char key[AES256_KEYSIZE]);
    ~Aes256Decryptor();
    Aes256Decryptor(const Aes256Decryptor&) = delete;
    Aes256Decryptor& operator=(const Aes256Decryptor&) = delete;

    void Decrypt(unsigned char out[AES_BLOCKSIZE], const unsigned char in[AES_BLOCKSIZE]) const;

private:
    Aes256Schedule m_schedule;
};

// AES-256-CBC encryption. Every call starts from the IV given at
// construction, so one object encrypts independent messages that all use the
// same IV. Key schedule and IV are wiped on destruction.
class Aes256CbcEncryptor {
public:
    Aes256CbcEncryptor(const unsigned char key[AES256_KEYSIZE],
                       const unsigned char iv[AES_BLOCKSIZE], bool pad);
    ~Aes256CbcEncryptor();
    Aes256CbcEncryptor(const Aes256CbcEncryptor&) = delete;
    Aes256CbcEncryptor& operator=(const Aes256CbcEncryptor&) = delete;

    // Returns the number of bytes written to out, or 0 on failure: data or
    // out null, size not above 0, or (without padding) size not a multiple
    // of 16. With padding a full block of padding is always added, so out
    // needs room for size rounded down to a multiple of 16, plus 16;
    // without padding, for size bytes. data and out may be the same buffer
    // when it has that room.
    [[nodiscard]] int Encrypt(const unsigned char* data, int size, unsigned char* out) const;

private:
    Aes256Schedule m_schedule;
    bool m_pad;
    unsigned char m_iv[AES_BLOCKSIZE];
};

// AES-256-CBC decryption, the counterpart of Aes256CbcEncryptor.
class Aes256CbcDecryptor {
public:
    Aes256CbcDecryptor(const unsigned char key[AES256_KEYSIZE],
                       const unsigned char iv[AES_BLOCKSIZE], bool pad);
    ~Aes256CbcDecryptor();
    Aes256CbcDecryptor(const Aes256CbcDecryptor&) = delete;
    Aes256CbcDecryptor& operator=(const Aes256CbcDecryptor&) = delete;

    // Returns the number of plaintext bytes (at most size), or 0 on failure:
    // data or out null, size not above 0 or not a multiple of 16, or (with
    // padding) malformed padding. out needs room for size bytes; on failure it
    // holds the raw decryption, which callers must not use. The padding is
    // checked in constant time. data and out may be the same buffer.
    [[nodiscard]] int Decrypt(const unsigned char* data, int size, unsigned char* out) const;

private:
    Aes256Schedule m_schedule;
    bool m_pad;
    unsigned char m_iv[AES_BLOCKSIZE];
};

#endif  // TARNVALE_CRYPTO_AES_H

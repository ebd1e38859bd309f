/*
 * Converts amounts and common output scripts to and from their compact stored forms. PackScript
 * matches a script against four fixed layouts and keeps only a type byte plus a hash or X
 * coordinate; ExpandCompressedScript puts the fixed opcodes back around that payload. Each pair
 * must stay an exact inverse, because the stored form is all that remains of the original. Only
 * uncompressed keys need curve arithmetic, in both directions, through ParsePoint.
 */
#include <compressor.h>
#include <secp256k1.h>

#include <cassert>
#include <cstring>

namespace {

// Parses an encoded point (33 or 65 bytes) and, when it lies on the curve,
// writes its 65-byte uncompressed form to out (if given). Parsing and
// serialising need no precomputed tables, so the static context serves.
bool ParsePoint(const unsigned char* bytes, size_t len, unsigned char* out65) {
    secp256k1_pubkey point;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &point, bytes, len)) return false;
    if (!out65) return true;
    size_t out_len = 65;
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, out65, &out_len, &point,
                                  SECP256K1_EC_UNCOMPRESSED);
    return out_len == 65;
}

bool IsKeyHash(const CScript& s) {
    return s.size() == 25 && s[0] == OP_DUP && s[1] == OP_HASH160 && s[2] == 20 &&
           s[23] == OP_EQUALVERIFY && s[24] == OP_CHECKSIG;
}

bool IsScriptHash(const CScript& s) {
    return s.size() == 23 && s[0] == OP_HASH160 && s[1] == 20 && s[22] == OP_EQUAL;
}

// No curve check is needed here: all 33 key bytes survive packing, so even an invalid key comes
// back unchanged.
bool IsCompressedKey(const CScript& s) {
    return s.size() == 35 && s[0] == 33 && s[34] == OP_CHECKSIG && (s[1] == 0x02 || s[1] == 0x03);
}

// The point must be valid because packing drops Y, which expansion recomputes from X. Requiring
// 0x04 also excludes the hybrid prefixes 0x06 and 0x07, which the parser accepts but expansion
// could not restore.
bool IsUncompressedKey(const CScript& s) {
    return s.size() == 67 && s[0] == 65 && s[66] == OP_CHECKSIG && s[1] == 0x04 &&
           ParsePoint(s.data() + 1, 65, nullptr);
}

}  // namespace

// Strips up to nine trailing zeros and stores their count e as the lowest decimal digit. Below
// nine, the last digit d is 1 to 9 and is stored in base 9. 1230 gives e = 1, d = 3 and 12
// remaining: 1 + (12 * 9 + 2) * 10 + 1 = 1102. 5000000000 gives e = 9 and n = 5, hence 50.
uint64_t PackAmount(uint64_t n) {
    if (n == 0) return 0;
    int e = 0;
    while (n % 10 == 0 && e < 9) {
        n /= 10;
        ++e;
    }
    if (e < 9) {
        const uint64_t d = n % 10;
        n /= 10;
        return 1 + (n * 9 + d - 1) * 10 + e;
    }
    return 1 + (n - 1) * 10 + 9;
}

uint64_t UnpackAmount(uint64_t x) {
    if (x == 0) return 0;
    // Undoes the offset that reserves 0 for a zero amount. For 1102 this leaves 1101: e = 1, then
    // 110 splits into d = 3 and 12, giving 123 and finally 1230.
    x--;
    const int e = static_cast<int>(x % 10);
    x /= 10;
    uint64_t n;
    if (e < 9) {
        const uint64_t d = (x % 9) + 1;
        x /= 9;
        n = x * 10 + d;
    } else {
        n = x + 1;
    }
    for (int i = 0; i < e; ++i) n *= 10;
    return n;
}

bool PackScript(const CScript& script, std::vector<unsigned char>& out) {
    if (IsKeyHash(script)) {
        out.assign(21, 0x00);
        std::memcpy(out.data() + 1, script.data() + 3, 20);
        return true;
    }
    if (IsScriptHash(script)) {
        out.assign(21, 0x01);
        std::memcpy(out.data() + 1, script.data() + 2, 20);
        return true;
    }
    if (IsCompressedKey(script)) {
        out.assign(33, script[1]);
        std::memcpy(out.data() + 1, script.data() + 2, 32);
        return true;
    }
    if (IsUncompressedKey(script)) {
        // Byte 65 of the script is the last byte of Y, so its low bit is the parity: type 4 for
        // even, 5 for odd.
        out.assign(33, static_cast<unsigned char>(0x04 | (script[65] & 0x01)));
        std::memcpy(out.data() + 1, script.data() + 2, 32);
        return true;
    }
    return false;
}

unsigned int CompressedScriptSpecialSize(unsigned int type) {
    if (type == 0 || type == 1) return 20;
    if (type >= 2 && type <= 5) return 32;
    return 0;
}

bool ExpandCompressedScript(CScript& script, unsigned int type,
                            std::span<const unsigned char> payload) {
    assert(payload.size() >= CompressedScriptSpecialSize(type));
    switch (type) {
        case 0x00: {
            CScript out;
            out << OP_DUP << OP_HASH160;
            out.PushBytes(payload.first(20));
            out << OP_EQUALVERIFY << OP_CHECKSIG;
            script = std::move(out);
            return true;
        }
        case 0x01: {
            CScript out;
            out << OP_HASH160;
            out.PushBytes(payload.first(20));
            out << OP_EQUAL;
            script = std::move(out);
            return true;
        }
        case 0x02:
        case 0x03: {
            unsigned char key[33];
            key[0] = static_cast<unsigned char>(type);
            std::memcpy(key + 1, payload.data(), 32);
            CScript out;
            out.PushBytes(key);
            out << OP_CHECKSIG;
            script = std::move(out);
            return true;
        }
        case 0x04:
        case 0x05: {
            unsigned char compressed[33];
            // Types 4 and 5 map to the compressed prefixes 2 and 3, from which the parser recovers
            // the Y of that parity.
            compressed[0] = static_cast<unsigned char>(type - 2);
            std::memcpy(compressed + 1, payload.data(), 32);
            unsigned char full[65];
            if (!ParsePoint(compressed, sizeof(compressed), full)) return false;
            CScript out;
            out.PushBytes(full);
            out << OP_CHECKSIG;
            script = std::move(out);
            return true;
        }
        default:
            return false;
    }
}

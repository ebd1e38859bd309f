// Compact forms of an output's amount and script, as the coin records, the
// undo records and the snapshot file store them.
//
// Amounts fold their trailing decimal zeros into a small number
// (PackAmount / UnpackAmount). The common output scripts (key hash, script
// hash, pay to public key) become a type byte 0-5 and 20 or 32 bytes; other
// scripts are stored raw behind VarInt(length + 6).
//
// Errors: reading throws the stream's StreamFailure; an oversized raw script
// is not an error (it reads back as OP_RETURN). ExpandCompressedScript
// reports an unknown type or a payload that is no curve point by false.
//
// Thread safety: pure functions; safe from any thread.
#ifndef TARNVALE_COMPRESSOR_H
#define TARNVALE_COMPRESSOR_H

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

uint64_t PackAmount(uint64_t amount);
uint64_t UnpackAmount(uint64_t packed);

// Fills out with the 21-byte (types 0, 1) or 33-byte (types 2-5) special
// form and returns true when the script has one; else returns false and
// leaves out as it was. An uncompressed key must be a valid curve point.
bool PackScript(const CScript& script, std::vector<unsigned char>& out);

// Payload bytes of a special form: 20 for types 0 and 1, 32 for 2 to 5, else 0.
unsigned int CompressedScriptSpecialSize(unsigned int type);

// Rebuilds the script of a special form. payload must hold at least
// CompressedScriptSpecialSize(type) bytes. Returns false (script unchanged)
// for a type above 5 or a type 4/5 X coordinate that has no curve point.
bool ExpandCompressedScript(CScript& script, unsigned int type,
                            std::span<const unsigned char> payload);

// The number of types below which a leading VarInt means a special form.
static constexpr unsigned int SPECIAL_SCRIPT_TYPES = 6;

// The compressed script field; T is CScript or const CScript.
template <typename T>
struct CompressedScriptField {
    T& script;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        std::vector<unsigned char> packed;
        if (PackScript(script, packed)) {
            // The type byte is the VarInt of a value below 128.
            s.write(packed.data(), packed.size());
            return;
        }
        PutVarInt(s, static_cast<uint32_t>(script.size() + SPECIAL_SCRIPT_TYPES));
        if (!script.empty()) s.write(script.data(), script.size());
    }

    template <typename Stream>
    void ReadFromStream(Stream& s) const {
        static_assert(!std::is_const_v<T>);
        script.clear();
        const uint32_t v = ReadVarInt<uint32_t>(s);
        if (v < SPECIAL_SCRIPT_TYPES) {
            unsigned char payload[32];
            const unsigned int n = CompressedScriptSpecialSize(v);
            s.read(payload, n);
            // An unexpandable payload leaves the script empty; the coin
            // simply becomes unspendable.
            (void)ExpandCompressedScript(script, v, std::span<const unsigned char>(payload, n));
            return;
        }
        const uint32_t len = v - SPECIAL_SCRIPT_TYPES;
        if (len > MAX_SCRIPT_BYTES) {
            // Never spendable: keep a one-byte stand-in and skip the bytes.
            script.push_back(OP_RETURN);
            SkipBytes(s, len);
            return;
        }
        if (len <= SHORT_SCRIPT_BYTES) {
            // The common scripts: copied in once, without zero-filling the
            // script first.
            unsigned char bytes[SHORT_SCRIPT_BYTES];
            if (len) s.read(bytes, len);
            script.assign(bytes, bytes + len);
            return;
        }
        script.resize(len);
        s.read(script.data(), len);
    }

private:
    static constexpr uint32_t SHORT_SCRIPT_BYTES = 64;

    template <typename Stream>
    static void SkipBytes(Stream& s, uint32_t len) {
        unsigned char sink[4096];
        while (len > 0) {
            const uint32_t k = std::min<uint32_t>(len, sizeof(sink));
            s.read(sink, k);
            len -= k;
        }
    }
};
template <typename T>
CompressedScriptField<T> AsCompressedScript(T& script) {
    return {script};
}

// The compressed output field: VarInt of PackAmount, then the compressed
// script. T is CTxOut or const CTxOut.
template <typename T>
struct CompressedTxOutField {
    T& txout;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        PutVarInt(s, PackAmount(static_cast<uint64_t>(txout.nValue)));
        AsCompressedScript(txout.scriptPubKey).WriteToStream(s);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) const {
        static_assert(!std::is_const_v<T>);
        txout.nValue = static_cast<CAmount>(UnpackAmount(ReadVarInt<uint64_t>(s)));
        AsCompressedScript(txout.scriptPubKey).ReadFromStream(s);
    }
};
template <typename T>
CompressedTxOutField<T> AsCompressedTxOut(T& txout) {
    return {txout};
}

#endif  // TARNVALE_COMPRESSOR_H

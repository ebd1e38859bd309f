// Decoders of keys, signatures and their texts, all reached from peers,
// scripts or users: each must refuse or round-trip, never crash.
#include <base58.h>
#include <bech32.h>
#include <pubkey.h>
#include <streams.h>

#include <cassert>
#include <cstdint>
#include <ios>
#include <span>
#include <string>
#include <vector>

namespace {

// Changes ASCII capitals only and leaves other bytes alone, whatever the locale. Bech32 may be
// written wholly in capitals while its encoder writes small letters, so the round trip below
// compares with the lowered input.
std::string Lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The comma expression takes the verify context once, on the first input, before the curve
    // checks below.
    static const bool context = (VerifyContextRef::Acquire(), true);
    (void)context;
    const std::span<const unsigned char> bytes(data, size);
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::vector<unsigned char> decoded;
    if (DecodeBase58Text(text, decoded, 128)) {
        std::vector<unsigned char> again;
        // Only the decoded bytes are compared, so an input text that differs from the encoder's
        // spelling of them still passes.
        assert(DecodeBase58Text(EncodeBase58Text(decoded), again, 128) && again == decoded);
    }
    if (DecodeBase58CheckText(text, decoded, 128)) {
        std::vector<unsigned char> again;
        assert(DecodeBase58CheckText(EncodeBase58CheckText(decoded), again, 128));
        assert(again == decoded);
    }

    for (const bool allow_long : {false, true}) {
        const bech32::DecodeResult r = bech32::Bech32Decode(text, allow_long);
        if (r.encoding == bech32::Encoding::INVALID) {
            assert(r.hrp.empty() && r.data.empty());
            continue;
        }
        // With `allow_long` false, a text one character over the limit must have come back INVALID
        // above.
        assert(allow_long || text.size() <= bech32::MAX_TEXT_LENGTH);
        assert(bech32::Bech32Encode(r.encoding, r.hrp, r.data) == Lower(text));
    }

    secp256k1_ecdsa_signature sig;
    const bool lax = DecodeDerSignatureLax(secp256k1_context_static, &sig, data, size);
    // Strict DER (with its sighash byte) is a subset of what the lax parser takes.
    if (IsValidDerSignatureEncoding(bytes)) {
        // `size - 1` leaves out the sighash byte. The strict check refuses empty input, so the
        // subtraction cannot wrap.
        assert(DecodeDerSignatureLax(secp256k1_context_static, &sig, data, size - 1));
    }
    if (!lax) assert(!IsLowSSignature(bytes));

    CPubKey pubkey(bytes);
    // The first byte fixes a key's length: 0x02 followed by 32 bytes can be valid, followed by 33
    // it must not be.
    assert(!pubkey.IsValid() || pubkey.size() == size);
    if (pubkey.ParsesOnCurve()) {
        // `ToUncompressed` rewrites the key in place, hence the copy.
        CPubKey full = pubkey;
        assert(full.ToUncompressed() && full.size() == CPubKey::SIZE && full.ParsesOnCurve());
    }

    CDataStream stream(bytes, SERIALIZE_TYPE_NETWORK, 70017);
    try {
        const CPubKey read = ReadPubKeyFromStream(stream);
        CDataStream out(SERIALIZE_TYPE_NETWORK, 70017);
        read.WriteTo(out);
    } catch (const std::ios_base::failure&) {
    }

    // A hash, a compact signature and a DER signature from the same bytes.
    if (size >= 32 + CPubKey::COMPACT_SIGNATURE_SIZE) {
        uint256 hash;
        std::copy(data, data + 32, hash.begin());
        // One header byte, then 64 of signature. At the minimum size of 97 the DER part after it
        // is empty.
        const std::span<const unsigned char> compact = bytes.subspan(32, 65);
        CPubKey recovered;
        if (recovered.RecoverFromCompactSig(hash, compact)) {
            // The header is 27 plus a recovery id of 0 to 3, plus 4 for a compressed key: 32 means
            // id 1, compressed.
            assert(compact[0] >= 27 && compact[0] <= 34);
            assert(recovered.IsCompressed() == (compact[0] >= 31));
            assert(recovered.ParsesOnCurve());
            (void)recovered.VerifyEcdsa(hash, bytes.subspan(32 + 65));
        }
    }

    // Key at 0, signature at 32, message at 96; the tweak check reads the last 32 bytes both as a
    // key and as a hash.
    if (size >= 32 + 64 + 32) {
        const XOnlyKey key(bytes.first(32));
        uint256 msg;
        std::copy(data + 96, data + 128, msg.begin());
        (void)key.VerifySchnorr(bytes.subspan(32, 64), msg);
        (void)key.CheckTapTweak(XOnlyKey(bytes.subspan(96, 32)), msg, data[0] & 1);
    }

    if (size >= BIP32_EXTKEY_SIZE) {
        ExtPublicKey ext;
        // `Decode74` gets no length, so the size test above must come first.
        ext.Decode74(data);
        if (ext.pubkey.IsValid()) {
            unsigned char code[BIP32_EXTKEY_SIZE];
            ext.Encode74(code);
            assert(std::equal(code, code + BIP32_EXTKEY_SIZE, data));
            ExtPublicKey child;
            // Index 1 is unhardened, the only kind a public key can derive.
            if (ext.DeriveChild(child, 1)) assert(child.pubkey.ParsesOnCurve());
        }
    }
    return 0;
}

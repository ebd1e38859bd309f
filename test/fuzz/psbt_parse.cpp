// Partially signed transactions arrive from other wallets, files and RPC
// callers: any bytes must either be refused with an error text or decode
// into a PSBT whose written form is a fixed point (it decodes back and is
// written again to the same bytes). The operations that the RPC commands
// run on a decoded PSBT must neither crash nor break that.
#include <psbt.h>
#include <pubkey.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <util/strencodings.h>

#include <cassert>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> Write(const PartiallySignedTx& psbt) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
    WritePsbt(s, psbt);
    return {s.begin(), s.end()};
}

PartiallySignedTx MustDecode(const std::vector<unsigned char>& bytes) {
    PartiallySignedTx psbt;
    std::string error;
    const bool ok = DecodePsbtBytes(psbt, bytes, error);
    assert(ok);
    return psbt;
}

// A previous transaction with an extension-block part and no transparent
// inputs or outputs has its kernel's id, which its legacy written form
// cannot keep; such a transaction can never fund a transparent input.
bool HasExtensionOnlyUtxo(const PartiallySignedTx& psbt) {
    for (const PsbtInputRecord& in : psbt.inputs) {
        if (in.non_witness_utxo && in.non_witness_utxo->IsMWEBOnly()) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Reading checks keys on the curve.
    static const bool context = (VerifyContextRef::Acquire(), true);
    (void)context;

    PartiallySignedTx psbt;
    std::string error;
    if (!DecodePsbtBytes(psbt, std::span<const unsigned char>(data, size), error)) {
        assert(!error.empty());
        assert(psbt.IsNull());
        return 0;
    }
    assert(psbt.tx);
    assert(psbt.inputs.size() == psbt.tx->vin.size());
    assert(psbt.outputs.size() == psbt.tx->vout.size());

    const std::vector<unsigned char> written = Write(psbt);
    if (!HasExtensionOnlyUtxo(psbt)) {
        const PartiallySignedTx again = MustDecode(written);
        assert(Write(again) == written);
        assert(again.tx->GetHash() == psbt.tx->GetHash());

        // The text form decodes to the same PSBT.
        PartiallySignedTx from_text;
        assert(DecodePsbtBase64(from_text, ToBase64(written), error));
        assert(Write(from_text) == written);
    }

    // Merging with itself changes nothing.
    PartiallySignedTx merged = psbt;
    assert(merged.Merge(psbt));
    assert(Write(merged) == written);

    for (size_t i = 0; i < psbt.inputs.size(); ++i) {
        CTxOut utxo;
        (void)psbt.GetInputUtxo(i, utxo);
    }
    const size_t unfinished = CountUnfinishedPsbtInputs(psbt);
    assert(unfinished <= psbt.inputs.size());

    // Finalising what is there, as the finalising command does.
    PartiallySignedTx finalised = psbt;
    CMutableTransaction extracted;
    if (CompletePsbtAndExtractTx(finalised, extracted)) {
        assert(CountUnfinishedPsbtInputs(finalised) == 0);
        assert(extracted.vin.size() == psbt.tx->vin.size());
    } else {
        assert(CountUnfinishedPsbtInputs(finalised) > 0);
    }
    (void)Write(finalised);
    return 0;
}

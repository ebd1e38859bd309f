// The transaction checks over arbitrary transactions and views: the input
// is a transaction in its wire format, then the coins its inputs find (for
// each input: a presence byte, amount, height and flag bits; extension-block
// inputs: whether the view has the coin and whether it matches). No check
// may crash or throw; a transaction that passes must have a fee in the
// money range.
#include <coins.h>
#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <lib/fuzz_bytes.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <streams.h>

#include <cassert>
#include <cstdint>
#include <cstring>
#include <ios>
#include <map>
#include <set>
#include <vector>

namespace {

// The backing store under the coins cache. It knows just the entries that the input chose to
// create, so each lookup can hit or miss independently of the transaction.
class FuzzedView : public CCoinsView {
public:
    bool LookupCoin(const COutPoint& outpoint, Coin& coin) const override {
        auto it = coins.find(outpoint);
        if (it == coins.end()) return false;
        coin = it->second;
        return true;
    }
    bool HaveCoin(const OutputRef& ref) const override {
        // Extension-block outputs are answered from their own table; any other reference goes to
        // the base class.
        if (const mw::Hash* id = std::get_if<mw::Hash>(&ref)) return mweb.count(*id) != 0;
        return CCoinsView::HaveCoin(ref);
    }
    bool MwebUTXO(const mw::Hash& id, Output& output) const override {
        auto it = mweb.find(id);
        if (it == mweb.end()) return false;
        output = it->second;
        return true;
    }

    std::map<COutPoint, Coin> coins;
    std::map<mw::Hash, Output> mweb;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CDataStream s(std::vector<unsigned char>(data, data + size), SERIALIZE_TYPE_NETWORK, 70017);
    CTransactionRef tx;
    try {
        ReadTransactionFromStream(s, tx);
    } catch (const std::ios_base::failure&) {
        return 0;
    }
    TxCheckState structure;
    const bool well_formed = CheckTransactionStructure(*tx, structure);
    // The return value and the state must agree in both directions, here and for the input checks
    // below.
    assert(well_formed == structure.IsValid());
    // Everything after this point relies on a well-formed transaction; GetValueOut, for one, can
    // throw on other transactions.
    if (!well_formed) {
        assert(structure.GetResult() == TxValidationResult::TX_CONSENSUS);
        return 0;
    }
    (void)tx->GetValueOut();
    // What the transaction left unread supplies the heights, times and coins below.
    const std::vector<unsigned char> rest(s.begin(), s.end());
    testlib::FuzzBytes reader(rest.data(), rest.size());
    (void)IsTxFinal(*tx, static_cast<int32_t>(reader.Take(4) & 0x7fffffff),
                    static_cast<int64_t>(reader.Take(4)));
    if (tx->IsCoinBase()) return 0;

    FuzzedView base;
    for (const CTxIn& in : tx->vin) {
        // An odd byte leaves the coin out of the view and uses no further input for it.
        if (reader.Take(1) & 1) continue;
        // Any 64-bit pattern is allowed, negative amounts included, so the input checks also meet
        // coins outside the money range.
        const CAmount value = static_cast<CAmount>(reader.Take(8));
        // Masked to 31 bits, so the later cast to int cannot turn negative.
        const uint32_t height = static_cast<uint32_t>(reader.Take(4)) & 0x7fffffff;
        const uint8_t flags = static_cast<uint8_t>(reader.Take(1));
        // The high four bits of the flags give the script's length and the two low bits the coin's
        // two markers: 0x31 makes a three-byte script with the first marker set and the second
        // clear.
        base.coins[in.prevout] =
            Coin(CTxOut(value, CScript::FromBytes(std::vector<unsigned char>(flags >> 4, 0x51))),
                 static_cast<int>(height), flags & 1, flags & 2);
    }
    if (tx->m_mwebTx) {
        for (const Input& input : tx->m_mwebTx->GetInputs()) {
            const uint8_t how = static_cast<uint8_t>(reader.Take(1));
            if (how & 1) continue;
            // Bit 1 swaps in a default commitment, so the coin is found but need not match what
            // the input claims. A value of 2 gives such a coin, 0 a matching one, and 1 none.
            const Commitment commit = (how & 2) ? Commitment() : input.GetCommitment();
            base.mweb[input.GetOutputID()] = Output(
                commit, input.GetOutputPubKey(), input.GetOutputPubKey(), OutputMessage(),
                std::make_shared<const RangeProof>(std::vector<uint8_t>(RangeProof::SIZE, 0)),
                Signature());
        }
    }
    // Built once both tables are filled. It keeps a pointer to `base`, which therefore has to
    // outlive it.
    CCoinsViewCache view(&base);
    TxCheckState inputs;
    // Starts outside the money range, so a check that passes without setting the fee fails the
    // assertion.
    CAmount fee = -1;
    const int spend_height = static_cast<int>(reader.Take(4) & 0x7fffffff);
    if (CheckTxInputs(*tx, inputs, view, spend_height, fee)) {
        assert(inputs.IsValid() && MoneyRange(fee));
    } else {
        assert(inputs.IsInvalid());
    }
    // Counting signature operations looks up the spent coins, so it needs all of them present. It
    // does not need the input checks to have passed.
    if (view.InputsAvailable(*tx)) {
        const int64_t cost = TxSigOpCost(*tx, view, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS);
        assert(cost >= 0);
    }
    return 0;
}

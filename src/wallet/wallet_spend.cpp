// Signing with the wallet, key birth times, committing and rebroadcasting,
// and signed sizes with dummy signatures.
#include <coins.h>
#include <wallet/wallet.h>

#include <stdexcept>
#include <string>

namespace {

[[noreturn]] void NotBuiltYet(const char* operation) {
    throw std::logic_error(std::string(operation) + ": not built yet");
}

}  // namespace

// --- signing and key birth times -------------------------------------------

std::set<ScriptPubKeyMan*> CWallet::AllKeyManagers() const { return {}; }
std::set<ScriptPubKeyMan*> CWallet::KeyManagersProvidingFor(const ScriptOrStealth&,
                                                            SignatureWorkData&) const {
    return {};
}
bool CWallet::SignWithCoins(CMutableTransaction&, const std::map<COutPoint, Coin>&, int,
                            std::map<int, std::string>&) const {
    return false;
}
bool CWallet::SignWithWalletKeys(CMutableTransaction&) const { return false; }
TxErrorCode CWallet::CompletePSBT(PartiallySignedTx&, bool&, int, bool, bool, int*) const {
    NotBuiltYet("CompletePSBT");
}
MessageSignResult CWallet::SignMessageWithKey(const std::string&, const PKHash&,
                                              std::string&) const {
    return MessageSignResult::PrivateKeyNotAvailable;
}
void CWallet::GetKeyBirthTimes(std::map<KeyId, int64_t>&) const { NotBuiltYet("GetKeyBirthTimes"); }

// --- commit, resubmit, resend ----------------------------------------------

bool CWallet::CommitTransaction(CTransactionRef, std::map<std::string, std::string>,
                                std::vector<std::pair<std::string, std::string>>) {
    NotBuiltYet("CommitTransaction");
}
bool CWalletTx::SubmitToMempool(std::string& error, bool) {
    error = "SubmitToMempool: not built yet";
    return false;
}
void CWallet::ResubmitUnconfirmedToMempool() {}
void CWallet::ResubmitAndReplayMempool() {}
void CWallet::ResendWalletTransactions() {}
bool CWallet::RebroadcastTransaction(const uint256&) { return false; }
bool CWallet::CanRebroadcastTx(const uint256&) const { return false; }

// --- dummy-signed sizes ----------------------------------------------------

bool CWallet::SignInputWithDummy(CTxIn&, const CTxOut&, bool) const { return false; }
bool CWallet::SignInputsWithDummy(CMutableTransaction&, const std::vector<CTxOut>&, bool) const {
    return false;
}
int64_t MaxSignedTxSize(const CTransaction&, const CWallet&, const std::vector<CTxOut>&, bool) {
    return -1;
}
int64_t EstimateSignedTxSize(const CTransaction&, const CWallet&, bool) { return -1; }
int32_t MaxSignedInputSize(const CTxOut&, const CWallet&, bool) { return -1; }

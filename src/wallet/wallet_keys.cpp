// The wallet's key managers, encryption and locking, the address book and
// new addresses.
#include <wallet/descriptor_spkm.h>
#include <wallet/legacy_spkm.h>
#include <wallet/wallet.h>

#include <stdexcept>
#include <string>

namespace {

[[noreturn]] void NotBuiltYet(const char* operation) {
    throw std::logic_error(std::string(operation) + ": not built yet");
}

}  // namespace

// --- key managers ----------------------------------------------------------

ScriptPubKeyMan* CWallet::GetKeyManagerForOutputType(OutputType, bool) const { return nullptr; }
ScriptPubKeyMan* CWallet::FindDescriptorKeyManager(const uint256&) const { return nullptr; }
LegacyScriptPubKeyMan* CWallet::GetLegacyKeyManager() const { return nullptr; }
bool CWallet::FindLegacyKeyManager() const { return false; }
LegacyScriptPubKeyMan* CWallet::GetOrCreateLegacyKeyManager() { return nullptr; }
DescriptorScriptPubKeyMan* CWallet::FindKeyManagerForDescriptor(const WalletDescriptor&) const {
    return nullptr;
}
ScriptPubKeyMan* CWallet::KeyManagersForScript(const ScriptOrStealth&) const { return nullptr; }
std::unique_ptr<SigningProvider> CWallet::CollectSolvingData(const ScriptOrStealth&,
                                                             SignatureWorkData*) const {
    return nullptr;
}
std::set<ScriptPubKeyMan*> CWallet::CollectAllKeyManagers() const { return {}; }

int64_t CWallet::OldestKeyPoolTime() const { NotBuiltYet("OldestKeyPoolTime"); }
unsigned int CWallet::SumExternalKeyPoolSizes() const { return 0; }
unsigned int CWallet::TotalKeyPoolSize() const { return 0; }
bool CWallet::AllKeyManagersHD() const { return false; }
bool CWallet::RefillKeyPools(unsigned int) { return false; }
bool CWallet::CanProvideAddresses(bool) const { return false; }

void CWallet::SetupLegacyKeyManager() { NotBuiltYet("SetupLegacyKeyManager"); }
void CWallet::SetupDescriptorScriptPubKeyMans() { NotBuiltYet("SetupDescriptorScriptPubKeyMans"); }
void CWallet::LoadDescriptorKeyManager(const uint256&, const WalletDescriptor&) {
    NotBuiltYet("LoadDescriptorKeyManager");
}
void CWallet::ActivateKeyManager(const uint256&, OutputType, bool) {
    NotBuiltYet("ActivateKeyManager");
}
void CWallet::AddActiveScriptPubKeyMan(const uint256&, OutputType, bool) {
    NotBuiltYet("AddActiveScriptPubKeyMan");
}
DescriptorScriptPubKeyMan* CWallet::AddOrUpdateWalletDescriptor(const WalletDescriptor&,
                                                                const FlatSigningProvider&,
                                                                const std::string&, bool) {
    return nullptr;
}
void CWallet::LinkKeyManagerSignals() {}

bool CWallet::ImportPublicKeyList(const std::vector<KeyId>&, const std::map<KeyId, CPubKey>&,
                                  const std::map<KeyId, std::pair<CPubKey, KeyOrigin>>&, bool, bool,
                                  int64_t) {
    return false;
}
bool CWallet::ImportPrivateKeyList(const std::map<KeyId, CKey>&, int64_t) { return false; }
bool CWallet::ImportScriptList(const std::set<CScript>&, int64_t) { return false; }
bool CWallet::ImportScriptPubKeyList(const std::string&, const std::set<ScriptOrStealth>&, bool,
                                     bool, int64_t) {
    return false;
}
void CWallet::AddKeyOriginMetadata() {}

// --- encryption and locking ------------------------------------------------

bool CWallet::EncryptWithPassphrase(const SecurePassphrase&) { return false; }
bool CWallet::UnlockWithPassphrase(const SecurePassphrase&, bool) { return false; }
bool CWallet::UnlockWithMasterKey(const SecureBytes&, bool) { return false; }
bool CWallet::LockWallet() { return false; }
bool CWallet::ChangePassphrase(const SecurePassphrase&, const SecurePassphrase&) { return false; }

// --- address book and new addresses ----------------------------------------

bool CWallet::SetAddressBookEntry(const CTxDestination&, const std::string&, const std::string&) {
    return false;
}
bool CWallet::SetAddressBookEntryWithBatch(WalletRecordBatch&, const CTxDestination&,
                                           const std::string&, const std::string&) {
    return false;
}
bool CWallet::DelAddressBook(const CTxDestination&) { return false; }
const AddressBookEntry* CWallet::LookupAddressBookEntry(const CTxDestination&, bool) const {
    return nullptr;
}
std::set<CTxDestination> CWallet::DestinationsWithLabel(const std::string&) const { return {}; }
bool CWallet::StoreDestData(WalletRecordBatch&, const CTxDestination&, const std::string&,
                            const std::string&) {
    return false;
}
bool CWallet::RemoveDestData(WalletRecordBatch&, const CTxDestination&, const std::string&) {
    return false;
}
bool CWallet::FindDestData(const CTxDestination&, const std::string&, std::string*) const {
    return false;
}
void CWallet::LoadDestDataRecord(const CTxDestination&, const std::string&, const std::string&) {
    NotBuiltYet("LoadDestDataRecord");
}
std::vector<std::string> CWallet::ListDestDataValues(const std::string&) const { return {}; }
bool CWallet::PaysUsedDestination(const TxOutputRef&) const { return false; }
bool CWallet::NewReceivingDestination(OutputType, const std::string&, CTxDestination&,
                                      std::string& error) {
    error = "NewReceivingDestination: not built yet";
    return false;
}
bool CWallet::NewChangeDestination(OutputType, CTxDestination&, std::string& error) {
    error = "NewChangeDestination: not built yet";
    return false;
}

bool ReserveDestination::Reserve(CTxDestination&, bool) { return false; }
void ReserveDestination::Keep() {}
void ReserveDestination::Release() {}

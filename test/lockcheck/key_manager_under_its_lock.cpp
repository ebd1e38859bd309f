// A key manager's operation that takes the wallet's lock itself, called
// under the key manager's lock alone: the wallet's lock would be taken under
// the manager's, against the declared order (the wallet's first).
// expect: cannot call function 'TopUp' while mutex 'manager.cs_KeyStore' is held
// expect: cannot call function 'LookupKey' while mutex 'manager.cs_KeyStore' is held
// expect: cannot call function 'GetNewDestination' while mutex 'manager.cs_Descriptor' is held
#include <wallet/descriptor_spkm.h>
#include <wallet/legacy_spkm.h>

bool RefillThenRead(LegacyScriptPubKeyMan& manager, const KeyId& id, CKey& key) {
    LOCK(manager.cs_KeyStore);
    return manager.TopUp() && manager.LookupKey(id, key);
}

bool HandOut(DescriptorScriptPubKeyMan& manager, CTxDestination& dest, std::string& error) {
    LOCK(manager.cs_Descriptor);
    return manager.GetNewDestination(OutputType::BECH32, dest, error);
}

/*
 * Supplies what the key managers have in common: the sequence behind their script version numbers,
 * the user texts for refusals, the helpers that throw on failed steps, the encryption of one key
 * and the lookup from an output target to key ids. Apart from the version counter nothing here
 * keeps state, so the free functions work from their arguments and, for the pool size, the
 * program's settings. Refusals come back as texts, false or an empty list, while failed writes and
 * partial decryption end in a throw.
 */
#include <script/descriptor.h>
#include <script/standard.h>
#include <util/check.h>
#include <util/system.h>
#include <util/time.h>
#include <wallet/crypter.h>
#include <wallet/scriptpubkeyman.h>

#include <algorithm>
#include <stdexcept>

void ScriptPubKeyMan::AssertWalletLockHeld(const WalletStorage& wallet) const {
    // Comparing addresses proves that the caller's wallet.cs_wallet and m_storage.cs_wallet are
    // one mutex; without it the assertion below could concern a different lock from the one the
    // caller named.
    InternalCheck(&wallet == &m_storage);
    AssertLockHeld(m_storage.cs_wallet);
}

int64_t ScriptPubKeyMan::OldestPoolKeyTime() const { return CurrentTimeSeconds(); }

uint64_t ScriptPubKeyMan::NextScriptsVersion() {
    // Relaxed order is enough for uniqueness, since fetch_add never gives two threads the same
    // number; the release stores in NoteScriptsChanged and NoteScriptsAdded do the publishing.
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

int64_t KeyPoolTargetSize(unsigned int size) {
    if (size > 0) return size;
    // The floor applies to the setting alone: with size 0 and -keypool=0 the result is 1, while
    // size 20 returns 20 whatever the setting.
    return std::max<int64_t>(gArgs.GetIntegerArg("-keypool", DEFAULT_KEYPOOL_SIZE), 1);
}

std::string KeypoolRanOutText() {
    return _("Error: Keypool ran out, please call keypoolrefill first").m_translated;
}

std::string MwebRefusalText(MwebRefusal reason) {
    switch (reason) {
        case MwebRefusal::DESCRIPTOR_WALLET:
            return _("Error: This wallet cannot make MWEB addresses: it is a descriptor wallet, "
                     "and descriptor wallets have no MWEB keychain")
                .m_translated;
        case MwebRefusal::NO_HD_SEED:
            return _("Error: This wallet cannot make MWEB addresses: it has no HD seed to derive "
                     "them from")
                .m_translated;
        case MwebRefusal::OLD_VERSION:
            return _("Error: This wallet cannot make MWEB addresses: its version is too old; "
                     "upgrade it (upgradewallet) and load it again")
                .m_translated;
        case MwebRefusal::KEYCHAIN_NOT_MADE:
            return _("Error: This wallet cannot make MWEB addresses until it is loaded again: its "
                     "MWEB keychain is made when it loads")
                .m_translated;
    }
    // Reached only by a value outside the enumerators, as each case returns.
    return KeypoolRanOutText();
}

void ThrowKeyManagerError(const char* operation, const char* reason) {
    throw std::runtime_error(std::string(operation) + reason);
}

void ThrowRefusedWrite(const char* operation, const char* reason, const WalletRecordBatch& batch) {
    const std::string& cause = batch.LastRefusal();
    throw std::runtime_error(std::string(operation) + reason + (cause.empty() ? "" : ": " + cause));
}

const char* const PARTIAL_DECRYPTION_ERROR =
    "Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.";

void ThrowPartialDecryption() {
    LogPrintf("The wallet is probably corrupted: Some keys decrypt but not all.\n");
    throw std::runtime_error(PARTIAL_DECRYPTION_ERROR);
}

bool EncryptKeySecret(const SecureBytes& master_key, const CKey& key, const CPubKey& pubkey,
                      std::vector<unsigned char>& ciphertext) {
    if (!key.IsValid()) return false;
    const SecureBytes secret(key.begin(), key.end());
    // The IV comes from the public key, so decryption needs that same key beside the ciphertext;
    // callers must pass the pair that belongs together.
    return EncryptSecretWithKey(master_key, secret, pubkey.Hash256Of(), ciphertext);
}

std::vector<KeyId> CollectKeyIdsOfScript(const ScriptOrStealth& target,
                                         const SigningProvider& provider) {
    if (target.IsStealthAddress()) {
        // The provider is not asked here, so the returned id may be of a key it does not hold.
        const PublicKey& spend = target.AsStealthAddress().GetSpendPubKey();
        return {KeyId(CPubKey(std::span<const unsigned char>(spend.data(), spend.size())))};
    }
    // The single-key forms, which nearly every payment uses, are answered
    // from the key hash the script holds: the descriptor inferred for them
    // holds the provider's key for that hash, or no key at all. Building
    // and expanding it was most of the cost of each connected payment.
    std::vector<std::vector<unsigned char>> data;
    const OutputScriptType type = ClassifyOutputScript(target.AsScript(), data);
    // Both forms carry the key hash as data[0], so a key's P2PKH and P2WPKH scripts lead to the
    // same id.
    if (type == OutputScriptType::PUBKEYHASH || type == OutputScriptType::WITNESS_V0_KEYHASH) {
        CPubKey key;
        if (!provider.LookupPubKey(KeyId(uint160::FromBytes(data[0])), key)) return {};
        return {KeyId(key)};
    }
    std::unique_ptr<Descriptor> descriptor = DescriptorFromOutputTarget(target, provider);
    std::vector<ScriptOrStealth> targets;
    FlatSigningProvider out;
    descriptor->ExpandAt(0, g_empty_signing_provider, targets, out);
    std::vector<KeyId> ids;
    ids.reserve(out.pubkey_map.size());
    // A key that occurs twice in a script gives one id, because the map holds each id once.
    for (const auto& [id, pubkey] : out.pubkey_map) ids.push_back(id);
    return ids;
}

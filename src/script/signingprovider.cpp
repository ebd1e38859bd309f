#include <logging.h>
#include <script/signingprovider.h>

#include <variant>

const SigningProvider g_empty_signing_provider{};

namespace {

template <typename M>
bool LookupIn(const M& map, const typename M::key_type& key, typename M::mapped_type& value) {
    const auto it = map.find(key);
    if (it == map.end()) return false;
    value = it->second;
    return true;
}

// Entries of `from` whose key `into` does not hold yet.
template <typename M>
void AddMissing(M& into, const M& from) {
    into.insert(from.begin(), from.end());
}

// Largest redeem script a push may carry.
constexpr size_t MAX_REDEEM_SCRIPT_SIZE = 520;

}  // namespace

bool FlatSigningProvider::LookupScript(const ScriptId& id, CScript& script) const {
    return LookupIn(script_map, id, script);
}

bool FlatSigningProvider::LookupPubKey(const KeyId& id, CPubKey& pubkey) const {
    return LookupIn(pubkey_map, id, pubkey);
}

bool FlatSigningProvider::LookupKey(const KeyId& id, CKey& key) const {
    return LookupIn(key_map, id, key);
}

bool FlatSigningProvider::LookupKeyOrigin(const KeyId& id, KeyOrigin& origin) const {
    const auto it = origin_map.find(id);
    if (it == origin_map.end()) return false;
    origin = it->second.second;
    return true;
}

FlatSigningProvider MergeSigningProviders(const FlatSigningProvider& a,
                                          const FlatSigningProvider& b) {
    FlatSigningProvider out;
    out.script_map = a.script_map;
    AddMissing(out.script_map, b.script_map);
    out.pubkey_map = a.pubkey_map;
    AddMissing(out.pubkey_map, b.pubkey_map);
    out.key_map = a.key_map;
    AddMissing(out.key_map, b.key_map);
    out.origin_map = a.origin_map;
    AddMissing(out.origin_map, b.origin_map);
    return out;
}

bool HidingSigningProvider::LookupScript(const ScriptId& id, CScript& script) const {
    return inner->LookupScript(id, script);
}

bool HidingSigningProvider::LookupPubKey(const KeyId& id, CPubKey& pubkey) const {
    return inner->LookupPubKey(id, pubkey);
}

bool HidingSigningProvider::LookupKey(const KeyId& id, CKey& key) const {
    if (hide_secret) return false;
    return inner->LookupKey(id, key);
}

bool HidingSigningProvider::LookupKeyOrigin(const KeyId& id, KeyOrigin& origin) const {
    if (hide_origin) return false;
    return inner->LookupKeyOrigin(id, origin);
}

bool FillableSigningProvider::LookupScript(const ScriptId& id, CScript& script) const {
    LOCK(cs_KeyStore);
    return LookupIn(script_map, id, script);
}

bool FillableSigningProvider::HasScript(const ScriptId& id) const {
    LOCK(cs_KeyStore);
    return script_map.count(id) > 0;
}

bool FillableSigningProvider::LookupPubKey(const KeyId& id, CPubKey& pubkey) const {
    CKey key;
    if (!LookupKey(id, key)) return false;
    pubkey = key.DerivePubKey();
    return true;
}

bool FillableSigningProvider::LookupKey(const KeyId& id, CKey& key) const {
    LOCK(cs_KeyStore);
    const auto it = key_map.find(id);
    if (it == key_map.end()) return false;
    key = it->second.key;
    return true;
}

bool FillableSigningProvider::LookupAddedPubKey(const KeyId& id, CPubKey& pubkey) const {
    LOCK(cs_KeyStore);
    const auto it = key_map.find(id);
    if (it == key_map.end()) return false;
    pubkey = it->second.pubkey;
    return true;
}

bool FillableSigningProvider::HasKey(const KeyId& id) const {
    LOCK(cs_KeyStore);
    return key_map.count(id) > 0;
}

bool FillableSigningProvider::AddKeyPubKey(const CKey& key, const CPubKey& pubkey) {
    LOCK(cs_KeyStore);
    const KeyId id(pubkey);
    PutKeyEntry(id, key, pubkey);
    LearnRelatedScripts(pubkey, id);
    return true;
}

void FillableSigningProvider::AddKeyPubKeys(
    const std::vector<std::pair<const CPubKey*, const CKey*>>& pairs) {
    LOCK(cs_KeyStore);
    std::vector<KeyId> key_ids;
    key_ids.reserve(pairs.size());
    std::vector<ScriptId> script_ids;
    std::vector<CScript> scripts;
    for (const auto& [pubkey, key] : pairs) {
        key_ids.emplace_back(*pubkey);
        // As LearnRelatedScripts: compressed keys only.
        if ((*pubkey)[0] != 0x02 && (*pubkey)[0] != 0x03) continue;
        scripts.push_back(DestinationToOutputScript(WitnessV0KeyHash(key_ids.back())));
        script_ids.emplace_back(scripts.back());
    }
    // Sized before the bucket order is taken: no insertion below regrows.
    key_map.reserve(key_map.size() + key_ids.size());
    for (const uint32_t i : BucketOrder(key_map, key_ids.size(),
                                        [&](size_t j) -> const KeyId& { return key_ids[j]; })) {
        PutKeyEntry(key_ids[i], *pairs[i].second, *pairs[i].first);
    }
    script_map.reserve(script_map.size() + script_ids.size());
    for (const uint32_t i :
         BucketOrder(script_map, script_ids.size(),
                     [&](size_t j) -> const ScriptId& { return script_ids[j]; })) {
        script_map.insert_or_assign(script_ids[i], std::move(scripts[i]));
    }
}

bool FillableSigningProvider::AddKey(const CKey& key) {
    return AddKeyPubKey(key, key.DerivePubKey());
}

std::set<KeyId> FillableSigningProvider::ListKeyIds() const {
    LOCK(cs_KeyStore);
    std::set<KeyId> ids;
    for (const auto& [id, key] : key_map) ids.insert(id);
    return ids;
}

bool FillableSigningProvider::AddCScript(const CScript& redeem_script) {
    if (redeem_script.size() > MAX_REDEEM_SCRIPT_SIZE) {
        return LogErrorReturnFalse(
            "FillableSigningProvider::AddCScript(): redeemScripts > %i bytes are invalid",
            static_cast<int>(MAX_REDEEM_SCRIPT_SIZE));
    }
    LOCK(cs_KeyStore);
    script_map[ScriptId(redeem_script)] = redeem_script;
    return true;
}

std::set<ScriptId> FillableSigningProvider::ListScriptIds() const {
    LOCK(cs_KeyStore);
    std::set<ScriptId> ids;
    for (const auto& [id, script] : script_map) ids.insert(id);
    return ids;
}

void FillableSigningProvider::PutKeyEntry(const KeyId& id, const CKey& key,
                                          const CPubKey& pubkey) {
    const auto [it, inserted] = key_map.try_emplace(id, key, pubkey);
    if (inserted) return;
    it->second.key = key;
    it->second.pubkey = pubkey;
}

void FillableSigningProvider::LearnRelatedScripts(const CPubKey& pubkey) {
    if (pubkey[0] != 0x02 && pubkey[0] != 0x03) return;
    LearnRelatedScripts(pubkey, KeyId(pubkey));
}

void FillableSigningProvider::LearnRelatedScripts(const CPubKey& pubkey, const KeyId& id) {
    if (pubkey[0] != 0x02 && pubkey[0] != 0x03) return;
    CScript script = DestinationToOutputScript(WitnessV0KeyHash(id));
    const ScriptId script_id(script);
    script_map.insert_or_assign(script_id, std::move(script));
}

KeyId KeyIdForDestination(const SigningProvider& provider, const CTxDestination& dest) {
    if (const auto* pkhash = std::get_if<PKHash>(&dest)) return KeyId(*pkhash);
    if (const auto* wpkh = std::get_if<WitnessV0KeyHash>(&dest)) return KeyId(*wpkh);
    if (const auto* script_hash = std::get_if<ScriptHash>(&dest)) {
        CScript script;
        CTxDestination inner;
        if (provider.LookupScript(ScriptId(*script_hash), script) &&
            OutputScriptToDestination(script, inner)) {
            if (const auto* inner_wpkh = std::get_if<WitnessV0KeyHash>(&inner)) {
                return KeyId(*inner_wpkh);
            }
        }
        return KeyId();
    }
    if (const auto* stealth = std::get_if<StealthAddress>(&dest)) {
        const PublicKey& spend = stealth->GetSpendPubKey();
        return KeyId(CPubKey(std::span<const unsigned char>(spend.data(), spend.size())));
    }
    return KeyId();
}

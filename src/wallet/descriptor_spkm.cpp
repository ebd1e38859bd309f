/*
 * Keeps the scripts, keys and addresses of one wallet descriptor. Positions are expanded from a
 * cache of extended public keys, or from decrypted private keys where the cache falls short, and
 * are indexed by script and by public key; signing looks a script up there and expands its
 * position again. A top-up grows cache, indexes and range together, and handing out an address
 * advances next_index through that range. New addresses need a cache that passed its check, and a
 * stored digest lets a locked wallet recognize such a cache. Where both locks are needed,
 * cs_wallet comes before cs_Descriptor.
 */
#include <arith_uint256.h>
#include <chainparams.h>
#include <coins.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <key_io.h>
#include <mw/exceptions/TARNVException.h>
#include <tinyformat.h>
#include <util/message.h>
#include <util/system.h>
#include <util/time.h>
#include <wallet/crypter.h>
#include <wallet/descriptor_spkm.h>

#include <algorithm>
#include <cassert>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>

namespace {

const char* const NO_ADDRESSES_TEXT = "No addresses available";

// The SHA-256 of one cache entry with its manager and its place: a parent
// entry has no position.
uint256 CacheEntryDigest(const uint256& id, uint32_t key_index, std::optional<uint32_t> position,
                         const ExtPublicKey& xpub) {
    // The layout has to stay fixed, because digests read from the wallet file are compared with
    // ones computed here: id at offset 0, key_index at 32, the has-position flag at 36, the
    // position at 37 and the encoded key from 41. With another layout the digests already stored
    // would no longer match, and CheckLoadedCache would reject intact caches of locked wallets.
    unsigned char entry[32 + 4 + 1 + 4 + BIP32_EXTKEY_SIZE];
    std::copy(id.begin(), id.end(), entry);
    WriteLE32(entry + 32, key_index);
    // The flag separates a parent entry from a derived entry at position 0, since both write 0
    // into the position bytes.
    entry[36] = position ? 1 : 0;
    WriteLE32(entry + 37, position.value_or(0));
    xpub.Encode74(entry + 41);
    uint256 digest;
    Sha256Hasher().Update(entry, sizeof(entry)).Finish(digest.begin());
    return digest;
}

uint256 AddDigests(const uint256& a, const uint256& b) {
    // The sum wraps modulo 2^256 and does not depend on the order of its terms. A new entry can
    // therefore be added to a known digest without hashing the rest of the cache again, and the
    // result equals what CacheDigest computes from scratch.
    return ArithToHash256(HashToArith256(a) + HashToArith256(b));
}

}  // namespace

DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan(WalletStorage& storage,
                                                     const WalletDescriptor& descriptor)
    : ScriptPubKeyMan(storage), m_wallet_descriptor(descriptor) {}

// A manager made this way has no descriptor until SetupDescriptorGeneration builds one, so methods
// that may run earlier test the descriptor pointer first.
DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan(WalletStorage& storage, bool internal)
    : ScriptPubKeyMan(storage), m_is_internal(internal) {}

// ---------------------------------------------------------------------------
// Expansion

DescriptorScriptPubKeyMan::Expansion DescriptorScriptPubKeyMan::GuardedExpansion(
    const char* caller, int32_t index, const std::function<bool()>& expand) const {
    try {
        // A false from expand means that the material at hand does not reach this index, which
        // other material may cure: a top-up retries with the private keys. UNEXPANDABLE means that
        // the descriptor itself cannot be expanded, so a retry is pointless. Exceptions of other
        // types pass through to the caller.
        return expand() ? Expansion::OK : Expansion::NOT_CACHED;
    } catch (const CryptoException& e) {
        // An "mweb(" descriptor read from text has no scan secret.
        LogWithWalletName("%s: Cannot expand descriptor at index %d: %s\n", caller, index,
                          e.what());
        return Expansion::UNEXPANDABLE;
    }
}

DescriptorScriptPubKeyMan::Expansion DescriptorScriptPubKeyMan::ExpandFromCache(
    const char* caller, int32_t index, const DescriptorXpubCache& cache,
    std::vector<ScriptOrStealth>& targets, FlatSigningProvider& out) const {
    return GuardedExpansion(caller, index, [&]() REQUIRES(cs_Descriptor) {
        return m_wallet_descriptor.descriptor->ExpandFromXpubCache(index, cache, targets, out);
    });
}

DescriptorScriptPubKeyMan::Expansion DescriptorScriptPubKeyMan::ExpandWithKeys(
    const char* caller, int32_t index, const SigningProvider& keys,
    std::vector<ScriptOrStealth>& targets, FlatSigningProvider& out,
    DescriptorXpubCache& used) const {
    return GuardedExpansion(caller, index, [&]() REQUIRES(cs_Descriptor) {
        // The extended keys derived on the way are collected in used and not in the manager's own
        // cache; StoreNewCacheEntries adopts them once their records are written.
        return m_wallet_descriptor.descriptor->ExpandAt(index, keys, targets, out, &used);
    });
}

void DescriptorScriptPubKeyMan::RecordIndex(int32_t index,
                                            const std::vector<ScriptOrStealth>& targets,
                                            const FlatSigningProvider& out) {
    // A script takes the latest index given for it, while a public key keeps its first, because
    // emplace leaves an existing entry alone. A key that occurs at positions 0, 1 and 2 thus stays
    // at 0, and SigningProviderForPubKey expands position 0 for it.
    for (const ScriptOrStealth& target : targets) m_script_index[target] = index;
    for (const auto& [id, pubkey] : out.pubkey_map) m_pubkey_index.emplace(pubkey, index);
    NoteScriptsAdded();
}

void DescriptorScriptPubKeyMan::StoreNewCacheEntries(WalletRecordBatch& batch, const uint256& id,
                                                     const DescriptorXpubCache& used) {
    DescriptorXpubCache& cache = m_wallet_descriptor.cache;
    // A crash between the entries and the new digest must leave no digest
    // that the grown cache disagrees with.
    const auto before_write = [&]() REQUIRES(cs_Descriptor) {
        // The lambda runs before each write but erases at most once, since the reset below clears
        // the condition. Until StoreCacheDigestIfMissing writes a new digest at the end of the
        // top-up, the file holds none, which a locked load takes as "not checked yet" and not as
        // damage.
        if (!m_stored_digest) return;
        if (!batch.EraseDescriptorCacheDigest(id)) {
            ThrowRefusedWrite("TopUp", ": writing cache item failed", batch);
        }
        m_stored_digest.reset();
    };
    const auto adopted = [&](uint32_t key_index, std::optional<uint32_t> position,
                             const ExtPublicKey& xpub) REQUIRES(cs_Descriptor) {
        // A digest already computed is carried forward by the new entry alone. One not computed
        // yet is left unset, and CacheDigest later sums the whole cache, this entry included.
        if (m_cache_digest) {
            m_cache_digest =
                AddDigests(*m_cache_digest, CacheEntryDigest(id, key_index, position, xpub));
        }
    };
    for (const auto& [key_index, xpub] : used.AllParentXpubs()) {
        ExtPublicKey cached;
        if (cache.FindParentXpub(key_index, cached)) {
            // An entry already cached must equal the one just derived. A difference means that
            // cache and keys disagree, and going on would hand out addresses these keys cannot
            // sign for, so the top-up throws and overwrites nothing.
            if (!(cached == xpub)) {
                ThrowKeyManagerError(
                    "TopUp", ": New cached parent xpub does not match already cached parent xpub");
            }
            continue;
        }
        before_write();
        if (!batch.WriteDescriptorParentCache(xpub, id, key_index)) {
            ThrowRefusedWrite("TopUp", ": writing cache item failed", batch);
        }
        // Memory follows the file: the entry joins the cache and the digest only after its record
        // was accepted, so a throw above leaves no cached entry without a record.
        cache.StoreParentXpub(key_index, xpub);
        adopted(key_index, std::nullopt, xpub);
    }
    for (const auto& [key_index, derived] : used.AllDerivedXpubs()) {
        for (const auto& [position, xpub] : derived) {
            ExtPublicKey cached;
            if (cache.FindDerivedXpub(key_index, position, cached)) {
                if (!(cached == xpub)) {
                    ThrowKeyManagerError("TopUp",
                                         ": New cached derived xpub does not match already "
                                         "cached derived xpub");
                }
                // Known entries cost no write, and they leave the stored digest in place when a
                // top-up adds nothing new.
                continue;
            }
            before_write();
            if (!batch.WriteDescriptorDerivedCache(xpub, id, key_index, position)) {
                ThrowRefusedWrite("TopUp", ": writing cache item failed", batch);
            }
            cache.StoreDerivedXpub(key_index, position, xpub);
            adopted(key_index, position, xpub);
        }
    }
}

bool DescriptorScriptPubKeyMan::WriteDescriptorRecord(WalletRecordBatch& batch) const {
    return batch.WriteDescriptorRecord(ManagerId(), m_wallet_descriptor);
}

// ---------------------------------------------------------------------------
// Top-up and hand-out

DescriptorScriptPubKeyMan::TopUpResult DescriptorScriptPubKeyMan::TopUpRange(unsigned int size) {
    // Callers that already hold both locks use TopUpRangeUnderMutex directly, so that a top-up and
    // the change of next_index around it form one step.
    LOCK2(m_storage.cs_wallet, cs_Descriptor);
    return TopUpRangeUnderMutex(size);
}

DescriptorScriptPubKeyMan::TopUpResult DescriptorScriptPubKeyMan::TopUpRangeUnderMutex(
    unsigned int size) {
    WalletDescriptor& desc = m_wallet_descriptor;
    // A cache not known to be what the keys derive must not grow from.
    if (!desc.descriptor || m_cache_check != CacheCheck::CHECKED) {
        return TopUpResult::NOT_EXPANDED;
    }

    // Positions beyond 2^31 - 1 cannot be derived. The look-ahead stays
    // within what a load accepts (WalletDescriptor::HasWrittenRange).
    constexpr int64_t max_end = std::numeric_limits<int32_t>::max();
    const int64_t target = std::min<int64_t>(KeyPoolTargetSize(size), MAX_DESCRIPTOR_RANGE);
    // The range grows to next_index plus the look-ahead and never shrinks. With next_index 5,
    // range_end 50 and a target of 100, new_end is 105; if positions up to 49 are recorded, the
    // loop below adds 50 to 104. The 64-bit arithmetic keeps the sum from overflowing before
    // max_end cuts it.
    int64_t new_end =
        std::min<int64_t>(std::max<int64_t>(desc.next_index + target, desc.range_end), max_end);
    // A descriptor without a wildcard has exactly one position, 0, whatever look-ahead was asked
    // for.
    if (!desc.descriptor->IsRanged()) {
        new_end = 1;
        desc.range_start = 0;
        desc.range_end = 1;
    }

    // Decrypting the keys costs a signature check each: only for an index
    // the cache cannot produce.
    std::optional<FlatSigningProvider> keys;
    WalletRecordBatch batch(m_storage.Database());
    const uint256 id = ManagerId();

    // An imported range may start far from 0: the positions before it are
    // none of this manager's.
    for (int32_t i = std::max(m_max_cached_index + 1, desc.range_start); i < new_end; ++i) {
        std::vector<ScriptOrStealth> targets;
        FlatSigningProvider out;
        DescriptorXpubCache used;
        // The cache is tried first, which works for a locked wallet too as long as the cached keys
        // reach the index. Private keys are needed only for steps that a public key cannot derive.
        Expansion expansion = ExpandFromCache("TopUp", i, desc.cache, targets, out);
        if (expansion == Expansion::NOT_CACHED) {
            // The keys are decrypted at most once per top-up and reused for later indexes. In a
            // locked wallet the map comes back empty, the second expansion then fails wherever a
            // private key is needed, and the top-up stops.
            if (!keys) {
                keys.emplace();
                keys->key_map = DecryptedKeyMap();
            }
            expansion = ExpandWithKeys("TopUp", i, *keys, targets, out, used);
        }
        if (expansion != Expansion::OK) {
            // Stopped part-way: the range still covers every index recorded,
            // so that range_end - 1 == m_max_cached_index can hold again.
            if (desc.range_end < m_max_cached_index + 1) {
                desc.range_end = m_max_cached_index + 1;
                (void)WriteDescriptorRecord(batch);
            }
            // Entries stored before the stop erased the old digest. They still agree with the
            // keys, so a digest is written again here; without it the next locked load would hold
            // addresses back until the wallet is unlocked.
            StoreCacheDigestIfMissing(batch);
            return TopUpResult::NOT_EXPANDED;
        }
        // The cache entries first: a refused one throws before the index's
        // scripts are recorded, and the range still covers every index that
        // was (as when the top-up stops part-way below).
        try {
            StoreNewCacheEntries(batch, id, used);
        } catch (const std::runtime_error&) {
            if (desc.range_end < m_max_cached_index + 1) {
                desc.range_end = m_max_cached_index + 1;
                (void)WriteDescriptorRecord(batch);
            }
            throw;
        }
        // Only now does the index become visible to IsMine and the signing lookups: its cache
        // entries are already stored, so the same scripts can be expanded again after a restart.
        RecordIndex(i, targets, out);
        m_max_cached_index = i;
    }
    // A range that cannot be extended (an empty one at the last position a
    // record can hold) recorded nothing to hand out.
    if (new_end - 1 != m_max_cached_index) {
        LogWithWalletName("%s: the range ends at position %d, where no address can be made\n",
                          "TopUp", static_cast<int32_t>(new_end));
        return TopUpResult::NOT_EXPANDED;
    }
    desc.range_end = static_cast<int32_t>(new_end);
    // range_end has already moved in memory, so a refused write leaves the file behind. NOT_STORED
    // tells GetNewDestinationUnderMutex to hand out nothing; a later top-up finds no index to add
    // but writes the record again.
    const bool stored = WriteDescriptorRecord(batch);
    StoreCacheDigestIfMissing(batch);
    AddressAvailabilityChanged();
    return stored ? TopUpResult::FILLED : TopUpResult::NOT_STORED;
}

bool DescriptorScriptPubKeyMan::TopUp(unsigned int size) {
    return TopUpRange(size) == TopUpResult::FILLED;
}

bool DescriptorScriptPubKeyMan::GetNewDestination(OutputType type, CTxDestination& dest,
                                                  std::string& error) {
    LOCK2(m_storage.cs_wallet, cs_Descriptor);
    // The work is in a variant that expects both locks held, because ReservePoolDestination must
    // read next_index under the same locks that handed the address out.
    return GetNewDestinationUnderMutex(type, dest, error);
}

bool DescriptorScriptPubKeyMan::GetNewDestinationUnderMutex(OutputType type, CTxDestination& dest,
                                                            std::string& error) {
    // An "mweb(" descriptor has no scan secret: no refill expands it.
    if (type == OutputType::MWEB) {
        error = MwebRefusalText(MwebRefusal::DESCRIPTOR_WALLET);
        return false;
    }
    const KeyPurpose purpose = m_is_internal ? KeyPurpose::INTERNAL : KeyPurpose::EXTERNAL;
    // This test also establishes what the assertions below rely on: a descriptor is present and
    // yields a single output type. CanHandOutAddresses locks cs_Descriptor although it is held
    // here, so that mutex has to be recursive.
    if (!CanHandOutAddresses(purpose)) {
        error = NO_ADDRESSES_TEXT;
        return false;
    }
    if (const std::optional<std::string> refusal = CacheRefusal()) {
        error = *refusal;
        return false;
    }
    WalletDescriptor& desc = m_wallet_descriptor;
    assert(desc.descriptor->IsSingleType());
    const std::optional<OutputType> desc_addr_type = desc.descriptor->OutputTypeOf();
    assert(desc_addr_type);
    // Asking a manager for another type than its descriptor makes is a caller's error and throws;
    // a lack of addresses is an ordinary outcome and returns false with a text.
    if (type != *desc_addr_type) {
        ThrowKeyManagerError("GetNewDestination", ": Types are inconsistent");
    }

    // The record of every index handed out must be on disk first.
    if (TopUpRangeUnderMutex(0) == TopUpResult::NOT_STORED ||
        (desc.range_end <= m_max_cached_index && TopUpRangeUnderMutex(1) != TopUpResult::FILLED) ||
        desc.next_index >= desc.range_end) {
        // NOT_EXPANDED alone does not lead here. A locked wallet that cannot derive further still
        // hands out what remains: with range_end 10 it serves next_index 9, and refuses once
        // next_index is 10. A range that lags behind the recorded indexes must first be written
        // successfully.
        error = KeypoolRanOutText();
        return false;
    }

    std::vector<ScriptOrStealth> targets;
    FlatSigningProvider out;
    // The cache suffices here and no private key is decrypted, because positions below range_end
    // had their cache entries stored when they were topped up.
    if (ExpandFromCache("GetNewDestination", desc.next_index, desc.cache, targets, out) !=
            Expansion::OK ||
        targets.empty()) {
        error = KeypoolRanOutText();
        return false;
    }
    const std::optional<OutputType> out_type = desc.descriptor->OutputTypeOf();
    if (!out_type || *out_type != type) {
        ThrowKeyManagerError("GetNewDestination",
                             ": Types are inconsistent. Stored type does not match type of newly "
                             "generated address");
    }
    // The address goes into a local first, so that dest stays untouched when the conversion or the
    // write below fails.
    CTxDestination handed;
    if (!targets[0].ToDestination(handed)) {
        error = KeypoolRanOutText();
        return false;
    }

    // The record carries next_index, so it is advanced before the write and taken back when the
    // write is refused. Giving out the address without a stored record would let a restart hand
    // the same address to someone else.
    ++desc.next_index;
    WalletRecordBatch batch(m_storage.Database());
    if (!WriteDescriptorRecord(batch)) {
        --desc.next_index;
        error = KeypoolRanOutText();
        return false;
    }
    dest = std::move(handed);
    return true;
}

bool DescriptorScriptPubKeyMan::ReservePoolDestination(OutputType type, bool internal,
                                                       CTxDestination& dest, int64_t& index,
                                                       KeyPoolEntry& entry) {
    // The wallet's lock first, never under the descriptor's.
    LOCK2(m_storage.cs_wallet, cs_Descriptor);
    std::string error;
    const bool result = GetNewDestinationUnderMutex(type, dest, error);
    // The hand-out advanced next_index, so the reserved position is one less: position 7 leaves
    // next_index at 8 and index at 7. On failure nothing was reserved and index names an earlier
    // position, so it has meaning only together with a true result.
    index = int64_t{m_wallet_descriptor.next_index} - 1;
    return result;
}

void DescriptorScriptPubKeyMan::ReturnPoolDestination(int64_t index, KeyPurpose purpose,
                                                      const CTxDestination& dest) {
    LOCK(cs_Descriptor);
    // Only the latest hand-out can be taken back. With next_index 8, returning 7 makes it
    // available again, while returning 5 changes nothing, because stepping back to 5 would offer 6
    // and 7 a second time. The skipped address is still recognized as the wallet's own.
    if (index == int64_t{m_wallet_descriptor.next_index} - 1) --m_wallet_descriptor.next_index;
    // A failed write leaves the stored next_index ahead, which is safe.
    WalletRecordBatch batch(m_storage.Database());
    (void)WriteDescriptorRecord(batch);
    AddressAvailabilityChanged();
}

void DescriptorScriptPubKeyMan::MarkUnusedAddresses(const ScriptOrStealth& target) {
    // The wallet's lock first, never under the descriptor's.
    LOCK2(m_storage.cs_wallet, cs_Descriptor);
    const auto it = m_script_index.find(target);
    if (it == m_script_index.end()) return;
    const int32_t index = it->second;
    if (index >= m_wallet_descriptor.next_index) {
        LogWithWalletName(
            "%s: Detected a used keypool item at index %d, mark all keypool items up to this "
            "item as used\n",
            "MarkUnusedAddresses", index);
        // Positions are used in order, so a payment to one implies that those before it may have
        // been given out, perhaps by another copy of the wallet. With next_index 3 and a payment
        // to position 7, next_index becomes 8 and 3 to 7 are not offered again.
        m_wallet_descriptor.next_index = index + 1;
    }
    // A failure is only logged, since the script was already found and remains the manager's. The
    // refill matters when a used position eats into the look-ahead: without it, payments to later
    // positions would go unrecognized.
    if (TopUpRangeUnderMutex(0) != TopUpResult::FILLED) {
        LogWithWalletName("%s: Topping up keypool failed (locked wallet)\n", "MarkUnusedAddresses");
    }
}

Ownership DescriptorScriptPubKeyMan::IsMine(const ScriptOrStealth& target) const {
    LOCK(cs_Descriptor);
    // Being recorded is the whole test. The answer is SPENDABLE even without private keys, so a
    // caller that must sign needs HoldsPrivateKeys or a signing attempt to tell.
    return m_script_index.count(target) ? Ownership::SPENDABLE : Ownership::NO;
}

bool DescriptorScriptPubKeyMan::CanHandOutAddresses(KeyPurpose purpose) const {
    LOCK(cs_Descriptor);
    const WalletDescriptor& desc = m_wallet_descriptor;
    // With private keys a used-up range can still grow, so the remaining positions do not matter;
    // without them at least one position has to be left. A true answer is no promise: a locked
    // wallet whose derivation needs private keys can still run out.
    return desc.descriptor && desc.descriptor->IsSingleType() && desc.descriptor->IsRanged() &&
           (HoldsPrivateKeys() || desc.next_index < desc.range_end);
}

bool DescriptorScriptPubKeyMan::CanBeActiveFor(OutputType type) const {
    LOCK(cs_Descriptor);
    const std::shared_ptr<Descriptor>& descriptor = m_wallet_descriptor.descriptor;
    return descriptor && descriptor->IsRanged() && descriptor->IsSingleType() &&
           descriptor->OutputTypeOf() == type;
}

bool DescriptorScriptPubKeyMan::UsesHdKeys() const {
    LOCK(cs_Descriptor);
    return m_wallet_descriptor.descriptor && m_wallet_descriptor.descriptor->IsRanged();
}

uint64_t DescriptorScriptPubKeyMan::ExternalPoolKeyCount() const {
    LOCK(cs_Descriptor);
    // An internal manager reports 0, so its positions do not enter a count of external addresses.
    return m_is_internal ? 0 : PoolKeyCount();
}

unsigned int DescriptorScriptPubKeyMan::PoolKeyCount() const {
    LOCK(cs_Descriptor);
    // Counts the positions recorded but not yet handed out: range_end 105 and next_index 5 give
    // 100.
    return static_cast<unsigned int>(m_wallet_descriptor.range_end -
                                     m_wallet_descriptor.next_index);
}

int64_t DescriptorScriptPubKeyMan::FirstKeyTime() const {
    LOCK(cs_Descriptor);
    return static_cast<int64_t>(m_wallet_descriptor.creation_time);
}

uint256 DescriptorScriptPubKeyMan::ManagerId() const {
    LOCK(cs_Descriptor);
    uint256 id;
    // Without a descriptor the id keeps its default value. Records are filed under this id, so the
    // descriptor has to be set before anything is written for the manager.
    if (!m_wallet_descriptor.descriptor) return id;
    const std::string text = m_wallet_descriptor.descriptor->ToText();
    Sha256Hasher()
        .Update(reinterpret_cast<const unsigned char*>(text.data()), text.size())
        .Finish(id.begin());
    return id;
}

void DescriptorScriptPubKeyMan::SetInternalFlag(bool internal) {
    LOCK(cs_Descriptor);
    m_is_internal = internal;
}

// ---------------------------------------------------------------------------
// Set-up and records

bool DescriptorScriptPubKeyMan::SetupDescriptorGeneration(const ExtPrivateKey& master_key,
                                                          OutputType type) {
    // The wallet's lock first, never under the descriptor's.
    LOCK2(m_storage.cs_wallet, cs_Descriptor);
    assert(m_storage.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    // An existing descriptor is never replaced: its scripts are indexed and its records stored
    // under its own id.
    if (m_wallet_descriptor.descriptor) return false;

    const int64_t creation_time = CurrentTimeSeconds();
    const std::string xpub = EncodeExtPublicKeyText(master_key.ToPublic());
    std::string desc_prefix;
    std::string desc_suffix = "/*)";
    switch (type) {
        case OutputType::LEGACY:
            desc_prefix = "pkh(" + xpub + "/44'";
            break;
        case OutputType::P2SH_SEGWIT:
            desc_prefix = "sh(wpkh(" + xpub + "/49'";
            desc_suffix += ")";
            break;
        case OutputType::BECH32:
            desc_prefix = "wpkh(" + xpub + "/84'";
            break;
        case OutputType::MWEB:
            desc_prefix = "mweb(" + xpub + "/100'";
            break;
    }
    assert(!desc_prefix.empty());
    desc_prefix += ActiveChainParams().IsTestChain() ? "/1'" : "/2'";
    // The last fixed step separates internal (1) from external (0) addresses, so m_is_internal has
    // to be right before set-up. Changing the flag later through SetInternalFlag does not alter
    // the descriptor's text.
    const std::string text = desc_prefix + "/0'" + (m_is_internal ? "/1" : "/0") + desc_suffix;

    FlatSigningProvider keys;
    std::string error;
    std::unique_ptr<Descriptor> parsed = ParseDescriptorText(text, keys, error, false);
    // The text is assembled here from fixed parts and an encoded key, so a parse failure would be
    // a programming error and not bad input.
    assert(parsed);
    m_wallet_descriptor = WalletDescriptor(std::move(parsed), creation_time, 0, 0, 0);
    NoteScriptsChanged();

    WalletRecordBatch batch(m_storage.Database());
    // A refused record leaves the manager as it was: without descriptor or
    // key (a key record written before stays in the file).
    const auto refuse = [&](const char* reason) REQUIRES(cs_Descriptor) {
        const KeyId id(master_key.key.DerivePubKey());
        m_descriptor_keys.erase(id);
        m_descriptor_crypted_keys.erase(id);
        m_wallet_descriptor = WalletDescriptor();
        NoteScriptsChanged();
        ThrowKeyManagerError("SetupDescriptorGeneration", reason);
    };
    // The key goes in after the descriptor, because its record is filed under ManagerId, which is
    // the hash of the descriptor's text.
    if (!AddDescriptorKeyWithBatch(batch, master_key.key, master_key.key.DerivePubKey())) {
        refuse(": writing descriptor master private key failed");
    }
    if (!WriteDescriptorRecord(batch)) refuse(": writing descriptor failed");
    if (type == OutputType::MWEB) LoadMWEBKeychain();
    (void)TopUpRangeUnderMutex(0);
    // The result of the top-up is ignored on purpose: key and descriptor are stored by now, and
    // missing addresses can be derived by a later top-up. The blank flag goes last, when the
    // wallet really holds something.
    m_storage.ClearBlankFlag(batch);
    return true;
}

void DescriptorScriptPubKeyMan::LoadCachedScripts(const DescriptorXpubCache& cache) {
    LOCK(cs_Descriptor);
    WalletDescriptor& desc = m_wallet_descriptor;
    // The digest kept in memory belongs to the cache being replaced, so it is dropped and computed
    // again when next needed.
    desc.cache = cache;
    m_cache_digest.reset();
    // Also when the expansion below stops part way: what was entered stays.
    struct Noted {
        DescriptorScriptPubKeyMan& manager;
        // The destructor announces the change on every way out, the early return and the throws
        // included, because scripts entered before a stop remain in the index.
        ~Noted() { manager.NoteScriptsChanged(); }
    } noted{*this};
    for (int32_t i = desc.range_start; i < desc.range_end; ++i) {
        std::vector<ScriptOrStealth> targets;
        FlatSigningProvider out;
        const Expansion expansion =
            ExpandFromCache("LoadCachedScripts", i, desc.cache, targets, out);
        // The wallet loads on; this manager has no addresses.
        if (expansion == Expansion::UNEXPANDABLE) return;
        // A stored range promises that each of its positions can be expanded from the cache alone;
        // a gap means incomplete records, and private keys are not consulted to fill it.
        if (expansion != Expansion::OK) {
            throw std::runtime_error("Error: Unable to expand wallet descriptor from cache");
        }
        for (const ScriptOrStealth& target : targets) {
            const auto it = m_script_index.find(target);
            // Two positions yielding one script would make the index ambiguous, so loading stops.
            // This also means that the ranges cannot be loaded twice into the same manager.
            if (it != m_script_index.end()) {
                throw std::runtime_error(
                    StringFormat("Error: Already loaded script at index %d as being at index %d", i,
                                 it->second));
            }
            m_script_index.emplace(target, i);
        }
        for (const auto& [id, pubkey] : out.pubkey_map) m_pubkey_index.emplace(pubkey, i);
        // The highest position recorded, also for a range that does not start
        // at 0: a top-up goes on after it.
        m_max_cached_index = i;
    }
}

bool DescriptorScriptPubKeyMan::CacheMatches(const KeyMap& keys, std::string& error) const {
    const WalletDescriptor& desc = m_wallet_descriptor;
    if (!desc.descriptor) return true;
    FlatSigningProvider provider;
    // An empty key map is allowed: the comparison then covers just what the descriptor's public
    // keys can derive, so a true result from a locked wallet proves less than one with the private
    // keys.
    provider.key_map = keys;
    std::string mismatch;
    if (desc.descriptor->CacheMatchesKeys(provider, desc.cache, mismatch)) return true;
    error = StringFormat("descriptor %s: %s is not derived from its keys",
                         desc.descriptor->ToText(), mismatch);
    return false;
}

bool DescriptorScriptPubKeyMan::CacheMatchesKeys(std::string& error) const {
    LOCK2(m_storage.cs_wallet, cs_Descriptor);
    return CacheMatches(DecryptedKeyMap(), error);
}

DescriptorScriptPubKeyMan::CacheCheck DescriptorScriptPubKeyMan::CacheCheckState() const {
    LOCK(cs_Descriptor);
    return m_cache_check;
}

bool DescriptorScriptPubKeyMan::KeepsCacheDigest() const {
    // A digest is of use only where the private keys can be out of reach at load time, that is, in
    // an encrypted wallet that has some. Plain keys can judge the cache directly at each load, and
    // without private keys there is nothing more to judge it by.
    return m_wallet_descriptor.descriptor && m_storage.HasMasterKeys() && HoldsPrivateKeys();
}

const uint256& DescriptorScriptPubKeyMan::CacheDigest() {
    if (m_cache_digest) return *m_cache_digest;
    const uint256 id = ManagerId();
    uint256 sum;
    const DescriptorXpubCache& cache = m_wallet_descriptor.cache;
    for (const auto& [key_index, xpub] : cache.AllParentXpubs()) {
        // This must visit the same entries, with the same arguments to CacheEntryDigest, as
        // StoreNewCacheEntries does when it extends the digest. If the two differed, a digest
        // stored after a top-up would not match the one computed at the next load.
        sum = AddDigests(sum, CacheEntryDigest(id, key_index, std::nullopt, xpub));
    }
    for (const auto& [key_index, derived] : cache.AllDerivedXpubs()) {
        for (const auto& [position, xpub] : derived) {
            sum = AddDigests(sum, CacheEntryDigest(id, key_index, position, xpub));
        }
    }
    m_cache_digest = sum;
    return *m_cache_digest;
}

void DescriptorScriptPubKeyMan::StoreCacheDigestIfMissing(WalletRecordBatch& batch) {
    // A digest vouches for the cache, so it is written only while the cache is known to match its
    // keys. One believed to be stored already suppresses the write, which is why code that
    // outdates it must reset m_stored_digest first.
    if (m_stored_digest || m_cache_check != CacheCheck::CHECKED || !KeepsCacheDigest()) return;
    const uint256 digest = CacheDigest();
    // A failed write does no lasting harm: m_stored_digest stays unset, so the next top-up tries
    // again, and until then a locked load merely waits for the keys.
    if (batch.WriteDescriptorCacheDigest(ManagerId(), digest)) {
        m_stored_digest = digest;
    } else {
        LogWithWalletName("Writing the digest of the descriptor cache failed\n");
    }
}

bool DescriptorScriptPubKeyMan::CheckLoadedCache(const std::optional<uint256>& stored_digest,
                                                 std::string& error) {
    LOCK2(m_storage.cs_wallet, cs_Descriptor);
    m_stored_digest = stored_digest;
    // CHECKED is set first and withdrawn below where the evidence falls short. CacheMatches then
    // runs in each case; in a locked wallet it can judge only what public keys derive.
    m_cache_check = CacheCheck::CHECKED;
    if (!CacheMatches(DecryptedKeyMap(), error)) return false;
    // Without master keys the private keys just judged the whole cache.
    if (!KeepsCacheDigest() || !m_storage.IsKeyMaterialLocked()) return true;
    // No digest does not mean damage; it is also what an interrupted top-up leaves. The manager
    // loads and recognizes its scripts, but neither tops up nor hands out addresses until
    // CheckCacheWithKeys has run with the wallet unlocked.
    if (!stored_digest) {
        m_cache_check = CacheCheck::PENDING;
        return true;
    }
    // Unlike a missing digest, a differing one shows that the cache changed since it was last
    // judged, so the load fails here with a message naming the descriptor.
    if (*stored_digest != CacheDigest()) {
        error = StringFormat(
            "descriptor %s: the cache differs from the one last checked against its keys",
            m_wallet_descriptor.descriptor->ToText());
        return false;
    }
    return true;
}

bool DescriptorScriptPubKeyMan::CheckCacheWithKeys(std::string& error) {
    // The wallet's lock first, never under the descriptor's.
    LOCK2(m_storage.cs_wallet, cs_Descriptor);
    // Locked, the keys at hand would judge only what the public keys reach.
    if (!m_wallet_descriptor.descriptor || !HoldsPrivateKeys() ||
        (m_storage.HasMasterKeys() && m_storage.IsKeyMaterialLocked())) {
        return true;
    }
    const CacheCheck before = m_cache_check;
    WalletRecordBatch batch(m_storage.Database());
    const bool matches = CacheMatches(DecryptedKeyMap(), error);
    if (matches) {
        m_cache_check = CacheCheck::CHECKED;
        m_cache_error.clear();
        // StoreCacheDigestIfMissing skips the write while m_stored_digest is set. Clearing an
        // outdated value makes it write the digest of the cache that has just passed.
        if (m_stored_digest && *m_stored_digest != CacheDigest()) m_stored_digest.reset();
        StoreCacheDigestIfMissing(batch);
    } else {
        m_cache_check = CacheCheck::FAILED;
        m_cache_error = error;
        // A digest left beside a damaged cache could make a later locked load accept it. If the
        // erase is refused, m_stored_digest stays set, since the record is still there, and a
        // later failed check tries again.
        if (m_stored_digest && batch.EraseDescriptorCacheDigest(ManagerId())) {
            m_stored_digest.reset();
        } else if (m_stored_digest) {
            LogWithWalletName("Erasing the digest of a damaged descriptor cache failed\n");
        }
    }
    // Only a change of state is announced, because the state decides whether CacheRefusal blocks
    // hand-outs. A repeated check with the same outcome stays silent.
    if (m_cache_check != before) AddressAvailabilityChanged();
    return matches;
}

std::string DescriptorScriptPubKeyMan::DamagedCacheError() const {
    LOCK(cs_Descriptor);
    return m_cache_check == CacheCheck::FAILED ? m_cache_error : std::string();
}

std::optional<std::string> DescriptorScriptPubKeyMan::CacheRefusal() const {
    LOCK(cs_Descriptor);
    // PENDING can be cured by the user, so its text asks for the passphrase, while FAILED repeats
    // the mismatch found by the check. An empty optional means that the cache stands in the way of
    // nothing.
    switch (m_cache_check) {
        case CacheCheck::CHECKED:
            return std::nullopt;
        case CacheCheck::PENDING:
            return StringFormat(
                "Error: Please enter the wallet passphrase with walletpassphrase first: the "
                "cache of descriptor %s is checked against its private keys before it hands "
                "out addresses",
                m_wallet_descriptor.descriptor->ToText());
        case CacheCheck::FAILED:
            return "Error: " + m_cache_error + "; it hands out no addresses";
    }
    return std::nullopt;
}

void DescriptorScriptPubKeyMan::WriteDescriptor() {
    LOCK(cs_Descriptor);
    WalletRecordBatch batch(m_storage.Database());
    if (!WriteDescriptorRecord(batch)) {
        ThrowKeyManagerError("WriteDescriptor", ": writing descriptor failed");
    }
}

WalletDescriptor DescriptorScriptPubKeyMan::CopyWalletDescriptor() const {
    LOCK(cs_Descriptor);
    return m_wallet_descriptor;
}

bool DescriptorScriptPubKeyMan::HoldsDescriptor(const WalletDescriptor& descriptor) const {
    LOCK(cs_Descriptor);
    // Descriptors are compared by their text, so two with the same text but different ranges,
    // creation times or caches count as the same one. If either is absent the answer is false.
    return descriptor.descriptor && m_wallet_descriptor.descriptor &&
           descriptor.descriptor->ToText() == m_wallet_descriptor.descriptor->ToText();
}

std::vector<ScriptOrStealth> DescriptorScriptPubKeyMan::ListScriptPubKeys() const {
    LOCK(cs_Descriptor);
    std::vector<ScriptOrStealth> scripts;
    scripts.reserve(m_script_index.size());
    for (const auto& [script, index] : m_script_index) scripts.push_back(script);
    return scripts;
}

// ---------------------------------------------------------------------------
// Private keys

bool DescriptorScriptPubKeyMan::AddDescriptorKeyWithBatch(WalletRecordBatch& batch, const CKey& key,
                                                          const CPubKey& pubkey) {
    // A file may set the flag in a wallet whose descriptors carry keys.
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) return false;
    const KeyId id(pubkey);
    if (m_storage.HasMasterKeys()) {
        // The master key is needed to encrypt the new key. A locked wallet therefore refuses it,
        // as storing it in plain form would break the rule that KeysMatchEncryption tests.
        if (m_storage.IsKeyMaterialLocked()) return false;
        std::vector<unsigned char> secret;
        if (!EncryptKeySecret(m_storage.MasterKeyMaterial(), key, pubkey, secret)) return false;
        if (!batch.WriteDescriptorCryptedKey(ManagerId(), pubkey, secret)) return false;
        // The map changes only after the record was accepted, so no key is held in memory that a
        // restart would lose.
        m_descriptor_crypted_keys[id] = {pubkey, std::move(secret)};
        NoteScriptsAdded();
        return true;
    }
    if (!batch.WriteDescriptorKey(ManagerId(), pubkey, key.ExportDer())) return false;
    m_descriptor_keys[id] = key;
    NoteScriptsAdded();
    return true;
}

void DescriptorScriptPubKeyMan::AddDescriptorKey(const CKey& key, const CPubKey& pubkey) {
    LOCK2(m_storage.cs_wallet, cs_Descriptor);
    WalletRecordBatch batch(m_storage.Database());
    if (!AddDescriptorKeyWithBatch(batch, key, pubkey)) {
        ThrowKeyManagerError("AddDescriptorKey", ": writing descriptor private key failed");
    }
}

bool DescriptorScriptPubKeyMan::LoadDescriptorKey(const KeyId& id, const CKey& key) {
    // A key read from the file has to derive the id it is filed under; otherwise lookups by id
    // would return a key for someone else's signature.
    if (!key.IsValid() || KeyId(key.DerivePubKey()) != id) return false;
    LOCK(cs_Descriptor);
    m_descriptor_keys[id] = key;
    NoteScriptsAdded();
    return true;
}

bool DescriptorScriptPubKeyMan::LoadEncryptedDescriptorKey(
    const KeyId& id, const CPubKey& pubkey, const std::vector<unsigned char>& secret) {
    LOCK(cs_Descriptor);
    // Plain keys already loaded show that the wallet's records are mixed, and an encrypted key is
    // not added beside them.
    if (!m_descriptor_keys.empty()) return false;
    m_descriptor_crypted_keys[id] = {pubkey, secret};
    NoteScriptsAdded();
    return true;
}

bool DescriptorScriptPubKeyMan::KeysMatchEncryption() const {
    LOCK(cs_Descriptor);
    // Encryption is all or nothing: with master keys no plain key may remain, and without them no
    // encrypted one could ever be opened.
    return m_storage.HasMasterKeys() ? m_descriptor_keys.empty()
                                     : m_descriptor_crypted_keys.empty();
}

DescriptorScriptPubKeyMan::KeyMap DescriptorScriptPubKeyMan::DecryptedKeyMap() const {
    // In a locked wallet this returns the plain map, which is empty where KeysMatchEncryption
    // holds. An empty result can therefore mean either locked or without private keys;
    // HoldsPrivateKeys tells them apart. The result holds secrets in the clear, so callers keep it
    // only for the one operation.
    if (!m_storage.HasMasterKeys() || m_storage.IsKeyMaterialLocked()) return m_descriptor_keys;
    KeyMap keys;
    const SecureBytes& master_key = m_storage.MasterKeyMaterial();
    for (const auto& [id, entry] : m_descriptor_crypted_keys) {
        const auto& [pubkey, secret] = entry;
        CKey key;
        // A key that does not belong to its public key must never sign.
        if (DecryptKeyAndVerify(master_key, secret, pubkey, key)) keys.emplace(KeyId(pubkey), key);
    }
    return keys;
}

bool DescriptorScriptPubKeyMan::HoldsPrivateKeys() const {
    LOCK(cs_Descriptor);
    return !m_descriptor_keys.empty() || !m_descriptor_crypted_keys.empty();
}

bool DescriptorScriptPubKeyMan::EncryptKeys(const SecureBytes& master_key,
                                            WalletRecordBatch* batch) {
    LOCK(cs_Descriptor);
    // Keys that are already encrypted would be lost when the map is replaced below, so a second
    // encryption is refused.
    if (!m_descriptor_crypted_keys.empty()) return false;
    // A null batch is accepted only when there is no plain key to convert, since each use of the
    // batch below depends on one being there.
    if (!m_descriptor_keys.empty() && !batch) return false;
    const uint256 id = ManagerId();
    // With the plain keys still at hand the cache is checked once more, and
    // its digest joins the encrypted keys' transaction: a locked load can
    // then tell a damaged cache.
    std::optional<uint256> digest;
    std::string cache_error;
    if (m_wallet_descriptor.descriptor && !m_descriptor_keys.empty()) {
        // A mismatch does not stop the encryption: leaving the keys in plain form would be worse.
        // The digest is erased instead, and the manager is marked FAILED at the end.
        if (CacheMatches(m_descriptor_keys, cache_error)) {
            digest = CacheDigest();
            if (!batch->WriteDescriptorCacheDigest(id, *digest)) return false;
        } else if (!batch->EraseDescriptorCacheDigest(id)) {
            return false;
        }
    }
    // Nothing changes until every encrypted record is written: a plain key
    // is dropped only once its replacement is stored.
    CryptedKeyMap encrypted;
    for (const auto& [key_id, key] : m_descriptor_keys) {
        if (!key.IsValid()) return false;
        const CPubKey pubkey = key.DerivePubKey();
        std::vector<unsigned char> secret;
        // Returning false from here may leave records of earlier keys in the batch, so the caller
        // has to abort its transaction. The manager itself is still unchanged and keeps working
        // with its plain keys.
        if (!EncryptKeySecret(master_key, key, pubkey, secret)) return false;
        if (!batch->WriteDescriptorCryptedKey(id, pubkey, secret)) return false;
        encrypted.emplace(KeyId(pubkey), std::make_pair(pubkey, std::move(secret)));
    }
    m_descriptor_crypted_keys = std::move(encrypted);
    m_descriptor_keys.clear();
    // This records what was written above: the new digest, or none where the cache failed its
    // check or there were no plain keys to check it with.
    m_stored_digest = digest;
    if (!cache_error.empty()) {
        LogWithWalletName("Encrypting the wallet: %s; it hands out no addresses\n", cache_error);
        m_cache_check = CacheCheck::FAILED;
        m_cache_error = cache_error;
    }
    NoteScriptsChanged();
    return true;
}

bool DescriptorScriptPubKeyMan::CheckMasterKey(const SecureBytes& master_key, bool accept_no_keys) {
    LOCK(cs_Descriptor);
    // Plain keys mean that this manager was not encrypted, so no master key can be right for it.
    if (!m_descriptor_keys.empty()) return false;
    bool any_passed = false;
    for (const auto& [id, entry] : m_descriptor_crypted_keys) {
        CKey key;
        if (DecryptKeyAndVerify(master_key, entry.second, entry.first, key)) {
            // One good key suffices once a full check has passed.
            if (m_decryption_checked) return true;
            any_passed = true;
        } else {
            // If the first key tried fails, the master key is simply wrong and the answer is
            // false. A failure after a success shows that the master key is right and a stored key
            // is damaged, which no other passphrase could cure, so that case throws.
            if (!any_passed) return false;
            ThrowPartialDecryption();
        }
    }
    // Set once the loop has tried the keys to the end without a failure. From then on the first
    // good key settles a later unlock.
    m_decryption_checked = true;
    return true;
}

// ---------------------------------------------------------------------------
// Providers and signing

std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::SigningProviderAt(
    int32_t index, bool include_private) const {
    auto provider = std::make_unique<FlatSigningProvider>();
    std::vector<ScriptOrStealth> targets;
    // Expansion refills the provider with the scripts, public keys and origins of this one
    // position, so just the position number has to be kept in the indexes. A position that the
    // cache cannot produce gives null.
    if (ExpandFromCache("SigningProviderAt", index, m_wallet_descriptor.cache, targets,
                        *provider) != Expansion::OK) {
        return nullptr;
    }
    if (include_private && HoldsPrivateKeys()) {
        FlatSigningProvider keys;
        keys.key_map = DecryptedKeyMap();
        // Private keys are derived for this one position only. In a locked wallet the key map is
        // empty, so the provider still serves for solving but has no secrets to sign with.
        m_wallet_descriptor.descriptor->ExpandPrivateAt(index, keys, *provider);
    }
    return provider;
}

std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::SigningProviderForScript(
    const CScript& script, bool include_private) const {
    LOCK2(m_storage.cs_wallet, cs_Descriptor);
    const auto it = m_script_index.find(ScriptOrStealth(script));
    if (it == m_script_index.end()) return nullptr;
    return SigningProviderAt(it->second, include_private);
}

std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::SigningProviderForPubKey(
    const CPubKey& pubkey) const {
    LOCK2(m_storage.cs_wallet, cs_Descriptor);
    const auto it = m_pubkey_index.find(pubkey);
    if (it == m_pubkey_index.end()) return nullptr;
    // Private keys are included here without asking, so a caller that must not sign has to hide
    // them, as FillPsbt does with HidingSigningProvider.
    return SigningProviderAt(it->second, true);
}

std::unique_ptr<SigningProvider> DescriptorScriptPubKeyMan::SolvingProviderFor(
    const ScriptOrStealth& target) const {
    // The result is used to solve a script, which a stealth address does not have, so the test
    // must come before AsScript.
    if (target.IsStealthAddress()) return nullptr;
    return SigningProviderForScript(target.AsScript(), false);
}

bool DescriptorScriptPubKeyMan::CanSolve(const ScriptOrStealth& target,
                                         SignatureWorkData& data) const {
    // A recorded target was expanded from this descriptor, so ownership is taken as proof that it
    // can be solved, and no trial signature is made.
    return IsMine(target) != Ownership::NO;
}

bool DescriptorScriptPubKeyMan::SignTransactionInputs(CMutableTransaction& tx,
                                                      const std::map<COutPoint, Coin>& coins,
                                                      int sighash_type,
                                                      std::map<int, std::string>& errors) const {
    FlatSigningProvider keys;
    for (const auto& [outpoint, coin] : coins) {
        const std::unique_ptr<FlatSigningProvider> provider =
            SigningProviderForScript(coin.out.scriptPubKey, true);
        // The providers of all the coins are merged before a single signing pass. Coins of other
        // managers yield null and add nothing; whether an input still lacks a signature is left to
        // SignAllInputs to report in errors.
        if (provider) keys = MergeSigningProviders(keys, *provider);
    }
    return SignAllInputs(tx, keys, coins, sighash_type, errors);
}

MessageSignResult DescriptorScriptPubKeyMan::SignMessageWithKey(const std::string& message,
                                                                const PKHash& pkhash,
                                                                std::string& signature) const {
    // The key is found through the pay-to-pubkey-hash script of pkhash. A manager that makes only
    // wpkh scripts does not have that script in its index and answers PrivateKeyNotAvailable, even
    // if the key behind the hash is one of its own.
    const std::unique_ptr<FlatSigningProvider> provider =
        SigningProviderForScript(DestinationToOutputScript(pkhash), true);
    if (!provider) return MessageSignResult::PrivateKeyNotAvailable;
    CKey key;
    // The script can be known while its key is out of reach, as in a locked wallet, so this lookup
    // can fail although the provider was found.
    if (!provider->LookupKey(KeyId(pkhash), key)) return MessageSignResult::PrivateKeyNotAvailable;
    return SignMessageText(key, message, signature) ? MessageSignResult::Ok
                                                    : MessageSignResult::SigningFailed;
}

TxErrorCode DescriptorScriptPubKeyMan::FillPsbt(PartiallySignedTx& psbt, int sighash_type,
                                                bool sign, bool bip32derivs, int* n_signed) const {
    // The count is cleared before the first early return, so a caller never reads a leftover value
    // beside an error code.
    if (n_signed) *n_signed = 0;
    if (!psbt.tx) return TxErrorCode::PsbtMalformed;
    const CMutableTransaction& tx = *psbt.tx;
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const PsbtInputRecord& input = psbt.inputs.at(i);
        if (input.HasFinalScripts()) continue;
        // An input that names its own hash type must not be signed with another one. The test
        // applies only when signing; a dry run with a different type goes on. Inputs before this
        // one may already have been filled in when the error is returned.
        if (sign && input.sighash_type > 0 && input.sighash_type != sighash_type) {
            return TxErrorCode::SighashMismatch;
        }
        CScript script;
        if (!input.witness_utxo.IsNull()) {
            script = input.witness_utxo.scriptPubKey;
        } else if (input.non_witness_utxo) {
            const uint32_t n = tx.vin[i].prevout.n;
            // prevout.n comes from the transaction and the output list from the record next to it,
            // so the two need not fit; the test prevents a read past the end.
            if (n >= input.non_witness_utxo->vout.size()) return TxErrorCode::InputsMissing;
            script = input.non_witness_utxo->vout[n].scriptPubKey;
        } else {
            continue;
        }

        FlatSigningProvider keys;
        bool own_script = false;
        std::set<KeyId> own_keys;  // of the record's key paths
        // Knowing the script gives its whole position at once. Only otherwise are single keys
        // collected, and own_keys then remembers which of them belong to this manager, for the
        // count below.
        if (const auto provider = SigningProviderForScript(script, sign)) {
            keys = MergeSigningProviders(keys, *provider);
            own_script = true;
        } else {
            // A script of another manager with one of this manager's keys
            // in it (a multisig, say): the keys are found by their paths.
            for (const auto& [pubkey, origin] : input.hd_keypaths) {
                if (const auto key_provider = SigningProviderForPubKey(pubkey)) {
                    keys = MergeSigningProviders(keys, *key_provider);
                    own_keys.insert(KeyId(pubkey));
                }
            }
        }
        // SigningProviderForPubKey always includes private keys, so in a dry run this wrapper is
        // what keeps them from being used. It also keeps key paths out of the record when
        // bip32derivs is false.
        const HidingSigningProvider hiding(&keys, !sign, !bip32derivs);
        // The result is ignored because an input that stays incomplete is no error here: other
        // signers may still add their part. What is lacking is collected in missing, and
        // completeness is read from the record afterwards.
        SignatureWorkData missing;
        (void)SignOnePsbtInput(hiding, psbt, i, sighash_type, &missing, false);
        if (!n_signed) continue;
        // Without signing, an input counts when it ends complete or still
        // lacks a signature of this manager's, while it holds private keys
        // (perhaps encrypted): one of its own script (whose secrets a dry
        // run does not derive), or of a key found by its path. Someone
        // else's input does not count.
        const bool counts =
            psbt.inputs.at(i).HasFinalScripts() ||
            (!sign && (own_script || !own_keys.empty()) && HoldsPrivateKeys() &&
             std::any_of(missing.unsigned_keys.begin(), missing.unsigned_keys.end(),
                         [&](const KeyId& id) { return own_script || own_keys.count(id) > 0; }));
        if (counts) ++*n_signed;
    }
    for (size_t i = 0; i < tx.vout.size(); ++i) {
        const std::unique_ptr<SigningProvider> provider =
            SolvingProviderFor(ScriptOrStealth(tx.vout[i].scriptPubKey));
        if (!provider) continue;
        // Outputs are never signed, so secrets are hidden in both modes and only public data can
        // enter the record.
        const HidingSigningProvider hiding(provider.get(), true, !bip32derivs);
        UpdatePsbtOutputRecord(hiding, psbt, i);
    }
    return TxErrorCode::Ok;
}

std::unique_ptr<KeyMetadataRecord> DescriptorScriptPubKeyMan::MetadataFor(
    const CTxDestination& dest) const {
    const std::unique_ptr<SigningProvider> provider =
        SolvingProviderFor(ScriptOrStealth::FromDestination(dest));
    if (!provider) return nullptr;
    // The key id is looked up in the provider of this one address, so a destination that leads to
    // no known key origin ends in null just as a foreign one does.
    const KeyId id = KeyIdForDestination(*provider, dest);
    KeyOrigin origin;
    if (!provider->LookupKeyOrigin(id, origin)) return nullptr;
    // The lock is taken only after SolvingProviderFor has returned, because that call locks
    // cs_wallet and then cs_Descriptor. Holding cs_Descriptor across it would reverse the order
    // and could deadlock.
    LOCK(cs_Descriptor);
    auto meta = std::make_unique<KeyMetadataRecord>();
    meta->create_time = static_cast<int64_t>(m_wallet_descriptor.creation_time);
    meta->key_origin = origin;
    meta->origin_known = true;
    return meta;
}

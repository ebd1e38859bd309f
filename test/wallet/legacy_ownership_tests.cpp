// The legacy ownership rules as one table: which output scripts and stealth
// addresses are the wallet's, watch-only or refused, by the keys, redeem
// scripts, witness scripts and watch-only scripts the store holds.
#include <gtest/gtest.h>
#include <wallet/model_seed.h>

#include <functional>
#include <string>

namespace {

using spkmtest::NewKey;

// The output holds only a hash of the script, so the wallet cannot recognise it until the script
// itself has been added to the store. The set-up steps in the table do this with AddCScript.
CScript WitnessScriptHash(const CScript& witness_script) {
    return DestinationToOutputScript(WitnessV0ScriptHash(witness_script));
}
// Any script can be wrapped, including another wrapped one, which is how the nested rows are
// built.
CScript P2sh(const CScript& redeem) { return DestinationToOutputScript(ScriptHash(redeem)); }
CScript P2pkh(const CPubKey& key) { return DestinationToOutputScript(PKHash(key)); }
CScript P2wpkh(const CPubKey& key) { return DestinationToOutputScript(WitnessV0KeyHash(key)); }

// The rows share one manager and run in order, so whatever a set-up step adds stays for the rows
// after it. The key hash of the foreign key is NO near the top and WATCH_ONLY once a later row
// watches it; moving rows can change their results.
TEST(LegacyOwnership, Cases) {
    spkmtest::CountingDatabase db;
    spkmtest::TestStorage storage{db};
    auto manager = spkmtest::ManagerWithModelSeed(storage);
    LegacyScriptPubKeyMan& m = *manager;

    // The argument chooses a compressed key (true) or an uncompressed one (false). Witness
    // programs accept only compressed keys, so the uncompressed key serves the rows that must be
    // refused for that reason.
    const CKey held = NewKey(true), held2 = NewKey(true), loose = NewKey(false);
    const CPubKey held_pub = held.DerivePubKey(), held2_pub = held2.DerivePubKey();
    const CPubKey loose_pub = loose.DerivePubKey(), foreign = NewKey(true).DerivePubKey();
    // Adding a compressed key also stores its witness key hash script, which is why those rows are
    // SPENDABLE without a set-up step. The uncompressed key gets no such script.
    ASSERT_TRUE(m.AddKeyPubKey(held, held_pub));
    ASSERT_TRUE(m.AddKeyPubKey(held2, held2_pub));
    ASSERT_TRUE(m.AddKeyPubKey(loose, loose_pub));

    // One signature would be enough to spend this, yet it does not count as the wallet's, because
    // the holder of the other key could spend it as well. Ownership asks for every key of the
    // multisig.
    const CScript half_multisig = MultisigOutputScript(1, {held_pub, foreign});
    const CScript full_multisig = MultisigOutputScript(1, {held_pub, held2_pub});
    // Its single key is held, but a multisig that is not wrapped in a script hash is no owned
    // form. It can therefore still become watch-only.
    const CScript bare_multisig = MultisigOutputScript(1, {held2_pub});
    const CScript loose_pk = PubKeyOutputScript(loose_pub);
    const CScript held_pk = PubKeyOutputScript(held_pub);

    // An address of this wallet has a scan key equal to its spend key times this secret. The row
    // with a foreign spend key builds its address by the same rule, so the spend key is the only
    // thing that can cause the refusal.
    const SecretKey scan = m.MwebScanSecret();
    const StealthAddress own = m.MwebKeychain()->DeriveStealthAddress(0);
    // The address derives correctly from the wallet's keychain, but deriving it does not register
    // its key, so ownership rests on the keys held and not on what could be derived.
    const StealthAddress ungenerated = m.MwebKeychain()->DeriveStealthAddress(500);
    PublicKey not_a_point;  // all zero
    // The scan half is genuine, so the check gets as far as the bad spend key and must answer NO
    // instead of throwing.
    const StealthAddress broken(own.GetScanPubKey(), not_a_point);

    const struct {
        const char* what;
        ScriptOrStealth target;
        std::function<void()> setup;
        Ownership expected;
    } cases[] = {
        {"key hash of a held key", P2pkh(held_pub), {}, Ownership::SPENDABLE},
        {"raw key of a held key", held_pk, {}, Ownership::SPENDABLE},
        {"key hash of a foreign key", P2pkh(foreign), {}, Ownership::NO},
        {"witness key hash with its stored script", P2wpkh(held_pub), {}, Ownership::SPENDABLE},
        {"the same nested in a script hash", P2sh(P2wpkh(held_pub)), {}, Ownership::SPENDABLE},
        {"witness key hash without a stored script", P2wpkh(loose_pub), {}, Ownership::NO},
        {"uncompressed key in a witness key hash", P2wpkh(loose_pub),
         [&] { ASSERT_TRUE(m.AddCScript(P2wpkh(loose_pub))); }, Ownership::NO},
        {"uncompressed raw key in a witness script", WitnessScriptHash(loose_pk),
         [&] {
             // Both the inner script and its witness script hash are stored, so nothing is missing
             // from the store and NO can only come from the uncompressed key. The next row repeats
             // the steps with a compressed key and gets SPENDABLE.
             ASSERT_TRUE(m.AddCScript(loose_pk));
             ASSERT_TRUE(m.AddCScript(WitnessScriptHash(loose_pk)));
         },
         Ownership::NO},
        {"compressed raw key in a witness script", WitnessScriptHash(held_pk),
         [&] {
             // This script stays stored for the nested rows further down, which are thus refused
             // for their nesting and not for an unknown innermost script.
             ASSERT_TRUE(m.AddCScript(held_pk));
             ASSERT_TRUE(m.AddCScript(WitnessScriptHash(held_pk)));
         },
         Ownership::SPENDABLE},
        {"witness script hash whose own script is not stored", WitnessScriptHash(P2pkh(held2_pub)),
         [&] { ASSERT_TRUE(m.AddCScript(P2pkh(held2_pub))); }, Ownership::NO},
        {"script hash in a script hash", P2sh(P2sh(held_pk)),
         [&] { ASSERT_TRUE(m.AddCScript(P2sh(held_pk))); }, Ownership::NO},
        {"witness script hash in a witness script hash",
         WitnessScriptHash(WitnessScriptHash(held_pk)),
         // The inner witness script hash is stored by the compressed raw key row.
         [&] { ASSERT_TRUE(m.AddCScript(WitnessScriptHash(WitnessScriptHash(held_pk)))); },
         Ownership::NO},
        {"1-of-2 multisig with one key held", P2sh(half_multisig),
         [&] { ASSERT_TRUE(m.AddCScript(half_multisig)); }, Ownership::NO},
        {"1-of-2 multisig with both held", P2sh(full_multisig),
         [&] { ASSERT_TRUE(m.AddCScript(full_multisig)); }, Ownership::SPENDABLE},
        {"bare multisig of a held key", bare_multisig, {}, Ownership::NO},
        {"the same, watch-only", bare_multisig,
         [&] { ASSERT_TRUE(m.AddWatchOnlyScript(bare_multisig)); }, Ownership::WATCH_ONLY},
        {"watch-only beside a held key", P2pkh(held_pub),
         [&] { ASSERT_TRUE(m.AddWatchOnlyScript(P2pkh(held_pub))); }, Ownership::SPENDABLE},
        {"watch-only foreign key", P2pkh(foreign),
         [&] { ASSERT_TRUE(m.AddWatchOnlyScript(P2pkh(foreign))); }, Ownership::WATCH_ONLY},
        {"data carrier", CScript() << OP_RETURN, {}, Ownership::NO},
        {"stealth address of the wallet", own, {}, Ownership::SPENDABLE},
        {"stealth address of an index never generated", ungenerated, {}, Ownership::NO},
        {"stealth address with a foreign spend key",
         StealthAddress(
             PublicKey(std::vector<uint8_t>(foreign.begin(), foreign.end())).MulScalar(scan),
             PublicKey(std::vector<uint8_t>(foreign.begin(), foreign.end()))),
         {},
         Ownership::NO},
        {"stealth address with a spend key that is no point", broken, {}, Ownership::NO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows without preparation hold an empty function, and calling one would throw. A failed
        // ASSERT inside a set-up step leaves only that lambda, so the row is still checked
        // afterwards.
        if (c.setup) c.setup();
        EXPECT_EQ(m.IsMine(c.target), c.expected);
    }

    // Without a keychain and without a stored scan key nothing is recognised.
    spkmtest::CountingDatabase db2;
    spkmtest::TestStorage pre_split{db2, FEATURE_HD_KEYS};
    auto without = spkmtest::ManagerWithModelSeed(pre_split);
    ASSERT_FALSE(without->MwebKeychain());
    EXPECT_TRUE(without->MwebScanSecret().IsNull());
    // This wallet comes from the same model seed as the one the address belongs to, so the refusal
    // is due to the absent keychain and scan key.
    EXPECT_EQ(without->IsMine(own), Ownership::NO);
}

TEST(LegacyOwnership, SolvingDoesNotFollowScriptHashes) {
    spkmtest::CountingDatabase db;
    spkmtest::TestStorage storage{db};
    LegacyScriptPubKeyMan m(storage);
    const CKey key = NewKey(true);
    const CPubKey foreign = NewKey(true).DerivePubKey();
    ASSERT_TRUE(m.AddKeyPubKey(key, key.DerivePubKey()));
    // A known redeem script is solvable without being the wallet's.
    const CScript multisig = MultisigOutputScript(1, {key.DerivePubKey(), foreign});
    ASSERT_TRUE(m.AddCScript(multisig));
    // With the last argument false, knowing the redeem script is enough and its keys are not
    // examined. With true, the check goes into the script, finds the foreign key and answers NO.
    EXPECT_EQ(m.ScriptOwnershipOf(P2sh(multisig), ScriptContext::TOP, false),
              ScriptOwnership::SPENDABLE);
    EXPECT_EQ(m.ScriptOwnershipOf(P2sh(multisig), ScriptContext::TOP, true), ScriptOwnership::NO);
    SignatureWorkData data;
    EXPECT_TRUE(m.CanSolve(P2sh(multisig), data));
    // A bare multisig is no owned form, but the held key can sign it.
    SignatureWorkData bare;
    EXPECT_TRUE(m.CanSolve(MultisigOutputScript(1, {key.DerivePubKey()}), bare));
    SignatureWorkData other;
    // Neither the key nor any script for it is known here, so there is nothing to sign with.
    EXPECT_FALSE(m.CanSolve(P2pkh(foreign), other));
}

}  // namespace

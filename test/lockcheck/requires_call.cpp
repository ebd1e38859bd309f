// A function that needs a lock held, called without it: the key store's
// script learning, which writes the guarded script map.
// expect: calling function 'LearnRelatedScripts' requires holding mutex 'cs_KeyStore' exclusively
#include <script/signingprovider.h>

class ScriptLearner : public FillableSigningProvider {
public:
    void Learn(const CPubKey& pubkey) { LearnRelatedScripts(pubkey); }
};

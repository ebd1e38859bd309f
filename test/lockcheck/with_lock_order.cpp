// WITH_LOCK against the declared order: the key store's lock is declared
// before the logger's, so code under the logger's lock may not take it,
// through WITH_LOCK no more than through LOCK.
// expect: mutex 'cs_KeyStore' must be acquired before 'm_lock'
#include <logging.h>
#include <script/signingprovider.h>

class UnderTheLog : public FillableSigningProvider {
public:
    bool Wrong(const KeyId& id) REQUIRES(GetDebugLogger().LogLock()) {
        return WITH_LOCK(cs_KeyStore, key_map.count(id)) > 0;
    }
};

// Two locks against the declared order. The logger's lock is the last one
// taken: every lock held while logging is declared ACQUIRED_BEFORE it, the
// key store's among them. Code running under the logger's lock (as the
// logger's own does) that takes the key store's lock reverses the order.
// expect: mutex 'cs_KeyStore' must be acquired before 'm_lock'
#include <logging.h>
#include <script/signingprovider.h>

class UnderTheLog : public FillableSigningProvider {
public:
    bool Wrong(const KeyId& id) REQUIRES(GetDebugLogger().LogLock()) {
        LOCK(cs_KeyStore);
        return key_map.count(id) > 0;
    }
};

// A guarded member of a real class read without its lock: the key store's
// map, read by a subclass (as the wallet's legacy key manager is one)
// outside cs_KeyStore.
// expect: reading variable 'key_map' requires holding mutex 'cs_KeyStore'
#include <script/signingprovider.h>

#include <cstddef>

class KeyCounter : public FillableSigningProvider {
public:
    size_t Count() const { return key_map.size(); }
};

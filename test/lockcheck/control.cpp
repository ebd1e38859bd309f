// The control: the same headers and flags as the broken cases, every
// contract kept. It must compile with no diagnostic, so that a broken
// include path or flag cannot make the other cases pass.
#include <logging.h>
#include <script/signingprovider.h>
#include <sync.h>

#include <condition_variable>
#include <cstddef>

class KeyStoreUse : public FillableSigningProvider {
public:
    size_t Count() const {
        LOCK(cs_KeyStore);
        return key_map.size();
    }
    void Learn(const CPubKey& pubkey) {
        LOCK(cs_KeyStore);
        LearnRelatedScripts(pubkey);
    }
    // The key store's lock is recursive: taken again through a call.
    size_t CountTwice() const {
        LOCK(cs_KeyStore);
        return Count() + key_map.size();
    }
};

class Queue {
public:
    void Put(int value) REQUIRES(!m_mutex) {
        {
            LOCK(m_mutex);
            m_value = value;
        }
        m_cv.notify_one();
    }
    int Take() REQUIRES(!m_mutex) {
        WAIT_LOCK(m_mutex, lock);
        m_cv.wait(lock, [this]() REQUIRES(m_mutex) { return m_value != 0; });
        const int value = m_value;
        m_value = 0;
        {
            REVERSE_LOCK(lock, m_mutex);
            LogPrintf("took %d\n", value);
        }
        return value + m_value;
    }
    bool TryPeek(int& value) REQUIRES(!m_mutex) {
        TRY_LOCK(m_mutex, locked);
        if (!locked) return false;
        value = m_value;
        return true;
    }
    int Peek() REQUIRES(!m_mutex) { return WITH_LOCK(m_mutex, m_value); }

private:
    Mutex m_mutex;
    std::condition_variable m_cv;
    int m_value GUARDED_BY(m_mutex){0};
};

// A non-recursive mutex taken twice, directly and through a method that
// takes it itself (REQUIRES(!m)): either deadlocks.
// expect: acquiring mutex 'mutex' that is already held
// expect: cannot call function 'Bump' while mutex 'm_mutex' is held
#include <sync.h>

void Twice(Mutex& mutex) {
    LOCK(mutex);
    LOCK(mutex);
}

class Counter {
public:
    void Bump() REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        ++m_count;
    }
    void BumpTwice() REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        Bump();
    }

private:
    Mutex m_mutex;
    int m_count GUARDED_BY(m_mutex){0};
};

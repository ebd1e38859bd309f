// WITH_LOCK of a non-recursive mutex the caller already holds: the lock is
// taken in the caller's body, so clang sees the second take (a
// self-deadlock), directly and through a method that states REQUIRES(!m).
// expect: acquiring mutex 'mutex' that is already held
// expect: acquiring mutex 'm_mutex' that is already held
#include <sync.h>

int Twice(Mutex& mutex, int& value) {
    LOCK(mutex);
    return WITH_LOCK(mutex, value + 1);
}

class Counter {
public:
    int Read() REQUIRES(!m_mutex) { return WITH_LOCK(m_mutex, m_count); }
    void Bump() REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        m_count = WITH_LOCK(m_mutex, m_count + 1);
    }

private:
    Mutex m_mutex;
    int m_count GUARDED_BY(m_mutex){0};
};

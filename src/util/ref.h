// util::Ref: a reference to an object of a type the holder need not know,
// checked at run time when the object is fetched.
//
// Ownership: the Ref does not own the object; it must outlive every Get.
// Thread safety: as a plain value; concurrent Get calls are safe, Set is not.
// Errors: Get of the wrong type, or of an empty Ref, throws
// NonFatalCheckError (an internal bug).

#ifndef TARNVALE_UTIL_REF_H
#define TARNVALE_UTIL_REF_H

#include <util/check.h>

#include <typeindex>
#include <typeinfo>

namespace util {

class Ref
{
public:
    Ref() = default;
    template <typename T>
    explicit Ref(T& value)
    {
        Set(value);
    }

    template <typename T>
    void Set(T& value)
    {
        m_value = &value;
        m_type = std::type_index(typeid(T));
    }

    template <typename T>
    bool Has() const
    {
        return m_value != nullptr && m_type == std::type_index(typeid(T));
    }

    template <typename T>
    T& Get() const
    {
        InternalCheck(Has<T>());
        return *static_cast<T*>(m_value);
    }

    void Clear()
    {
        m_value = nullptr;
        m_type = std::type_index(typeid(void));
    }

private:
    void* m_value{nullptr};
    std::type_index m_type{typeid(void)};
};

} // namespace util

#endif // TARNVALE_UTIL_REF_H

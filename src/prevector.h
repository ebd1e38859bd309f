// prevector: a vector of plain values that keeps up to N elements inside the
// object and moves them to heap storage only beyond N.
//
// Storage: a union of N inline elements or a heap pointer plus a 32-bit heap
// capacity, followed by the size field. The size field says where the
// elements live: at most N means inline (and is the size); above N means heap,
// the size being the field minus N + 1. An empty heap vector therefore stores
// N + 1.
//
// Growth rules, relied on by scripts and network addresses:
// - push_back and insert grow to new size + new size / 2 when the capacity is
//   short, so building a value element by element reallocates a logarithmic
//   number of times;
// - resize, copy, range construction and assignment allocate exactly what
//   they need, so stored values carry no slack;
// - a heap vector stays on the heap until SetCapacity brings it back to at
//   most N, even when it shrinks.
// Heap storage comes from malloc/realloc/free; an allocation failure stops
// the program (assertions "new_indirect" and
// "_union.indirect_contents.indirect").
//
// Iterators are plain pointers and are invalidated by any change of capacity.
// No locking: a prevector is used by one thread at a time, like std::vector.
#ifndef TARNVALE_PREVECTOR_H
#define TARNVALE_PREVECTOR_H

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>
#include <vector>

template <unsigned int N, typename T, typename Size = uint32_t, typename Diff = int32_t>
class prevector {
    static_assert(std::is_trivially_copyable_v<T>, "prevector holds plain values only");
    static_assert(std::is_unsigned_v<Size> && sizeof(Size) >= 4);

public:
    using value_type = T;
    using size_type = Size;
    using difference_type = Diff;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = T*;
    using const_iterator = const T*;

    static constexpr size_type INLINE_CAPACITY = N;

    prevector() = default;

    // n zero elements; heap storage of exactly n when n > N.
    explicit prevector(size_type n) { Resize(n); }

    prevector(size_type n, const T& value) {
        Resize(n);
        std::fill(begin(), end(), value);
    }

    // Inline when the range has at most N elements, else heap storage of
    // exactly its length.
    template <typename InputIt>
    requires(!std::is_integral_v<InputIt>) prevector(InputIt first, InputIt last) {
        AppendRangeExact(first, last);
    }

    prevector(std::initializer_list<T> values) { AppendRangeExact(values.begin(), values.end()); }

    prevector(const prevector& other) { AppendRangeExact(other.begin(), other.end()); }

    prevector(prevector&& other) noexcept {
        std::memcpy(static_cast<void*>(&m_union), &other.m_union, sizeof(m_union));
        m_size = other.m_size;
        other.m_size = 0;
    }

    ~prevector() {
        // GCC 12 does not follow the size field through a move (which leaves
        // the source empty and inline) and warns of freeing the inline
        // bytes read as a pointer; the pointer is read only while the size
        // says heap.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif
        if (IsOnHeap()) std::free(m_union.indirect_contents.indirect);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    }

    // Keeps the current storage when it is large enough (a heap vector stays
    // on the heap); otherwise grows it to exactly other.size().
    prevector& operator=(const prevector& other) {
        if (&other == this) return *this;
        Resize(0);
        if (capacity() < other.size()) SetCapacity(other.size());
        SetSize(other.size());
        if (other.size()) std::memcpy(data(), other.data(), other.size() * sizeof(T));
        return *this;
    }

    prevector& operator=(prevector&& other) noexcept {
        if (&other == this) return *this;
        if (IsOnHeap()) std::free(m_union.indirect_contents.indirect);
        std::memcpy(static_cast<void*>(&m_union), &other.m_union, sizeof(m_union));
        m_size = other.m_size;
        other.m_size = 0;
        return *this;
    }

    size_type size() const { return IsOnHeap() ? m_size - (N + 1) : m_size; }
    bool empty() const { return size() == 0; }
    size_type capacity() const { return IsOnHeap() ? m_union.indirect_contents.capacity : N; }
    bool IsOnHeap() const { return m_size > N; }
    // Bytes of heap storage held (0 while inline).
    size_t HeapBytes() const { return IsOnHeap() ? capacity() * sizeof(T) : 0; }

    T* data() { return IsOnHeap() ? m_union.indirect_contents.indirect : m_union.direct; }
    const T* data() const {
        return IsOnHeap() ? m_union.indirect_contents.indirect : m_union.direct;
    }
    iterator begin() { return data(); }
    iterator end() { return data() + size(); }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + size(); }

    // Index must be below size() (unchecked, like std::vector).
    T& operator[](size_type i) { return data()[i]; }
    const T& operator[](size_type i) const { return data()[i]; }
    T& front() { return data()[0]; }
    const T& front() const { return data()[0]; }
    T& back() { return data()[size() - 1]; }
    const T& back() const { return data()[size() - 1]; }

    // Change of capacity to c. Above N the elements live on the heap with
    // capacity exactly c; at most N they move inline. The caller guarantees
    // size() <= c.
    void SetCapacity(size_type c) {
        assert(size() <= c);
        if (c > N) {
            if (!IsOnHeap()) {
                T* new_indirect = static_cast<T*>(std::malloc(size_t{c} * sizeof(T)));
                assert(new_indirect);
                const size_type n = m_size;
                if (n) std::memcpy(new_indirect, m_union.direct, n * sizeof(T));
                m_union.indirect_contents.indirect = new_indirect;
                m_union.indirect_contents.capacity = c;
                m_size += N + 1;
            } else {
                auto& _union = m_union;
                _union.indirect_contents.indirect = static_cast<T*>(
                    std::realloc(_union.indirect_contents.indirect, size_t{c} * sizeof(T)));
                assert(_union.indirect_contents.indirect);
                _union.indirect_contents.capacity = c;
            }
        } else if (IsOnHeap()) {
            T* heap = m_union.indirect_contents.indirect;
            const size_type n = size();
            if (n) std::memcpy(m_union.direct, heap, n * sizeof(T));
            std::free(heap);
            m_size = n;
        }
    }

    // New size n. Shrinking keeps the storage; growing past the capacity
    // changes it to exactly n; added elements are zero.
    void Resize(size_type n) {
        const size_type old = size();
        if (n == old) return;
        if (n > old) {
            if (capacity() < n) SetCapacity(n);
            std::memset(static_cast<void*>(data() + old), 0, (n - old) * sizeof(T));
        }
        SetSize(n);
    }
    void resize(size_type n) { Resize(n); }

    // Makes room for n elements without changing the size (exact).
    void reserve(size_type n) {
        if (capacity() < n) SetCapacity(n);
    }

    void clear() { Resize(0); }

    void push_back(const T& value) {
        const T copy = value;  // value may live in our own storage
        GrowFor(1);
        data()[size()] = copy;
        SetSize(size() + 1);
    }
    void emplace_back(const T& value) { push_back(value); }

    void pop_back() {
        assert(!empty());
        SetSize(size() - 1);
    }

    // Inserts one element before pos; returns an iterator to it.
    iterator InsertAt(const_iterator pos, const T& value) {
        const size_type offset = static_cast<size_type>(pos - data());
        const T copy = value;
        GrowFor(1);
        T* p = data() + offset;
        std::memmove(p + 1, p, (size() - offset) * sizeof(T));
        *p = copy;
        SetSize(size() + 1);
        return p;
    }
    iterator insert(const_iterator pos, const T& value) { return InsertAt(pos, value); }

    iterator insert(const_iterator pos, size_type count, const T& value) {
        const size_type offset = static_cast<size_type>(pos - data());
        const T copy = value;
        GrowFor(count);
        T* p = data() + offset;
        // GCC 12 does not tie data() to the size field across GrowFor: for
        // a vector that is on the heap it also weighs the inline elements,
        // and a long move there would overrun them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
        std::memmove(p + count, p, (size() - offset) * sizeof(T));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
        std::fill(p, p + count, copy);
        SetSize(size() + count);
        return p;
    }

    // Inserts [first, last) before pos. The range may lie inside this vector.
    template <typename InputIt>
    requires(!std::is_integral_v<InputIt>) iterator
        insert(const_iterator pos, InputIt first, InputIt last) {
        const size_type offset = static_cast<size_type>(pos - data());
        if constexpr (std::contiguous_iterator<InputIt>) {
            const T* src = std::to_address(first);
            const size_type count = static_cast<size_type>(last - first);
            if (src >= data() && src < data() + size()) {
                std::vector<T> tmp(src, src + count);
                return InsertCopy(offset, tmp.data(), count);
            }
            return InsertCopy(offset, src, count);
        } else {
            std::vector<T> tmp(first, last);
            return InsertCopy(offset, tmp.data(), static_cast<size_type>(tmp.size()));
        }
    }

    // Removes [first, last); the storage is unchanged.
    iterator erase(const_iterator first, const_iterator last) {
        T* p = data() + (first - data());
        const size_type count = static_cast<size_type>(last - first);
        std::memmove(p, p + count, (end() - (p + count)) * sizeof(T));
        SetSize(size() - count);
        return p;
    }
    iterator erase(const_iterator pos) { return erase(pos, pos + 1); }

    // Replaces the contents with [first, last), keeping the storage when it is
    // large enough (the rule of copy assignment).
    template <typename InputIt>
    requires(!std::is_integral_v<InputIt>) void assign(InputIt first, InputIt last) {
        prevector tmp(first, last);
        *this = tmp;
    }

    void swap(prevector& other) noexcept { std::swap(*this, other); }

    friend bool operator==(const prevector& a, const prevector& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator!=(const prevector& a, const prevector& b) { return !(a == b); }
    // Shorter first; equal sizes by the first differing element.
    friend bool operator<(const prevector& a, const prevector& b) {
        if (a.size() != b.size()) return a.size() < b.size();
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    // Byte-packed so that the N-element form sets the union's size (a
    // 28-byte script object is 32 bytes in all).
#pragma pack(push, 1)
    union Storage {
        T direct[N];
        struct {
            T* indirect;
            size_type capacity;
        } indirect_contents;
    };
#pragma pack(pop)

    Storage m_union{};
    size_type m_size{0};

    void SetSize(size_type n) { m_size = IsOnHeap() ? n + (N + 1) : n; }

    void GrowFor(size_type count) {
        const size_type new_size = size() + count;
        if (capacity() < new_size) SetCapacity(new_size + new_size / 2);
    }

    iterator InsertCopy(size_type offset, const T* src, size_type count) {
        GrowFor(count);
        T* p = data() + offset;
        std::memmove(p + count, p, (size() - offset) * sizeof(T));
        if (count) std::memcpy(p, src, count * sizeof(T));
        SetSize(size() + count);
        return p;
    }

    template <typename InputIt>
    void AppendRangeExact(InputIt first, InputIt last) {
        if constexpr (std::forward_iterator<InputIt>) {
            const auto count = static_cast<size_type>(std::distance(first, last));
            // GCC 12 does not tie data() to the size field across
            // SetCapacity: it also weighs the inline elements as the target
            // of the copy of a range longer than N, which SetCapacity puts on
            // the heap.
            if (count > N) SetCapacity(count);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
            std::copy(first, last, data());
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
            SetSize(count);
        } else {
            std::vector<T> tmp(first, last);
            AppendRangeExact(tmp.begin(), tmp.end());
        }
    }
};

#endif  // TARNVALE_PREVECTOR_H

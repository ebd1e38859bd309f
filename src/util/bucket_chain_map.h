// A hash map with unique keys for a table that grows large while a thread
// waits on it: the coins caches.
//
// The standard unordered map links all its nodes in one list, and each
// bucket points at the node before its first. Growing the table walks that
// list node after node; in a table too large for the processor's caches
// each step waits for the last node's load, and a table of 170,000 entries
// took 25 ms to grow, while the threads waiting for the block it was
// writing stood idle. Here each bucket heads its own chain: growing walks
// the bucket array in order, with the loads of the nodes some buckets
// ahead started before they are needed, and a look-up reaches its bucket's
// first node without the load of another node first.
//
// It follows the standard unordered map, for the members it has: the same
// bucket counts after the same steps (the standard library's own growth
// policy, so the memory a table reports from its bucket count is what it
// was), nodes of the same size taken one at a time from the allocator
// (bucket arrays always from the heap), node handles that move a node
// between two maps with equal allocators, and iterators that stay valid
// until their node is erased or the table grows (references until the node
// is erased). The order of iteration is the buckets' order.
//
// Thread safety: none; const members may run together.
// Errors: allocation failures throw std::bad_alloc and leave the map as it
// was; at() throws std::out_of_range for a missing key.
#ifndef TARNVALE_UTIL_BUCKET_CHAIN_MAP_H
#define TARNVALE_UTIL_BUCKET_CHAIN_MAP_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <tuple>
// The standard library's growth policy (std::__detail::_Prime_rehash_policy).
#include <unordered_map>
#include <utility>

template <typename Key, typename T, typename Hash, typename KeyEqual, typename Allocator>
class BucketChainMap {
    // As large as the standard map's node. The link and the hash come
    // first, in one cache line with the start of the key: a rehash reads
    // only them, and a look-up compares the hash before the key.
    struct Node {
        Node* next;
        size_t hash;
        std::pair<const Key, T> value;
    };
    using NodeAllocator = typename std::allocator_traits<Allocator>::template rebind_alloc<Node>;

public:
    using key_type = Key;
    using mapped_type = T;
    using value_type = std::pair<const Key, T>;
    using size_type = size_t;
    using difference_type = ptrdiff_t;
    using hasher = Hash;
    using key_equal = KeyEqual;
    using allocator_type = Allocator;

    template <bool CONST>
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = BucketChainMap::value_type;
        using difference_type = ptrdiff_t;
        using pointer = std::conditional_t<CONST, const value_type*, value_type*>;
        using reference = std::conditional_t<CONST, const value_type&, value_type&>;

        Iterator() = default;
        // An iterator converts to a const one.
        template <bool OTHER, typename = std::enable_if_t<CONST && !OTHER>>
        Iterator(const Iterator<OTHER>& other)
            : m_node(other.m_node), m_buckets(other.m_buckets), m_bucket(other.m_bucket),
              m_count(other.m_count) {}

        reference operator*() const { return m_node->value; }
        pointer operator->() const { return &m_node->value; }
        Iterator& operator++() {
            m_node = m_node->next;
            while (m_node == nullptr && ++m_bucket < m_count) m_node = m_buckets[m_bucket];
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        template <bool OTHER>
        bool operator==(const Iterator<OTHER>& other) const {
            return m_node == other.m_node;
        }

    private:
        friend class BucketChainMap;
        template <bool>
        friend class Iterator;
        Iterator(Node* node, Node* const* buckets, size_t bucket, size_t count)
            : m_node(node), m_buckets(buckets), m_bucket(bucket), m_count(count) {}

        Node* m_node{nullptr};
        Node* const* m_buckets{nullptr};
        size_t m_bucket{0};
        size_t m_count{0};
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    // The entries of one bucket.
    template <bool CONST>
    class LocalIterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = BucketChainMap::value_type;
        using difference_type = ptrdiff_t;
        using pointer = std::conditional_t<CONST, const value_type*, value_type*>;
        using reference = std::conditional_t<CONST, const value_type&, value_type&>;

        LocalIterator() = default;
        reference operator*() const { return m_node->value; }
        pointer operator->() const { return &m_node->value; }
        LocalIterator& operator++() {
            m_node = m_node->next;
            return *this;
        }
        bool operator==(const LocalIterator& other) const { return m_node == other.m_node; }

    private:
        friend class BucketChainMap;
        explicit LocalIterator(Node* node) : m_node(node) {}
        Node* m_node{nullptr};
    };
    using local_iterator = LocalIterator<false>;
    using const_local_iterator = LocalIterator<true>;

    // Owns a node taken out of a map, until it is inserted into one.
    class node_type {
    public:
        node_type() = default;
        node_type(node_type&& other) noexcept
            : m_node(std::exchange(other.m_node, nullptr)), m_alloc(other.m_alloc) {}
        node_type& operator=(node_type&& other) noexcept {
            if (this != &other) {
                Reset();
                m_node = std::exchange(other.m_node, nullptr);
                m_alloc = other.m_alloc;
            }
            return *this;
        }
        ~node_type() { Reset(); }

        bool empty() const noexcept { return m_node == nullptr; }
        explicit operator bool() const noexcept { return m_node != nullptr; }
        const Key& key() const { return m_node->value.first; }
        T& mapped() const { return m_node->value.second; }

    private:
        friend class BucketChainMap;
        node_type(Node* node, const NodeAllocator& alloc) : m_node(node), m_alloc(alloc) {}
        void Reset() noexcept {
            if (m_node != nullptr) DestroyNode(m_alloc, m_node);
            m_node = nullptr;
        }
        Node* m_node{nullptr};
        NodeAllocator m_alloc;
    };
    struct insert_return_type {
        iterator position;
        bool inserted;
        node_type node;
    };

    BucketChainMap() : BucketChainMap(0) {}
    explicit BucketChainMap(size_t bucket_hint, const Hash& hash = Hash(),
                            const KeyEqual& equal = KeyEqual(),
                            const Allocator& alloc = Allocator())
        : m_hash(hash), m_equal(equal), m_alloc(alloc) {
        const size_t count = m_policy._M_next_bkt(bucket_hint);
        if (count > 1) {
            m_buckets = AllocateBuckets(count);
            m_bucket_count = count;
        }
    }
    BucketChainMap(const BucketChainMap& other)
        : m_hash(other.m_hash),
          m_equal(other.m_equal),
          m_alloc(std::allocator_traits<NodeAllocator>::select_on_container_copy_construction(
              other.m_alloc)),
          m_policy(other.m_policy) {
        if (other.m_bucket_count > 1) {
            m_buckets = AllocateBuckets(other.m_bucket_count);
            m_bucket_count = other.m_bucket_count;
        }
        try {
            for (size_t b = 0; b < other.m_bucket_count; ++b) {
                for (Node* node = other.m_buckets[b]; node != nullptr; node = node->next) {
                    Node* copy = MakeNode(node->value);
                    copy->hash = node->hash;
                    copy->next = m_buckets[b];
                    m_buckets[b] = copy;
                    ++m_size;
                }
            }
        } catch (...) {
            Release();
            throw;
        }
    }
    BucketChainMap(BucketChainMap&& other) noexcept
        : m_hash(other.m_hash), m_equal(other.m_equal), m_alloc(other.m_alloc) {
        swap(other);
    }
    BucketChainMap& operator=(const BucketChainMap& other) {
        if (this != &other) {
            BucketChainMap copy(other);
            swap(copy);
        }
        return *this;
    }
    BucketChainMap& operator=(BucketChainMap&& other) noexcept {
        if (this != &other) {
            clear();
            swap(other);
        }
        return *this;
    }
    ~BucketChainMap() { Release(); }

    iterator begin() noexcept { return First<false>(); }
    const_iterator begin() const noexcept { return First<true>(); }
    const_iterator cbegin() const noexcept { return First<true>(); }
    iterator end() noexcept { return {}; }
    const_iterator end() const noexcept { return {}; }
    const_iterator cend() const noexcept { return {}; }

    bool empty() const noexcept { return m_size == 0; }
    size_t size() const noexcept { return m_size; }

    size_t bucket_count() const noexcept { return m_bucket_count; }
    size_t bucket(const Key& key) const { return BucketOf(m_hash(key), m_bucket_count); }
    local_iterator begin(size_t b) noexcept { return local_iterator(m_buckets[b]); }
    const_local_iterator begin(size_t b) const noexcept { return const_local_iterator(m_buckets[b]); }
    const_local_iterator cbegin(size_t b) const noexcept { return const_local_iterator(m_buckets[b]); }
    local_iterator end(size_t) noexcept { return local_iterator(); }
    const_local_iterator end(size_t) const noexcept { return const_local_iterator(); }
    const_local_iterator cend(size_t) const noexcept { return const_local_iterator(); }
    // Starts loading the entry (with the hash that a look-up compares
    // first); nothing for an end iterator.
    static void prefetch(const_local_iterator it) noexcept {
        if (it.m_node == nullptr) return;
        const char* node = reinterpret_cast<const char*>(it.m_node);
        __builtin_prefetch(node);
        __builtin_prefetch(node + sizeof(Node) - 1);
    }
    float max_load_factor() const noexcept { return m_policy.max_load_factor(); }
    float load_factor() const noexcept {
        return static_cast<float>(m_size) / static_cast<float>(m_bucket_count);
    }

    hasher hash_function() const { return m_hash; }
    key_equal key_eq() const { return m_equal; }
    allocator_type get_allocator() const noexcept { return allocator_type(m_alloc); }

    iterator find(const Key& key) { return Find<false>(key); }
    const_iterator find(const Key& key) const { return Find<true>(key); }
    size_t count(const Key& key) const { return find(key) == end() ? 0 : 1; }
    bool contains(const Key& key) const { return find(key) != end(); }
    T& at(const Key& key) {
        const iterator it = find(key);
        if (it == end()) throw std::out_of_range("BucketChainMap::at");
        return it->second;
    }
    const T& at(const Key& key) const {
        const const_iterator it = find(key);
        if (it == end()) throw std::out_of_range("BucketChainMap::at");
        return it->second;
    }
    T& operator[](const Key& key) { return try_emplace(key).first->second; }

    template <typename... Args>
    std::pair<iterator, bool> try_emplace(const Key& key, Args&&... args) {
        const size_t hash = m_hash(key);
        if (const iterator it = FindHashed(key, hash); it != end()) return {it, false};
        Node* node = MakeNode(std::piecewise_construct, std::forward_as_tuple(key),
                              std::forward_as_tuple(std::forward<Args>(args)...));
        return {InsertNew(node, hash), true};
    }
    template <typename... Args>
    std::pair<iterator, bool> emplace(Args&&... args) {
        Node* node = MakeNode(std::forward<Args>(args)...);
        size_t hash;
        try {
            hash = m_hash(node->value.first);
        } catch (...) {
            DestroyNode(m_alloc, node);
            throw;
        }
        if (const iterator it = FindHashed(node->value.first, hash); it != end()) {
            DestroyNode(m_alloc, node);
            return {it, false};
        }
        return {InsertNew(node, hash), true};
    }
    std::pair<iterator, bool> insert(const value_type& value) { return emplace(value); }
    // An empty handle inserts nothing; a key already here leaves the node
    // in the returned handle.
    insert_return_type insert(node_type&& handle) {
        if (handle.empty()) return {end(), false, node_type()};
        Node* node = handle.m_node;
        // Hashed again: the map it came from may hash under other keys.
        const size_t hash = m_hash(node->value.first);
        if (const iterator it = FindHashed(node->value.first, hash); it != end()) {
            return {it, false, std::move(handle)};
        }
        handle.m_node = nullptr;
        return {InsertNew(node, hash), true, node_type()};
    }

    // Returns the iterator after the erased entry.
    iterator erase(const_iterator position) {
        iterator next = Mutable(position);
        ++next;
        DestroyNode(m_alloc, Unlink(position));
        return next;
    }
    iterator erase(iterator position) { return erase(const_iterator(position)); }
    // erase without finding the entry after it, which in a sparse table
    // (a large one emptied by a flush) may lie many buckets on.
    void erase_only(const_iterator position) noexcept { DestroyNode(m_alloc, Unlink(position)); }
    size_t erase(const Key& key) {
        const const_iterator it = find(key);
        if (it == end()) return 0;
        erase(it);
        return 1;
    }
    node_type extract(const_iterator position) { return node_type(Unlink(position), m_alloc); }
    node_type extract(iterator position) { return extract(const_iterator(position)); }

    // Every entry goes; the bucket count stays.
    void clear() noexcept {
        for (size_t b = 0; b < m_bucket_count; ++b) {
            Node* node = m_buckets[b];
            while (node != nullptr) {
                Node* const next = node->next;
                DestroyNode(m_alloc, node);
                node = next;
            }
            m_buckets[b] = nullptr;
        }
        m_size = 0;
    }
    // As the standard map: at least `count` buckets and enough for the
    // entries held, from the growth policy's list of counts.
    void rehash(size_t count) {
        const auto saved = m_policy._M_state();
        count = std::max(m_policy._M_bkt_for_elements(m_size + 1), count);
        count = m_policy._M_next_bkt(count);
        if (count == m_bucket_count) {
            m_policy._M_reset(saved);
            return;
        }
        try {
            Rehash(count);
        } catch (...) {
            m_policy._M_reset(saved);
            throw;
        }
    }
    void reserve(size_t entries) { rehash(m_policy._M_bkt_for_elements(entries)); }

    void swap(BucketChainMap& other) noexcept {
        using std::swap;
        swap(m_hash, other.m_hash);
        swap(m_equal, other.m_equal);
        swap(m_alloc, other.m_alloc);
        swap(m_policy, other.m_policy);
        swap(m_buckets, other.m_buckets);
        swap(m_bucket_count, other.m_bucket_count);
        swap(m_size, other.m_size);
        swap(m_single_bucket, other.m_single_bucket);
        if (m_bucket_count == 1) m_buckets = &m_single_bucket;
        if (other.m_bucket_count == 1) other.m_buckets = &other.m_single_bucket;
    }

private:
    // How far ahead of the walk a rehash starts its loads: enough of them
    // in flight to cover a load from memory.
    static constexpr size_t REHASH_AHEAD = 64;

    // Uniform over the buckets for a uniform hash, without a division.
    static size_t BucketOf(size_t hash, size_t count) noexcept {
        return static_cast<size_t>((static_cast<unsigned __int128>(hash) * count) >> 64);
    }

    static void DestroyNode(NodeAllocator& alloc, Node* node) noexcept {
        node->value.~value_type();
        std::allocator_traits<NodeAllocator>::deallocate(alloc, node, 1);
    }

    template <typename... Args>
    Node* MakeNode(Args&&... args) {
        Node* node = std::allocator_traits<NodeAllocator>::allocate(m_alloc, 1);
        try {
            ::new (static_cast<void*>(&node->value)) value_type(std::forward<Args>(args)...);
        } catch (...) {
            std::allocator_traits<NodeAllocator>::deallocate(m_alloc, node, 1);
            throw;
        }
        node->next = nullptr;
        return node;
    }

    static Node** AllocateBuckets(size_t count) {
        Node** buckets = std::allocator<Node*>().allocate(count);
        std::memset(buckets, 0, count * sizeof(Node*));
        return buckets;
    }
    void FreeBuckets() noexcept {
        if (m_buckets != &m_single_bucket) std::allocator<Node*>().deallocate(m_buckets, m_bucket_count);
    }
    void Release() noexcept {
        clear();
        FreeBuckets();
        m_buckets = &m_single_bucket;
        m_bucket_count = 1;
    }

    template <bool CONST>
    Iterator<CONST> First() const noexcept {
        if (m_size == 0) return {};
        for (size_t b = 0; b < m_bucket_count; ++b) {
            if (m_buckets[b] != nullptr) return {m_buckets[b], m_buckets, b, m_bucket_count};
        }
        return {};
    }

    iterator FindHashed(const Key& key, size_t hash) const {
        const size_t b = BucketOf(hash, m_bucket_count);
        for (Node* node = m_buckets[b]; node != nullptr; node = node->next) {
            if (node->hash == hash && m_equal(node->value.first, key)) {
                return {node, m_buckets, b, m_bucket_count};
            }
        }
        return {};
    }
    template <bool CONST>
    Iterator<CONST> Find(const Key& key) const {
        return FindHashed(key, m_hash(key));
    }

    iterator Mutable(const_iterator it) const noexcept {
        return {it.m_node, it.m_buckets, it.m_bucket, it.m_count};
    }

    // Takes `node` (not in the map, key absent) into its bucket, growing
    // the table first when the policy says so.
    iterator InsertNew(Node* node, size_t hash) {
        const auto saved = m_policy._M_state();
        const auto [grow, count] = m_policy._M_need_rehash(m_bucket_count, m_size, 1);
        if (grow) {
            try {
                Rehash(count);
            } catch (...) {
                m_policy._M_reset(saved);
                DestroyNode(m_alloc, node);
                throw;
            }
        }
        node->hash = hash;
        const size_t b = BucketOf(hash, m_bucket_count);
        node->next = m_buckets[b];
        m_buckets[b] = node;
        ++m_size;
        return {node, m_buckets, b, m_bucket_count};
    }

    Node* Unlink(const_iterator position) noexcept {
        Node* const node = position.m_node;
        Node** link = &m_buckets[position.m_bucket];
        while (*link != node) link = &(*link)->next;
        *link = node->next;
        --m_size;
        node->next = nullptr;
        return node;
    }

    void Rehash(size_t count) {
        Node** const fresh = count > 1 ? AllocateBuckets(count) : nullptr;
        Node* single = nullptr;
        Node** const target = fresh != nullptr ? fresh : &single;
        const size_t old_count = m_bucket_count;
        for (size_t b = 0; b < old_count; ++b) {
            // Each stage follows a link whose node the stage before loaded:
            // a bucket's first node REHASH_AHEAD buckets ahead, its second
            // half as far, its third a quarter (at the growth's load of one
            // entry a bucket, fewer than one node in fifty lies further).
            if (b + REHASH_AHEAD < old_count) {
                if (const Node* ahead = m_buckets[b + REHASH_AHEAD]) __builtin_prefetch(ahead);
            }
            if (b + REHASH_AHEAD / 2 < old_count) {
                const Node* ahead = m_buckets[b + REHASH_AHEAD / 2];
                if (ahead != nullptr && ahead->next != nullptr) __builtin_prefetch(ahead->next);
            }
            if (b + REHASH_AHEAD / 4 < old_count) {
                const Node* ahead = m_buckets[b + REHASH_AHEAD / 4];
                if (ahead != nullptr && ahead->next != nullptr && ahead->next->next != nullptr) {
                    __builtin_prefetch(ahead->next->next);
                }
            }
            Node* node = m_buckets[b];
            while (node != nullptr) {
                Node* const next = node->next;
                const size_t to = BucketOf(node->hash, count);
                node->next = target[to];
                target[to] = node;
                node = next;
            }
        }
        FreeBuckets();
        m_bucket_count = count;
        m_single_bucket = single;
        m_buckets = fresh != nullptr ? fresh : &m_single_bucket;
    }

    Hash m_hash;
    KeyEqual m_equal;
    NodeAllocator m_alloc;
    std::__detail::_Prime_rehash_policy m_policy;
    Node* m_single_bucket{nullptr};
    Node** m_buckets{&m_single_bucket};
    size_t m_bucket_count{1};
    size_t m_size{0};
};

#endif  // TARNVALE_UTIL_BUCKET_CHAIN_MAP_H

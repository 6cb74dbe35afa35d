// CCountedRef: a counted reference. All references to one object share a separately allocated block
// that counts them; the last one to go destroys the object as the type it was created with (the block
// carries the way to destroy it), also when that last reference is one to a base class.
//
// The count is atomic: references to one object are taken and dropped on the user-interface thread and
// on the wait dialogs' worker threads. One reference object itself is not to be used by two threads at
// once; copy it instead.
#pragma once

#include <atomic>
#include <utility>

namespace countedref_detail {

struct Block {
    std::atomic<long> count{1};
    void (*destroy)(void*) = nullptr;
    void* object = nullptr;  // the object as created, for destroy
};

}  // namespace countedref_detail

template <class T>
class CCountedRef {
public:
    CCountedRef() = default;
    template <class D>
    explicit CCountedRef(D* p) { Reset(p); }
    CCountedRef(const CCountedRef& other) noexcept : m_block(other.m_block), m_p(other.m_p) { AddRef(); }
    CCountedRef(CCountedRef&& other) noexcept
        : m_block(std::exchange(other.m_block, nullptr)), m_p(std::exchange(other.m_p, nullptr)) {}
    // A reference to a base class shares the derived reference's block, so both count together.
    template <class D>
    CCountedRef(const CCountedRef<D>& other) noexcept : m_block(other.m_block), m_p(other.m_p) { AddRef(); }
    ~CCountedRef() { Release(); }

    // Takes the new reference before it drops the old one, so "r = r->member" never frees its source.
    CCountedRef& operator=(const CCountedRef& other) noexcept {
        if (other.m_p != m_p) {
            CCountedRef taken(other);
            Swap(taken);
        }
        return *this;
    }
    CCountedRef& operator=(CCountedRef&& other) noexcept {
        if (&other != this) {
            CCountedRef taken(std::move(other));
            Swap(taken);
        }
        return *this;
    }

    // Holds p with a new count of 1; nothing happens when p is the object already held.
    template <class D>
    void Reset(D* p) {
        if (p != nullptr && static_cast<T*>(p) == m_p) return;
        Release();
        if (p == nullptr) return;
        auto* block = new countedref_detail::Block;
        block->destroy = [](void* o) { delete static_cast<D*>(o); };
        block->object = p;
        m_block = block;
        m_p = p;
    }
    void Reset(std::nullptr_t) { Release(); }

    // Drops this reference; the last one destroys the object and the block.
    void Release() noexcept {
        countedref_detail::Block* block = std::exchange(m_block, nullptr);
        m_p = nullptr;
        if (block != nullptr && block->count.fetch_sub(1, std::memory_order_acq_rel) <= 1) {
            block->destroy(block->object);
            delete block;
        }
    }

    T* Get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    T& operator*() const noexcept { return *m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    // The number of references to the object (0 when empty); for tests and diagnostics.
    long UseCount() const noexcept { return m_block ? m_block->count.load(std::memory_order_relaxed) : 0; }

    void Swap(CCountedRef& other) noexcept {
        std::swap(m_block, other.m_block);
        std::swap(m_p, other.m_p);
    }

    template <class U>
    bool operator==(const CCountedRef<U>& other) const noexcept { return m_p == other.Get(); }

private:
    template <class U>
    friend class CCountedRef;

    void AddRef() noexcept {
        if (m_block != nullptr) m_block->count.fetch_add(1, std::memory_order_relaxed);
    }

    countedref_detail::Block* m_block = nullptr;
    T* m_p = nullptr;
};

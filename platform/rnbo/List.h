#pragma once

// The growable number list of the patch: length, items, capacity and a spare slot.
// Storage comes from the platform allocator and grows in steps of eight items; it never shrinks.
// An access out of range reports "list index out of range" once per process, reads 0 and
// writes into the spare slot, leaving the list unchanged.

#include "platform/rnbo/Platform.h"
#include "platform/rnbo/Types.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace RNBO {

template <typename T>
class listbase {
public:
    listbase() = default;

    listbase(std::initializer_list<T> values) { assign(values.begin(), static_cast<Index>(values.size())); }

    listbase(const listbase& other) { assign(other); }

    listbase(listbase&& other) noexcept
        : len(std::exchange(other.len, 0)), items(std::exchange(other.items, nullptr)), cap(std::exchange(other.cap, 0))
    {
    }

    listbase& operator=(const listbase& other)
    {
        if (this != &other)
            assign(other);
        return *this;
    }

    listbase& operator=(listbase&& other) noexcept
    {
        if (this != &other) {
            release();
            len = std::exchange(other.len, 0);
            items = std::exchange(other.items, nullptr);
            cap = std::exchange(other.cap, 0);
        }
        return *this;
    }

    ~listbase() { release(); }

    Index length() const noexcept { return len; }
    Index capacity() const noexcept { return cap; }
    bool empty() const noexcept { return len == 0; }
    T* data() noexcept { return items; }
    const T* data() const noexcept { return items; }
    T* begin() noexcept { return items; }
    T* end() noexcept { return items + len; }
    const T* begin() const noexcept { return items; }
    const T* end() const noexcept { return items + len; }

    T& operator[](Index i)
    {
        if (i < len)
            return items[i];
        Platform::get().reportIndexError();
        spare = T{};
        return spare;
    }

    T operator[](Index i) const
    {
        if (i < len)
            return items[i];
        Platform::get().reportIndexError();
        spare = T{};
        return spare;
    }

    // Appends an item; when the platform has no memory for more, the item is dropped.
    void push(T value)
    {
        if (len + 1 > cap && !grow(len + 1))
            return;
        items[len++] = value;
    }

    // Makes room for n items without changing the length, so that later pushes and
    // assignments up to n items allocate nothing (for lists used on the audio thread).
    void reserve(Index n)
    {
        if (n > cap)
            grow(n);  // without memory the capacity stays as it is
    }

    void assign(const listbase& other) { assign(other.items, other.len); }

    void assign(const T* values, Index count)
    {
        if (count > cap) {
            listbase grown;
            if (!grown.grow(count))
                return;
            grown.assign(values, count);
            *this = std::move(grown);
            return;
        }
        if (count > 0)
            std::copy_n(values, count, items);
        len = count;
    }

    void concat(const listbase& other)
    {
        const Index total = len + other.len;
        if (total > cap && !grow(total))
            return;
        if (other.len > 0)
            Platform::get().memcpy(items + len, other.items, static_cast<std::size_t>(other.len) * sizeof(T));
        len = total;
    }

    // Removes the first k items (all of them when k >= length).
    void spliceFront(Index k)
    {
        k = std::min(k, len);
        std::move(items + k, items + len, items);
        len -= k;
    }

    void clear() noexcept { len = 0; }

    // Gives the storage back to the platform; the list is empty afterwards.
    void release() noexcept
    {
        if (items != nullptr)
            Platform::get().free(items);
        items = nullptr;
        len = 0;
        cap = 0;
    }

private:
    // Capacity becomes (needed rounded down to a multiple of 8) + 8. Without memory the list stays
    // as it was and false is returned.
    bool grow(Index needed)
    {
        const Index newCap = (needed & ~Index{7}) + 8;
        auto& platform = Platform::get();
        auto* newItems = static_cast<T*>(platform.malloc(static_cast<std::size_t>(newCap) * sizeof(T)));
        if (newItems == nullptr)
            return false;
        if (len > 0)
            platform.memcpy(newItems, items, static_cast<std::size_t>(len) * sizeof(T));
        if (items != nullptr)
            platform.free(items);
        items = newItems;
        cap = newCap;
        return true;
    }

    Index len = 0;
    T* items = nullptr;
    Index cap = 0;
    mutable T spare{};
};

using list = listbase<number>;
using indexlist = listbase<Index>;

}  // namespace RNBO

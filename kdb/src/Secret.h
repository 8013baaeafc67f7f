#pragma once

// Containers for secrets (the master password in the encodings the library
// tries) that leave no copy behind in the heap.

#include "Crypto.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace kdb {

// Wipes every block before it goes back to the heap, so a container using it
// leaves nothing behind when it grows, is moved from, or is destroyed.
template <typename T> struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;
    template <typename U> WipingAllocator(const WipingAllocator<U>& /*other*/) noexcept {}

    [[nodiscard]] T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <typename U> friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
        return true;
    }
};

// The bytes of a secret. A vector rather than a string on purpose: a string
// keeps a short text inside itself, where no allocator sees it, and copies it
// on every move.
using SecretBytes = std::vector<char, WipingAllocator<char>>;
// A secret as Unicode code points, on its way to another encoding.
using SecretCodePoints = std::vector<char32_t, WipingAllocator<char32_t>>;

} // namespace kdb

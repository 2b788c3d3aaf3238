// The reference GEMM's working buffers, kept by each calling thread from
// product to product.
//
// What it promises:
// - A product's buffers are storage of the calling thread's that earlier
//   products already touched, so a run of products of similar sizes takes
//   no new page after the first: each first touch of a page costs a fault,
//   in a virtual machine a page walk. The storage is not initialised: the
//   conversions write every element a product reads.
// - What a thread keeps never exceeds what its largest recent product
//   needed. Once kWindow products in a row each needed at most half of a
//   buffer, that buffer shrinks to what the largest of them needed (or goes,
//   where none needed it). release_thread_buffers() gives everything back at
//   once, and a thread's buffers go when the thread ends.
// - The child of a fork keeps only the forking thread's buffers: those of
//   the threads it lacks are given back in it.
// - A thread runs one product at a time. Within it, a nested scope (the
//   small-matrix product inside the driver) shares the product's count and
//   takes buffers of its own kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace zelkovate_cblas
{
enum class Buffer
{
    A,
    B,
    C,
    alpha,
    scaleA,
    scaleB,
    packedA, // the small-matrix product's op(A)
    count
};

// Products in a row after which a buffer that each of them needed at most
// half of shrinks.
constexpr int kWindow = 8;

// One product's use of the calling thread's buffers. The outermost scope on
// a thread counts as one product, when it ends.
class ProductBuffers
{
public:
    ProductBuffers();
    ~ProductBuffers();
    ProductBuffers(const ProductBuffers&)            = delete;
    ProductBuffers& operator=(const ProductBuffers&) = delete;

    // `bytes` bytes (none: null), aligned for any element type, valid until
    // the outermost scope ends or the next get of the same buffer. Throws
    // std::bad_alloc where memory runs out.
    void* get(Buffer which, size_t bytes);

    // `count` elements of T, as get gives them; a count whose bytes no
    // buffer can hold (a negative extent's, say) throws std::length_error.
    template <typename T>
    T* elements(Buffer which, size_t count)
    {
        if(count > size_t(PTRDIFF_MAX) / sizeof(T))
            throw std::length_error("Invalid buffer of " + std::to_string(count) + " elements: too large");
        return static_cast<T*>(get(which, count * sizeof(T)));
    }
};

// Bytes that every thread's buffers hold, and those of the calling thread.
size_t kept_bytes();
size_t thread_kept_bytes();

// Gives back every buffer of the calling thread; not within a product.
void release_thread_buffers();
} // namespace zelkovate_cblas

// Identity of a tensor descriptor: data type, then sizes, then strides.
// Name and totals take no part.
#pragma once

#include <Sorrel/Comparison.hpp>
#include <Sorrel/TensorDescriptor.hpp>

#include <functional>

namespace SorrelLite
{
template <>
struct Comparison<TensorDescriptor, TensorDescriptor>
{
    static int compare(const TensorDescriptor& lhs, const TensorDescriptor& rhs)
    {
        return LexicographicCompare(lhs.dataType(), rhs.dataType(),
                                    lhs.sizes(), rhs.sizes(),
                                    lhs.strides(), rhs.strides());
    }
};
} // namespace SorrelLite

template <>
struct std::hash<SorrelLite::TensorDescriptor>
{
    size_t operator()(const SorrelLite::TensorDescriptor& t) const
    {
        return SorrelLite::combine_hashes(SorrelLite::hash_value(t.dataType()),
                                          SorrelLite::hash_combine_iter(t.sizes()),
                                          SorrelLite::hash_combine_iter(t.strides()));
    }
};

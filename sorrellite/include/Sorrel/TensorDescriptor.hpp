// A tensor's element type, extents and strides, with the completion of
// strides the caller left open.
#pragma once

#include <Sorrel/DataTypes.hpp>
#include <SorrelHost/Debug.hpp>

#include <cstddef>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace SorrelLite
{
class TensorDescriptor;

// The kernel library's printer; its text ends with a blank so that a trace
// line can go on after it.
std::ostream& operator<<(std::ostream& stream, const TensorDescriptor& t);

class TensorDescriptor
{
public:
    // A stride entry that calculate() fills in; no real stride equals it.
    static const size_t UseDefaultStride;

    TensorDescriptor() = default;

    TensorDescriptor(std::string         name,
                     quillon::DataType   type,
                     std::vector<size_t> sizes,
                     std::vector<size_t> strides = {})
        : m_name(std::move(name))
        , m_sizes(std::move(sizes))
        , m_strides(std::move(strides))
        , m_dataType(type)
    {
        calculate();
    }

    const std::string& name() const
    {
        return m_name;
    }
    const std::vector<size_t>& sizes() const
    {
        return m_sizes;
    }
    const std::vector<size_t>& strides() const
    {
        return m_strides;
    }
    size_t totalLogicalElements() const
    {
        return m_totalLogicalElements;
    }
    size_t totalAllocatedElements() const
    {
        return m_totalAllocatedElements;
    }
    quillon::DataType dataType() const
    {
        return m_dataType;
    }

    void setDataType(quillon::DataType type)
    {
        m_dataType = type;
    }

    void resize(const std::vector<size_t>& sizes, const std::vector<size_t>& strides)
    {
        // Copy both before storing either, so that passing this descriptor's
        // own lists back in is safe.
        std::vector<size_t> newSizes(sizes);
        std::vector<size_t> newStrides(strides);
        m_sizes   = std::move(newSizes);
        m_strides = std::move(newStrides);
        calculate();
    }

    // Gives the stride list the length of the size list, fills open strides
    // from their predecessors and recomputes both totals.
    void calculate()
    {
        if(m_sizes.empty())
        {
            m_strides.clear();
            m_totalLogicalElements   = 0;
            m_totalAllocatedElements = 0;
            return;
        }

        m_strides.resize(m_sizes.size(), UseDefaultStride);
        if(m_strides[0] == UseDefaultStride)
            m_strides[0] = 1;

        m_totalLogicalElements = m_sizes[0];
        for(size_t i = 1; i < m_sizes.size(); i++)
        {
            m_totalLogicalElements *= m_sizes[i];
            if(m_strides[i] == UseDefaultStride)
                m_strides[i] = m_strides[i - 1] * m_sizes[i - 1];
        }

        // A zero extent spans no element; without this the span formula
        // would wrap around on (size - 1).
        m_totalAllocatedElements = 0;
        if(m_totalLogicalElements != 0)
        {
            m_totalAllocatedElements = 1;
            for(size_t i = 0; i < m_sizes.size(); i++)
                m_totalAllocatedElements += m_strides[i] * (m_sizes[i] - 1);
        }

        if(Debug::Instance().printTensorInfo())
            std::cout << "TensorDescriptor:calculate  " << *this
                      << "totalLogicalElements=" << m_totalLogicalElements
                      << " totalAllocatedElem=" << m_totalAllocatedElements << "\n";
    }

private:
    std::string         m_name;
    std::vector<size_t> m_sizes;
    std::vector<size_t> m_strides;
    size_t              m_totalLogicalElements   = 0;
    size_t              m_totalAllocatedElements = 0;
    quillon::DataType   m_dataType               = quillon::DataType::Float;
};
} // namespace SorrelLite

// Stand-in for the kernel library's descriptor pieces: the open-stride
// marker and the printer.
#include <Sorrel/TensorDescriptor.hpp>

#include <limits>
#include <ostream>

namespace SorrelLite
{
// Defines the open-stride marker and prints a descriptor as one piece of text. The marker is the
// largest size_t, a value no usable stride reaches. The printer gets the type's name from typeName
// and writes sizes and strides through printList.
const size_t TensorDescriptor::UseDefaultStride = std::numeric_limits<size_t>::max();

namespace
{
    const char* typeName(quillon::DataType type)
    {
        switch(type)
        {
// One case per entry of the type list, so a type added there is named without a change here.
#define QUILLON_NAME_CASE(name, value) \
    case quillon::DataType::name: return #name;
            QUILLON_DATA_TYPES(QUILLON_NAME_CASE)
#undef QUILLON_NAME_CASE
        case quillon::DataType::Count: break;
        }
        // Reached for Count and for values outside the enumeration.
        return "None";
    }

    void printList(std::ostream& stream, const std::vector<size_t>& values)
    {
        stream << '(';
        // The separator goes before every value but the first; an empty list prints as "()".
        for(size_t i = 0; i < values.size(); i++)
            stream << (i ? ", " : "") << values[i];
        stream << ')';
    }
} // namespace

// Example: "a: Float sizes (3, 4) strides (1, 3) ".
std::ostream& operator<<(std::ostream& stream, const TensorDescriptor& t)
{
    stream << t.name() << ": " << typeName(t.dataType()) << " sizes ";
    printList(stream, t.sizes());
    stream << " strides ";
    printList(stream, t.strides());
    // Ends with a space and no line break, so the caller decides what follows.
    return stream << ' ';
}
} // namespace SorrelLite

// Root of the kernel library's solution predicates: a named property of an
// object, evaluated by the call operator.
#pragma once

#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>

namespace SorrelLite
{
template <typename Object, typename Value>
class Property
{
public:
    virtual std::string type() const = 0;
    virtual ~Property()              = default;

    virtual Value       operator()(const Object& object) const = 0;
    virtual std::string toString() const                       = 0;

    // Evaluates and writes what was compared.
    virtual Value debugEval(const Object& object, std::ostream& stream) const
    {
        const Value result = (*this)(object);
        stream << toString() << ": " << result;
        return result;
    }
};

namespace detail
{
    template <typename T>
    inline auto printable(const T& value)
    {
        if constexpr(std::is_enum_v<T>)
            return static_cast<std::underlying_type_t<T>>(value);
        else
            return value;
    }
} // namespace detail

// Supplies type() and toString() from Class::Type() and Class::value.
template <typename Class, typename Object, typename Value>
class Property_CRTP : public Property<Object, Value>
{
public:
    std::string type() const override
    {
        return Class::Type();
    }

    std::string toString() const override
    {
        std::ostringstream text;
        text << Class::Type() << "(" << detail::printable(static_cast<const Class&>(*this).value) << ")";
        return text.str();
    }

protected:
    // debugEval for a property that compares its value with `seen`, the
    // object's counterpart.
    template <typename Seen>
    Value debugEvalAgainst(const Object& object, std::ostream& stream, const Seen& seen) const
    {
        const Value result = (*this)(object);
        stream << toString() << " against " << detail::printable(seen) << ": " << result;
        return result;
    }
};
} // namespace SorrelLite

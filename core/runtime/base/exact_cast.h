#pragma once
// The object as the final class T when it is one, else null: what
// dynamic_cast gives there, by one type comparison instead of a walk of the
// class's bases (a proxy or any other class gives null).
#include <type_traits>
#include <typeinfo>

namespace vesk {

template <class T, class From>
T* exact_cast(From* p) noexcept {
    static_assert(std::is_final_v<T> && std::is_base_of_v<From, T>);
    return p && typeid(*p) == typeid(T) ? static_cast<T*>(p) : nullptr;
}

} // namespace vesk

#pragma once
// Algorithm classes whose objects are not built yet. Their records are
// registered all the same, so listings and lookups see every algorithm; the
// factories answer 507 "Not implemented" with the algorithm's name until the
// class lands. When a class arrives, drop its two lines here and include its
// header in module.cpp.
namespace vesk {


template <class T>
inline constexpr bool kAlgClassBuilt = true;

} // namespace vesk

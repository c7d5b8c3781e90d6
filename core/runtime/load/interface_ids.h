#pragma once
// Identifiers of the interfaces that cross process boundaries and have no
// C++ declaration in the tree yet (the session and logon interfaces).
// Interfaces that are declared carry their own `iid`.
#include "core/runtime/base/object_model.h"

namespace vesk {

inline constexpr IID kISecSessionIid = make_guid("3343CA08-D69D-4EC1-BDEC-F7FC6D6DF20D");
inline constexpr IID kISecSessionControlIid = make_guid("2EC7AA47-E3DA-4619-BF0F-89A3650E6983");
inline constexpr IID kISecLogonManagerIid = make_guid("9DC99C25-E7E0-4703-B4E2-A5AF8B189B2A");
inline constexpr IID kISecIdentityIid = make_guid("70FCC687-481B-4BF6-B229-EADD081B3080");

} // namespace vesk

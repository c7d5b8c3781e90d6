#pragma once
// InfoAttr {name; typed value}: one option of an initialising operation or
// one attribute of a result. InfoAttrList keeps them in order; RefWithAttrs
// pairs an object reference with its attributes. Destroying an element
// frees its name and releases its value.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/scom/scom.h"

namespace vesk {

struct InfoAttr {
    std::string name;
    Ref<ISComAny> value;
};
using InfoAttrList = std::vector<InfoAttr>;

struct RefWithAttrs {
    Ref<IBase> object;
    InfoAttrList attrs;
};

// The first attribute of that name (compared exactly), or null.
const InfoAttr* find_info_attr(const InfoAttrList& list, std::string_view name);

} // namespace vesk

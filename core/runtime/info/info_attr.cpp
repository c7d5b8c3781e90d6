/*
 * Linear search by name, returning a pointer into the list's own storage.
 */
#include "core/runtime/info/info_attr.h"

namespace vesk {

const InfoAttr* find_info_attr(const InfoAttrList& list, std::string_view name) {
    for (const auto& a : list)
        if (a.name == name) return &a;
    return nullptr;
}

} // namespace vesk

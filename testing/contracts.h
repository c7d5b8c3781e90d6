#pragma once
// Interface contracts against the sCom descriptors libvesk registers when it
// loads (test code only): the virtual slot of each C++ method is its
// descriptor place plus 3, the wire names agree and so do the parameter
// counts.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/scom/scom.h"

namespace vesk::testing {

struct Slot {
    const char* wire;
    std::size_t slot;
    std::size_t params;
};

template <class C, class R, class... A>
constexpr std::size_t arity(R (C::*)(A...)) {
    return sizeof...(A);
}

// The virtual slot of a pointer to a virtual member function (Itanium C++
// ABI: the vtable offset in bytes, plus one).
template <class F>
std::size_t slot_of(F f) {
    static_assert(sizeof(F) == 2 * sizeof(std::uintptr_t));
    std::uintptr_t raw[2];
    std::memcpy(raw, &f, sizeof raw);
    EXPECT_EQ(raw[0] & 1, 1u) << "not a virtual function";
    return (raw[0] - 1) / sizeof(void*);
}

#define VESK_SLOT(cls, method, wire) \
    ::vesk::testing::Slot{wire, ::vesk::testing::slot_of(&cls::method), ::vesk::testing::arity(&cls::method)}

struct Contract {
    const char* name;
    IID iid;
    std::vector<Slot> slots;
};

// Checks each contract against its registered descriptor.
inline void expect_contracts_match(const std::vector<Contract>& contracts) {
    for (const Contract& c : contracts) {
        SCOPED_TRACE(c.name);
        const sComInterfaceDesc* d = nullptr;
        ASSERT_EQ(sComLookupType(&c.iid, &d), 0u);
        ASSERT_EQ(d->method_count, c.slots.size());
        for (std::size_t i = 0; i < c.slots.size(); ++i) {
            const Slot& s = c.slots[i];
            SCOPED_TRACE(s.wire);
            EXPECT_EQ(s.slot, i + 3);
            EXPECT_STREQ(d->methods[i].name, s.wire);
            EXPECT_EQ(d->methods[i].param_count, s.params);
        }
    }
}

} // namespace vesk::testing

// The mechanism registry: the five built-in identifiers known from load, the
// exported identifiers that have no entry, and a factory made here.
#include "core/security/mechanism_registry.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/base/errors.h"

namespace vesk {
namespace {

Buffer bytes(const std::vector<std::uint8_t>& v) {
    Buffer b;
    EXPECT_EQ(b.assign(v.data(), v.size()), 0u);
    return b;
}

struct Known {
    const char* dotted;
    std::vector<std::uint8_t> contents;
    const char* cls;
};

TEST(MechanismRegistryTest, FiveBuiltinIdentifiersAreRegisteredButNotYetAvailable) {
    register_builtin_mechanisms();
    const Known cases[] = {
        {"1.2.754.54.7.1", {0x2A, 0x85, 0x72, 0x36, 0x07, 0x01}, "CMutualAuthMech"},
        {"1.2.754.54.7.4", {0x2A, 0x85, 0x72, 0x36, 0x07, 0x04}, "CClientAuthMech"},
        {"1.2.752.54.7.7", {0x2A, 0x85, 0x70, 0x36, 0x07, 0x07}, "CTLS_Mechanism"},
        {"1.2.754.54.7.2", {0x2A, 0x85, 0x72, 0x36, 0x07, 0x02}, "CPkcs7MsgMechanism"},
        {"1.2.754.54.7.3", {0x2A, 0x85, 0x72, 0x36, 0x07, 0x03}, "CSmimeMsgMechanism"},
    };
    for (const Known& k : cases) {
        ISecMechanism* out = reinterpret_cast<ISecMechanism*>(1);
        EXPECT_EQ(VeskMechanismFromId(bytes(k.contents), &out), E_NOT_IMPLEMENTED) << k.dotted;
        EXPECT_NE(std::string(VeskGetErrorDesc()).find(k.cls), std::string::npos) << VeskGetErrorDesc();
        EXPECT_EQ(out, nullptr);
    }
}

// Exported constants without an entry: the TLS server-only identifier and
// the old client identifier, both under 1.2.752.
TEST(MechanismRegistryTest, IdentifiersWithoutEntryAreNotFoundWithTheDottedText) {
    register_builtin_mechanisms();
    const Known cases[] = {
        {"1.2.752.54.7.6", {0x2A, 0x85, 0x70, 0x36, 0x07, 0x06}, nullptr},
        {"1.2.752.54.7.4", {0x2A, 0x85, 0x70, 0x36, 0x07, 0x04}, nullptr},
        {"1.2.754.54.7", {0x2A, 0x85, 0x72, 0x36, 0x07}, nullptr},
    };
    for (const Known& k : cases) {
        ISecMechanism* untouched = reinterpret_cast<ISecMechanism*>(1);
        EXPECT_EQ(VeskMechanismFromId(bytes(k.contents), &untouched), kMechanismNotFound) << k.dotted;
        EXPECT_NE(std::string(VeskGetErrorDesc()).find(std::string("Mechanism ") + k.dotted + " not found"),
                  std::string::npos)
            << VeskGetErrorDesc();
        EXPECT_EQ(untouched, reinterpret_cast<ISecMechanism*>(1));
    }
}

class CountingFactory final : public MechanismFactory {
public:
    std::uint32_t create(ISecMechanism** out) override {
        ++calls;
        *out = reinterpret_cast<ISecMechanism*>(&calls);
        return 0;
    }
    int calls = 0;
};

TEST(MechanismRegistryTest, RegisteredFactoryMakesTheMechanismAndALaterOneReplacesIt) {
    static const std::uint8_t oid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x7F, 0x02};
    CountingFactory first, second;
    ASSERT_EQ(mechanism_register(ObjectIdentifierConst{sizeof oid, oid}, &first), 0u);
    ISecMechanism* out = nullptr;
    ASSERT_EQ(VeskMechanismFromId(bytes({oid, oid + sizeof oid}), &out), 0u);
    EXPECT_EQ(first.calls, 1);
    ASSERT_EQ(mechanism_register(ObjectIdentifierConst{sizeof oid, oid}, &second), 0u);
    ASSERT_EQ(VeskMechanismFromId(bytes({oid, oid + sizeof oid}), &out), 0u);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(mechanism_register(ObjectIdentifierConst{sizeof oid, oid}, nullptr), E_INVALID_PARAMETER);
    EXPECT_EQ(VeskMechanismFromId(Buffer{}, nullptr), E_INVALID_PARAMETER);
}

} // namespace
} // namespace vesk

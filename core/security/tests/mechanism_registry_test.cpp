// The mechanism registry: the five built-in identifiers known from load and
// the objects they make, the exported identifiers that have no entry, and a
// factory made here.
#include "core/security/mechanism_registry.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/base/errors.h"
#include "core/security/message_mechanism.h"

namespace vesk {
namespace {

// Checks the lookup from an object identifier to a mechanism object. The tests hand
// VeskMechanismFromId a Buffer with the bare contents octets, without tag and length, and look at
// the object, reference counts or error text that come back. The registry is shared by the
// process, so the first two tests register the built-in mechanisms before they look anything up,
// while the last one adds an entry of its own and then replaces it.
Buffer bytes(const std::vector<std::uint8_t>& v) {
    Buffer b;
    EXPECT_EQ(b.assign(v.data(), v.size()), 0u);
    return b;
}

// The lookup gets `contents` and the error text is searched for `dotted`, so both must spell the
// same identifier.
struct Known {
    const char* dotted;
    std::vector<std::uint8_t> contents;
    const char* cls;
};

// What a built-in mechanism says of itself and which sub-interface it has.
struct Builtin {
    const char* dotted;
    // The first octet joins two arcs, 1 * 40 + 2 = 0x2A; larger arcs are split in base 128, so 754
    // = 5 * 128 + 114 gives 0x85 0x72 and 752 gives 0x85 0x70.
    std::vector<std::uint8_t> contents;
    const char* name;
    bool session; // else a message mechanism
};

// Each factory makes a new object with one reference that names itself,
// gives its identifier and answers IBase and its own sub-interface only.
TEST(MechanismRegistryTest, BuiltinIdentifiersMakeTheirMechanisms) {
    register_builtin_mechanisms();
    const Builtin cases[] = {
        {"1.2.754.54.7.1", {0x2A, 0x85, 0x72, 0x36, 0x07, 0x01}, "Mutual-Authentication-Mechanism", true},
        {"1.2.754.54.7.4", {0x2A, 0x85, 0x72, 0x36, 0x07, 0x04}, "Client-Authentication-Mechanism", true},
        {"1.2.752.54.7.7", {0x2A, 0x85, 0x70, 0x36, 0x07, 0x07}, "TLS-Mutual-Authentication-Mechanism", true},
        {"1.2.754.54.7.2", {0x2A, 0x85, 0x72, 0x36, 0x07, 0x02}, "pkcs7", false},
        {"1.2.754.54.7.3", {0x2A, 0x85, 0x72, 0x36, 0x07, 0x03}, "smime", false},
    };
    for (const Builtin& k : cases) {
        SCOPED_TRACE(k.dotted);
        ISecMechanism* out = nullptr;
        ASSERT_EQ(VeskMechanismFromId(bytes(k.contents), &out), 0u) << VeskGetErrorDesc();
        ASSERT_NE(out, nullptr);
        // A second lookup of the same identifier must make another object; its release returns 0,
        // so the caller held the only reference.
        ISecMechanism* other = nullptr;
        ASSERT_EQ(VeskMechanismFromId(bytes(k.contents), &other), 0u);
        EXPECT_NE(other, out);
        EXPECT_EQ(other->release(), 0u);

        char* name = nullptr;
        ASSERT_EQ(out->get_name(&name), 0u);
        EXPECT_STREQ(name, k.name);
        VeskStringFree(name);
        // The buffer starts with a stray octet, so get_id has to replace the contents and not
        // append to them.
        Buffer id = bytes({9});
        ASSERT_EQ(out->get_id(id), 0u);
        EXPECT_EQ(std::vector<std::uint8_t>(id.begin(), id.end()), k.contents);

        void* session = nullptr;
        void* message = nullptr;
        void* base = nullptr;
        // A refused interface answers 100, and just one of the two sub-interfaces may be granted.
        EXPECT_EQ(out->query_interface(ISecSessionMechanism::iid, &session), k.session ? 0u : 100u);
        EXPECT_EQ(out->query_interface(ISecMessageMechanism::iid, &message), k.session ? 100u : 0u);
        EXPECT_EQ(out->query_interface(ICertVerifier::iid, &base), 100u);
        ASSERT_EQ(out->query_interface(IBase::iid, &base), 0u);
        // Three references exist here: the lookup's, the sub-interface's and this one. The
        // releases therefore return 2, then 1 for the sub-interface, then 0.
        EXPECT_EQ(static_cast<IBase*>(base)->release(), 2u);
        // A void pointer must go back to the interface it was queried as before it is turned into
        // IBase.
        IBase* sub = k.session ? static_cast<IBase*>(static_cast<ISecSessionMechanism*>(session))
                               : static_cast<IBase*>(static_cast<ISecMessageMechanism*>(message));
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(sub->release(), 1u);
        EXPECT_EQ(out->release(), 0u);
    }
}

// Exported constants without an entry: the TLS server-only identifier and
// the old client identifier, both under 1.2.752.
TEST(MechanismRegistryTest, IdentifiersWithoutEntryAreNotFoundWithTheDottedText) {
    register_builtin_mechanisms();
    // Near misses: the second differs from a built-in identifier only in the arc 752 for 754, and
    // the third is the parent of built-in ones, so a matching prefix must not be enough.
    const Known cases[] = {
        {"1.2.752.54.7.6", {0x2A, 0x85, 0x70, 0x36, 0x07, 0x06}, nullptr},
        {"1.2.752.54.7.4", {0x2A, 0x85, 0x70, 0x36, 0x07, 0x04}, nullptr},
        {"1.2.754.54.7", {0x2A, 0x85, 0x72, 0x36, 0x07}, nullptr},
    };
    for (const Known& k : cases) {
        // A marker that is never dereferenced; it shows that a failed lookup does not write to its
        // output.
        ISecMechanism* untouched = reinterpret_cast<ISecMechanism*>(1);
        EXPECT_EQ(VeskMechanismFromId(bytes(k.contents), &untouched), kMechanismNotFound) << k.dotted;
        EXPECT_NE(std::string(VeskGetErrorDesc()).find(std::string("Mechanism ") + k.dotted + " not found"),
                  std::string::npos)
            << VeskGetErrorDesc();
        EXPECT_EQ(untouched, reinterpret_cast<ISecMechanism*>(1));
    }
}

// Its counter tells which factory served a lookup. The pointer it hands out is only the counter's
// address, so a test must not call or release it.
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
    // Registering the same identifier again succeeds and the new factory takes over: the next
    // lookup leaves the first counter at 1 and raises the second to 1.
    ASSERT_EQ(mechanism_register(ObjectIdentifierConst{sizeof oid, oid}, &second), 0u);
    ASSERT_EQ(VeskMechanismFromId(bytes({oid, oid + sizeof oid}), &out), 0u);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(mechanism_register(ObjectIdentifierConst{sizeof oid, oid}, nullptr), E_INVALID_PARAMETER);
    EXPECT_EQ(VeskMechanismFromId(Buffer{}, nullptr), E_INVALID_PARAMETER);
}

} // namespace
} // namespace vesk

// The registry on its own, with factories made here: keys of (OID, kind) and
// (name, kind), replacement, listing order and what passes through to the
// factories. Each test uses kinds of its own, so that tests sharing a process
// do not see each other's entries.
#include "core/runtime/alg/registry.h"

#include <cstdint>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

// Exercises the registry through its exported calls, with factories whose answers each test sets
// beforehand. enter() fills in what a factory will say about itself and registers it; lookups then
// return objects carrying the factory's tag, so tag_of() shows which registration answered.
// listing() walks the whole registry and keeps only the kinds a test asks for, which is what lets
// tests share one process-wide registry. Factories are static in the tests because the registry
// goes on holding their raw pointers after a test returns.
class FakeAlg final : public IAlgAlgorithm, public sComBase {
public:
    explicit FakeAlg(int tag) : tag(tag) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IAlgAlgorithm>(this, id, out);
    }
    std::uint32_t create(const Buffer&) override { return 0; }
    std::uint32_t get_id(Buffer& id) override { return id.assign("\x01", 1); }
    std::uint32_t get_parameters(Buffer& p) override {
        p.clear();
        return 0;
    }
    std::uint32_t get_name(char** name) override {
        *name = VeskStringDup("fake");
        return 0;
    }
    std::uint32_t get_type(std::uint32_t& kind) override {
        kind = 0;
        return 0;
    }
    const int tag;
};

// A factory of the test's lifetime (the registry never releases it; the
// test process outlives every entry).
class FakeFactory final : public IAlgFactory {
public:
    // The two codes default to 0, meaning success. A nonzero create_rc or info_rc is returned
    // before the matching call writes any output.
    FakeFactory(int tag, std::uint32_t create_rc = 0, std::uint32_t info_rc = 0)
        : tag(tag), create_rc(create_rc), info_rc(info_rc) {}
    std::uint32_t query_interface(const IID& id, void** out) override {
        // Answering IBase alone is enough here: the registry calls create and get_info straight
        // through its IAlgFactory pointer and never queries a factory.
        if (!(id == IBase::iid)) return kSComNoInterface;
        *out = static_cast<IBase*>(this);
        return 0;
    }
    // The count is constant and release() deletes nothing, since these objects have static
    // storage.
    std::uint32_t add_ref() override { return 1; }
    std::uint32_t release() override { return 1; }
    std::uint32_t create(const Buffer& parameters, IAlgAlgorithm** out) override {
        // Recorded before create_rc is looked at, so a refusing factory also shows what it was
        // given. The explicit size keeps zero bytes.
        seen_parameters = std::string(reinterpret_cast<const char*>(parameters.data), parameters.size);
        if (create_rc) return create_rc;
        *out = new FakeAlg(tag);
        return 0;
    }
    std::uint32_t get_info(AlgType& kind, char** name, Buffer& oid) override {
        if (info_rc) return info_rc;
        kind = info_kind;
        *name = VeskStringDup(info_name.c_str());
        return oid.assign(info_oid.data(), info_oid.size());
    }

    const int tag;
    std::uint32_t create_rc;
    std::uint32_t info_rc;
    std::string seen_parameters;
    AlgType info_kind{};
    std::string info_name;
    std::string info_oid;
};

// The result borrows the string's bytes, so the string must outlive the call it is used in. The
// registry copies them into its key.
ObjectIdentifierConst oid_of(const std::string& bytes) {
    return {bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data())};
}

Buffer buffer_of(const std::string& bytes) {
    Buffer b;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so needs a
    // void function.
    EXPECT_EQ(b.assign(bytes.data(), bytes.size()), 0u);
    return b;
}

// The downcast holds only for objects made by FakeFactory, which is why lookups use kinds
// registered by the test itself.
int tag_of(IAlgAlgorithm* alg) { return static_cast<FakeAlg*>(alg)->tag; }

// Registers f under (oid, kind, name) and tells it what to list.
void enter(FakeFactory& f, const std::string& oid, std::uint32_t kind, const char* name) {
    // The description is set before registration, because a listing may ask for it as soon as the
    // entry exists.
    f.info_kind = static_cast<AlgType>(kind);
    f.info_name = name;
    f.info_oid = oid;
    // A failure here leaves enter() only; the calling test carries on.
    ASSERT_EQ(VeskAlgRegister(static_cast<AlgType>(kind), oid_of(oid), name, &f), 0u);
}

struct Listed {
    std::string oid;
    std::uint32_t kind;
    std::string name;
    bool operator==(const Listed&) const = default;
};

// The listing, restricted to kinds in [lo, hi].
std::vector<Listed> listing(std::uint32_t lo, std::uint32_t hi) {
    std::vector<Listed> out;
    IBase* it = nullptr;
    for (;;) {
        AlgType kind{};
        LibString name;
        Buffer oid;
        std::uint32_t rc = VeskListAlgs(&it, &kind, name.put(), &oid);
        if (rc == kIteratorEnd) break;
        EXPECT_EQ(rc, 0u);
        // After a failure the iterator stays on the same entry, so going on could meet the same
        // error for ever.
        if (rc) break;
        auto k = static_cast<std::uint32_t>(kind);
        // The filter comes after the call, so entries of other tests are still described by their
        // factories. Both bounds are inclusive: (100, 100) selects a single kind.
        if (k >= lo && k <= hi)
            out.push_back({std::string(reinterpret_cast<const char*>(oid.data), oid.size), k, name.c_str()});
    }
    EXPECT_EQ(it, nullptr);
    return out;
}

using RegistryTest = testing::RootedTest;

// CTest runs each case in a process of its own, where nothing is registered
// yet; run together with the other cases, this one has nothing to check.
TEST_F(RegistryTest, ListingAnEmptyRegistryEndsAtTheFirstCall) {
    IBase* it = nullptr;
    AlgType kind{};
    LibString name;
    Buffer oid;
    std::uint32_t rc = VeskListAlgs(&it, &kind, name.put(), &oid);
    if (rc == 0) {
        // Runs the listing to its end, where the registry releases the iterator, before the case
        // is skipped.
        while (VeskListAlgs(&it, &kind, name.put(), &oid) == 0) {
        }
        GTEST_SKIP() << "other cases registered in this process";
    }
    EXPECT_EQ(rc, kIteratorEnd);
    EXPECT_EQ(it, nullptr);
}

TEST_F(RegistryTest, SecondRegistrationOfAKeyReplacesTheFactoryAndKeepsBothNames) {
    static FakeFactory first(1), second(2);
    const std::string oid = "\x2A\x03\x04";
    enter(first, oid, 100, "first-name");
    enter(second, oid, 100, "second-name");

    Ref<IAlgAlgorithm> alg;
    ASSERT_EQ(VeskAlgFromId(buffer_of(oid), static_cast<AlgType>(100), Buffer{}, alg.put()), 0u);
    EXPECT_EQ(tag_of(alg.get()), 2);
    // The name map has its own keys, so replacing the identifier entry leaves "first-name" leading
    // to the first factory.
    ASSERT_EQ(VeskAlgFromName("first-name", static_cast<AlgType>(100), Buffer{}, alg.put()), 0u);
    EXPECT_EQ(tag_of(alg.get()), 1);
    ASSERT_EQ(VeskAlgFromName("second-name", static_cast<AlgType>(100), Buffer{}, alg.put()), 0u);
    EXPECT_EQ(tag_of(alg.get()), 2);
    // Listings walk the identifier map, where both registrations share one key, so two names still
    // give one row.
    EXPECT_EQ(listing(100, 100).size(), 1u) << "one identifier entry";
}

TEST_F(RegistryTest, ListsByContentLengthThenBytesThenKind) {
    // Entered out of order on purpose: the result must come from the key order, not from the order
    // of registration.
    static FakeFactory a(1), b(2), c(3), d(4);
    enter(a, "\x2A\x03", 203, "two-bytes-kind-203");  // 1.2.3
    enter(b, "\x55", 210, "one-byte");                // 2.5: shorter, listed first despite larger bytes
    enter(c, "\x2A\x03", 201, "two-bytes-kind-201");  // same OID, smaller kind first
    enter(d, "\x2A\x02", 220, "two-bytes-smaller");   // 1.2.2
    // One byte sorts before two, so 55 leads. Then 2A 02 precedes 2A 03 although its kind, 220, is
    // the largest, and only the equal contents are decided by kind, 201 before 203.
    const std::vector<Listed> want = {
        {"\x55", 210, "one-byte"},
        {"\x2A\x02", 220, "two-bytes-smaller"},
        {"\x2A\x03", 201, "two-bytes-kind-201"},
        {"\x2A\x03", 203, "two-bytes-kind-203"},
    };
    EXPECT_EQ(listing(200, 299), want);
}

TEST_F(RegistryTest, ParametersReachTheFactoryAndItsCodeComesBackUnchanged) {
    // 1016 is the code for create only; get_info still succeeds, so listings pass over this entry
    // normally.
    static FakeFactory ok(1), refusing(2, 1016);
    enter(ok, "\x2A\x04", 300, "ok");
    enter(refusing, "\x2A\x05", 300, "refusing");

    Ref<IAlgAlgorithm> alg;
    // The length is given because a string built from the bare literal would end at the zero byte.
    ASSERT_EQ(VeskAlgFromName("ok", static_cast<AlgType>(300), buffer_of(std::string("\x05\x00", 2)), alg.put()), 0u);
    EXPECT_EQ(ok.seen_parameters, std::string("\x05\x00", 2));
    EXPECT_EQ(VeskAlgFromId(buffer_of("\x2A\x05"), static_cast<AlgType>(300), buffer_of("p"), alg.put()), 1016u);
    EXPECT_EQ(refusing.seen_parameters, "p");
    // The first lookup had filled alg. The second clears *out before calling the factory, and the
    // refusing factory returns without writing it.
    EXPECT_FALSE(alg);
}

TEST_F(RegistryTest, LookupsThatMissReportTheNameOrDottedOid) {
    static FakeFactory f(1);
    enter(f, "\x2A\x06", 400, "present");
    Ref<IAlgAlgorithm> alg;
    // Only the case of the first letter differs. The next two lookups use the right name and the
    // right OID with a kind that was not registered.
    EXPECT_EQ(VeskAlgFromName("Present", static_cast<AlgType>(400), Buffer{}, alg.put()), E_ALG_NOT_FOUND);
    EXPECT_STREQ(VeskGetErrorDesc(), "Failed to locate algorithm Present");
    EXPECT_EQ(VeskAlgFromName("present", static_cast<AlgType>(401), Buffer{}, alg.put()), E_ALG_NOT_FOUND);
    EXPECT_EQ(VeskAlgFromId(buffer_of("\x2A\x06"), static_cast<AlgType>(401), Buffer{}, alg.put()), E_ALG_NOT_FOUND);
    // The first byte, 2A, is 42 = 1 * 40 + 2 and gives "1.2"; 06 adds the third arc.
    EXPECT_STREQ(VeskGetErrorDesc(), "Failed to locate algorithm 1.2.6");
    // Caller data is text, never a format.
    EXPECT_EQ(VeskAlgFromName("%s%n", static_cast<AlgType>(400), Buffer{}, alg.put()), E_ALG_NOT_FOUND);
    EXPECT_STREQ(VeskGetErrorDesc(), "Failed to locate algorithm %s%n");
}

TEST_F(RegistryTest, FailingDescriptionIsReturnedAndTheListingStaysOnTheEntry) {
    // The third argument makes get_info fail with 502.
    static FakeFactory f(1, 0, 502);
    enter(f, std::string("\x2A\x07\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"), 500,
          "last-in-order");
    // Walk to the failing entry (the longest contents of this process).
    IBase* it = nullptr;
    AlgType kind{};
    Buffer oid;
    std::uint32_t rc = 0;
    for (int i = 0; i < 1000; ++i) {
        LibString name;
        rc = VeskListAlgs(&it, &kind, name.put(), &oid);
        // Any nonzero code stops the walk, the end code included; the assertion below tells 502
        // from a listing that ran out.
        if (rc) break;
    }
    ASSERT_EQ(rc, 502u);
    ASSERT_NE(it, nullptr);
    // The registry advances the position only after get_info succeeds, so the same iterator now
    // describes the entry that failed before.
    f.info_rc = 0;
    LibString name;
    ASSERT_EQ(VeskListAlgs(&it, &kind, name.put(), &oid), 0u);
    EXPECT_STREQ(name.c_str(), "last-in-order");
    EXPECT_EQ(static_cast<std::uint32_t>(kind), 500u);
    EXPECT_EQ(VeskListAlgs(&it, &kind, name.put(), &oid), kIteratorEnd);
    EXPECT_EQ(it, nullptr);
}

TEST_F(RegistryTest, LookupsWithoutNameOrWithBrokenIdentifierAreRefused) {
    Ref<IAlgAlgorithm> alg;
    EXPECT_EQ(VeskAlgFromName(nullptr, AlgType::hash, Buffer{}, alg.put()), E_INVALID_PARAMETER);
    Buffer broken;
    broken.size = 5; // no data behind it
    EXPECT_EQ(VeskAlgFromId(broken, AlgType::hash, Buffer{}, alg.put()), E_INVALID_PARAMETER);
    // Makes the Buffer consistent again before its destructor runs.
    broken.size = 0;
    // The null out is checked before the lookup, so it does not matter that "x" is not registered.
    EXPECT_EQ(VeskAlgFromName("x", AlgType::hash, Buffer{}, nullptr), E_INVALID_PARAMETER);
}

TEST_F(RegistryTest, LateRegistrationsDoNotDisturbLookupsAndListingsOnOtherThreads) {
    static FakeFactory early(1), late(2);
    enter(early, "\x2A\x09", 900, "early");
    // Set once by hand: enter() would rewrite these fields on each registration while listings on
    // the main thread read them. info_oid stays empty, as only the number of rows is checked.
    late.info_kind = static_cast<AlgType>(901);
    late.info_name = "late";
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::uint32_t i = 0; i < 1500; ++i) {
            // The four bytes of i make each OID distinct whatever the byte order, so no
            // registration replaces another.
            std::string oid = "\x2A\x0A" + std::string(reinterpret_cast<const char*>(&i), 4);
            std::string name = "late-" + std::to_string(i);
            (void)VeskAlgRegister(static_cast<AlgType>(901), oid_of(oid), name.c_str(), &late);
        }
        done = true;
    });
    int lookups = 0;
    // Runs until the writer has finished, and for at least 50 lookups if it finishes early.
    while (!done || lookups < 50) {
        Ref<IAlgAlgorithm> alg;
        ASSERT_EQ(VeskAlgFromName("early", static_cast<AlgType>(900), Buffer{}, alg.put()), 0u);
        EXPECT_EQ(tag_of(alg.get()), 1);
        // Lists on lookups 0, 16, 32 and so on, so at least four walks take place.
        if (lookups++ % 16 == 0) (void)listing(900, 900);
    }
    writer.join();
    // Counted after the join, when all 1500 keys have been entered.
    EXPECT_EQ(listing(901, 901).size(), 1500u);
}

TEST_F(RegistryTest, RegistrationWithoutNameOrFactoryIsRefused) {
    static FakeFactory f(1);
    const std::string oid = "\x2A\x08";
    EXPECT_EQ(VeskAlgRegister(static_cast<AlgType>(600), oid_of(oid), nullptr, &f), E_INVALID_PARAMETER);
    EXPECT_EQ(VeskAlgRegister(static_cast<AlgType>(600), oid_of(oid), "n", nullptr), E_INVALID_PARAMETER);
    // The arguments are checked before either map is touched, so a refused registration leaves no
    // entry.
    EXPECT_TRUE(listing(600, 600).empty());
}

} // namespace
} // namespace vesk

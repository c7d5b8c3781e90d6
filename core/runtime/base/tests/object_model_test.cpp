// Reference counting, interface queries, the owning reference and the
// enumeration protocol.
#include "core/runtime/base/object_model.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/runtime/base/strings.h"

namespace {

// The protected, non-virtual destructor stops callers from deleting through the interface pointer
// and adds no destructor entry to the table, so value() can sit in slot 3, where the slot test
// looks for it.
class IThing : public IBase {
public:
    static constexpr IID iid = vesk::make_guid("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
    virtual std::uint32_t value() = 0;

protected:
    ~IThing() = default;
};

// A second interface gives CThing a second IBase subobject at another address, which lets the
// tests see whether pointers are adjusted when they cross interfaces.
class IOther : public IBase {
public:
    static constexpr IID iid = vesk::make_guid("11111111-2222-3333-4444-555555555555");
    virtual std::uint32_t other() = 0;

protected:
    ~IOther() = default;
};

// Counts runs of ~CThing. It is shared by the whole program, so a test that checks it has to set
// it to 0 first. A plain int is enough even for the threaded test, which lets the object die only
// after the threads are joined.
int g_destroyed = 0;

// IBase is inherited twice, through IThing and through IOther, so a conversion to IBase* must name
// one of the two paths. The private destructor rules out stack objects and a direct delete in the
// tests, which leaves release() as the way to end an instance.
class CThing final : public IThing, public IOther, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return vesk::query_interfaces<IThing, IOther>(this, id, out);
    }
    // 7 here and 8 in other() differ so that a call landing in the wrong interface's table shows
    // up as a wrong number.
    std::uint32_t value() override { return 7; }
    std::uint32_t other() override { return 8; }
    std::uint32_t count() const { return sCom_count(); }

private:
    ~CThing() override { ++g_destroyed; }
};

TEST(Guid, ParsesTheUsualTextLayout) {
    constexpr IID id = vesk::make_guid("63979238-74E8-4739-8F8F-F192B38926D2");
    static_assert(id == IBase::iid);
    // The first three fields are stored little-endian and the last eight bytes in text order:
    // 63979238 becomes 38 92 97 63 and 74E8 becomes E8 74, while 8F8F-F192B38926D2 keeps its
    // order.
    const std::uint8_t expected[16] = {0x38, 0x92, 0x97, 0x63, 0xE8, 0x74, 0x39, 0x47,
                                       0x8F, 0x8F, 0xF1, 0x92, 0xB3, 0x89, 0x26, 0xD2};
    EXPECT_EQ(std::memcmp(&id, expected, 16), 0);
    // 32 hex digits, 4 hyphens, 2 braces and the terminating null make 39.
    char text[39];
    EXPECT_STREQ(vesk::guid_to_string(id, text), "{63979238-74e8-4739-8f8f-f192b38926d2}");
    IID other = id;
    // One bit is flipped in the very last byte and later the top bit of the first field, so a
    // comparison that skips either end of the value fails here.
    other.data4[7] ^= 1;
    EXPECT_FALSE(other == id);
    other = id;
    other.data1 ^= 0x80000000u;
    EXPECT_FALSE(other == id);
}

TEST(RefCount, LastReleaseReturnsZeroAndDestroys) {
    g_destroyed = 0;
    auto* t = new CThing();
    // A new object already carries its creator's reference, so the first add_ref gives 2, not 1.
    EXPECT_EQ(t->add_ref(), 2u);
    EXPECT_EQ(t->add_ref(), 3u);
    EXPECT_EQ(t->release(), 2u);
    EXPECT_EQ(t->release(), 1u);
    EXPECT_EQ(g_destroyed, 0);
    // The last reference is dropped through the second base, whose address differs from t.
    // Destruction must still find its way back to the complete object.
    EXPECT_EQ(static_cast<IOther*>(t)->release(), 0u);
    EXPECT_EQ(g_destroyed, 1);
}

TEST(RefCount, SlotsZeroToTwoAreQueryAddRefAndRelease) {
    // The generic proxy calls by slot number, so the table layout is part of
    // the contract: no destructor entries, IBase's three first, then the
    // interface's own.
    g_destroyed = 0;
    auto* t = new CThing();
    IThing* it = t;
    // The object's first word at the IThing address is taken as the pointer to its function table.
    // This relies on the platform's C++ ABI, as do the casts below that pass the object as an
    // ordinary first argument.
    auto** vtable = *reinterpret_cast<void***>(it);
    using Query = std::uint32_t (*)(IThing*, const IID&, void**);
    using Count = std::uint32_t (*)(IThing*);
    void* p = nullptr;
    // A successful query adds a reference, taking the count from 1 to 2, which is why the add_ref
    // in the next line returns 3. The reference behind p is given back by one of the three slot 2
    // calls below.
    EXPECT_EQ(reinterpret_cast<Query>(vtable[0])(it, IOther::iid, &p), 0u);
    EXPECT_EQ(reinterpret_cast<Count>(vtable[1])(it), 3u);
    EXPECT_EQ(reinterpret_cast<Count>(vtable[3])(it), 7u); // value()
    EXPECT_EQ(reinterpret_cast<Count>(vtable[2])(it), 2u);
    EXPECT_EQ(reinterpret_cast<Count>(vtable[2])(it), 1u);
    EXPECT_EQ(reinterpret_cast<Count>(vtable[2])(it), 0u);
    EXPECT_EQ(g_destroyed, 1);
}

TEST(RefCount, CountsAtomicallyAcrossThreads) {
    g_destroyed = 0;
    auto* t = new CThing();
    std::vector<std::thread> threads;
    // 8 threads make 160000 add/release pairs in total. The creator's reference keeps the count at
    // 1 or more throughout, so no thread can destroy the object, and a lost update would leave a
    // final count other than 1.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([t] {
            for (int k = 0; k < 20000; ++k) {
                t->add_ref();
                t->release();
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(t->count(), 1u);
    EXPECT_EQ(t->release(), 0u);
    EXPECT_EQ(g_destroyed, 1);
}

TEST(QueryInterface, AnswersIBaseAndImplementedInterfacesWithAReference) {
    g_destroyed = 0;
    auto* t = new CThing();
    void* p = nullptr;
    ASSERT_EQ(t->query_interface(IBase::iid, &p), 0u);
    // With two IBase subobjects the answer must be a fixed one: the IBase reached through IThing,
    // the first interface in CThing's list.
    EXPECT_EQ(p, static_cast<IBase*>(static_cast<IThing*>(t)));
    ASSERT_EQ(t->query_interface(IOther::iid, &p), 0u);
    // A cast from void* adjusts nothing, so the query must already have stored the address of the
    // IOther part.
    EXPECT_EQ(static_cast<IOther*>(p)->other(), 8u);
    ASSERT_EQ(t->query_interface(IThing::iid, &p), 0u);
    EXPECT_EQ(static_cast<IThing*>(p)->value(), 7u);
    // One reference from creation and one from each of the three successful queries, which the
    // loop at the end returns.
    EXPECT_EQ(t->count(), 4u);

    // A recognisable non-null marker shows that a failed query returns 100 and leaves the out
    // pointer alone, rather than clearing it. Callers therefore can't test the pointer to detect
    // failure.
    void* untouched = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(t->query_interface(vesk::make_guid("00000000-0000-0000-0000-000000000001"), &untouched), 100u);
    EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(t->count(), 4u);
    for (int i = 0; i < 4; ++i) t->release();
    EXPECT_EQ(g_destroyed, 1);
}

class CService : public IThing {
public:
    std::uint32_t query_interface(const IID& id, void** out) override {
        return vesk::query_interfaces<IThing>(this, id, out);
    }
    // 99 is a marker that must not reach a caller: the test below expects 1 from the same calls,
    // so sComGlobal has to put its own counting in place of these two.
    std::uint32_t add_ref() override { return 99; }
    std::uint32_t release() override { return 99; }
    std::uint32_t value() override { return 1; }
};

TEST(GlobalObject, AddRefAndReleaseAlwaysReturnOne) {
    static sComGlobal<CService> service;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(service.add_ref(), 1u);
    // Ten releases against five add_refs would destroy a counted object. The later calls show that
    // the static one still works.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(service.release(), 1u);
    void* p = nullptr;
    ASSERT_EQ(service.query_interface(IBase::iid, &p), 0u);
    EXPECT_EQ(static_cast<IBase*>(p)->release(), 1u);
    EXPECT_EQ(service.value(), 1u);
}

TEST(Member, AssigningTheHeldPointerKeepsTheObjectAlive) {
    g_destroyed = 0;
    auto* raw = new CThing();
    {
        sComMember<IThing> m;
        EXPECT_FALSE(m);
        m = raw;                 // 2
        EXPECT_EQ(raw->release(), 1u); // the creator's reference goes
        // The member is now the sole owner with a count of 1, so releasing the old pointer before
        // adding a reference to the new one would destroy the object in the middle of the
        // assignment.
        m = m.get();             // self-assignment
        EXPECT_EQ(g_destroyed, 0);
        EXPECT_EQ(raw->count(), 1u);
        sComMember<IThing> copy = m;
        EXPECT_EQ(raw->count(), 2u);
        copy.reset();
        EXPECT_EQ(raw->count(), 1u);
        // Both members hold the same object from here on, so assigning back must add one reference
        // and drop one, leaving 2. The end of the block releases both.
        copy = m;
        m = copy;                // same object through another member
        EXPECT_EQ(raw->count(), 2u);
    }
    EXPECT_EQ(g_destroyed, 1);
}

TEST(Member, AdoptsOutParametersAndQueriesOtherInterfaces) {
    g_destroyed = 0;
    {
        // Follows the out-parameter rule: the new object's initial reference passes to the caller,
        // so the receiver must take it over without adding another.
        auto make = [](IThing** out) -> std::uint32_t {
            *out = new CThing();
            return 0;
        };
        sComMember<IThing> m;
        ASSERT_EQ(make(m.put()), 0u);
        auto* obj = static_cast<CThing*>(m.get());
        EXPECT_EQ(obj->count(), 1u);
        // The query result owns a reference of its own, hence 2 below.
        vesk::Ref<IOther> o = m.query<IOther>();
        ASSERT_TRUE(o);
        EXPECT_EQ(o->other(), 8u);
        EXPECT_EQ(obj->count(), 2u);
        IThing* handed = nullptr;
        // copy_to gives the raw pointer its own reference, 3 in all. adopt then takes charge of
        // that same reference, so the count stays at 3.
        m.copy_to(&handed);
        EXPECT_EQ(obj->count(), 3u);
        auto back = vesk::Ref<IThing>::adopt(handed);
        EXPECT_EQ(obj->count(), 3u);
        ASSERT_EQ(make(back.put()), 0u); // replacing drops the old reference
        EXPECT_EQ(obj->count(), 2u);
    }
    // The first object was held by m and o, the second by back alone. Both are gone once the block
    // ends.
    EXPECT_EQ(g_destroyed, 2);
}

// A container with list_items(iterator, out text) in the usual protocol;
// hidden entries are skipped.
class CList final : public IBase, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return vesk::query_interfaces<IBase>(this, id, out);
    }

    std::vector<std::pair<std::string, bool>> items; // text, visible

    // A null iterator starts a walk, and a non-null one moves on from the last item returned. On 0
    // the caller owns the text and must pass the iterator back or release it. At the end the wrap
    // is released and the iterator set to null, so nothing is left to free and the next call
    // starts afresh.
    std::uint32_t list_items(IBase** iterator, char** text) {
        using Wrap = vesk::IteratorWrap<std::uint32_t>;
        Wrap* w = Wrap::from(*iterator);
        if (!w) {
            // The wrap's initial reference is handed to the caller through the iterator.
            w = new Wrap(0);
            *iterator = w;
        } else {
            // position still points at the item returned last, so it has to move before hidden
            // entries are skipped; otherwise the same item would come back forever.
            ++w->position;
        }
        while (w->position < items.size() && !items[w->position].second) ++w->position;
        // Reached for an empty list as well as after trailing hidden entries, since the skipping
        // loop stops at items.size().
        if (w->position >= items.size()) {
            w->release();
            *iterator = nullptr;
            return vesk::kIteratorEnd;
        }
        *text = VeskStringDup(items[w->position].first.c_str());
        return 0;
    }

private:
    ~CList() override = default;
};

std::vector<std::string> enumerate(CList* list) {
    std::vector<std::string> seen;
    IBase* it = nullptr;
    for (;;) {
        // Declared inside the loop so that each returned string gets a fresh owner.
        vesk::LibString text;
        std::uint32_t rc = list->list_items(&it, text.put());
        if (rc == vesk::kIteratorEnd) break;
        EXPECT_EQ(rc, 0u);
        seen.emplace_back(text.c_str());
        // Stops a walk that never reports its end. The iterator is then still set, so the null
        // check below fails and reveals it.
        if (seen.size() > 100) break;
    }
    EXPECT_EQ(it, nullptr);
    return seen;
}

TEST(Enumeration, EmptyContainerEndsAtOnceWithNullIterator) {
    auto* list = new CList();
    EXPECT_TRUE(enumerate(list).empty());
    EXPECT_TRUE(enumerate(list).empty()); // null again starts over
    list->release();
}

TEST(Enumeration, WalksVisibleItemsAndStartsOverFromNull) {
    auto* list = new CList();
    // Hidden entries stand at the start, in the middle and at the end. The walk stops at positions
    // 1, 2 and 4, then skips 5 and ends at 6.
    list->items = {{"hidden", false}, {"a", true}, {"b", true}, {"gone", false}, {"c", true}, {"x", false}};
    std::vector<std::string> expected{"a", "b", "c"};
    EXPECT_EQ(enumerate(list), expected);
    EXPECT_EQ(enumerate(list), expected);
    list->release();
}

TEST(Enumeration, IteratorAnswersOnlyIBaseAndDiesWithItsLastReference) {
    auto* w = new vesk::IteratorWrap<std::uint32_t>(5);
    void* p = nullptr;
    EXPECT_EQ(w->query_interface(IThing::iid, &p), 100u);
    ASSERT_EQ(w->query_interface(IBase::iid, &p), 0u);
    // The count goes from 1 to 2 with the query and back to 1 here, so w is still valid for the
    // read of position.
    EXPECT_EQ(static_cast<IBase*>(p)->release(), 1u);
    EXPECT_EQ(w->position, 5u);
    EXPECT_EQ(w->release(), 0u);
}

TEST(Enumeration, IteratorHoldingAReferenceReleasesItWithTheWrap) {
    g_destroyed = 0;
    struct Walker {
        vesk::Ref<IThing> owner;
        std::size_t index = 0;
    };
    auto* thing = new CThing();
    // The Ref built from the raw pointer adds its own reference, so the creator's can be dropped
    // next while the walker keeps the object alive. Destroying the wrap must also destroy its
    // position value, or the reference would leak.
    auto* w = new vesk::IteratorWrap<Walker>(Walker{vesk::Ref<IThing>(thing), 0});
    thing->release();
    EXPECT_EQ(g_destroyed, 0);
    EXPECT_EQ(w->release(), 0u);
    EXPECT_EQ(g_destroyed, 1);
}

} // namespace

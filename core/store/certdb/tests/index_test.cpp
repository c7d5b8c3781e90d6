// The search index: id lists and their text, the index text of each value
// type, filing and removal in the registry, and the matching of stored
// values (validity with four-digit years, key usage bits, CRL numbers).
#include "core/store/certdb/index.h"

#include <gtest/gtest.h>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/store/certdb/database.h"
#include "core/store/stream_time.h"
#include "testing/temp_root.h"

namespace vesk {
namespace {

using namespace vyx;

Ref<ISComAny> any_time(int y, int mo, int d) {
    Ref<ISComAny> a;
    EXPECT_EQ(any_new(kAnySigningTime, &a), 0u);
    TTime t{y, mo, d, 0, 0, 0, 0, 0};
    stream_write_time(*a, t);
    return a;
}

Ref<ISComAny> any_typed_u32(const IID& type, std::uint32_t n) {
    Ref<ISComAny> a;
    EXPECT_EQ(any_new(type, &a), 0u);
    EXPECT_EQ(a->write_u32(n), 0u);
    return a;
}

std::string stored_text(const char* store, const char* sub, const char* name) {
    CfgKey k = nullptr;
    std::string path = std::string(store) + "\\Index\\" + sub;
    if (CfgOpenKey(&k, "Qorvel", "Vesk", path.c_str(), 0)) return "<no key>";
    CfgKeyPtr hold(k);
    char buf[4096];
    std::uint32_t n = sizeof buf;
    if (CfgGetValue(k, name, CfgTypeString, 0, buf, &n)) return "<no value>";
    return std::string(buf);
}

TEST(IdListTest, TextFormCarriesIdsOfAnyLengthInOrder) {
    CIdList l;
    for (std::uint32_t id : {100002u, 99999u, 100001u, 100000u}) ASSERT_EQ(l.add(id), 0u);
    EXPECT_EQ(l.text(), "99999,100000,100001,100002");
    CIdList back;
    ASSERT_EQ(back.from_string(l.text()), 0u);
    EXPECT_EQ(back.ids(), l.ids());

    CIdList big;
    std::string text;
    for (std::uint32_t i = 1; i <= 20000; ++i) text += (i > 1 ? "," : "") + std::to_string(4000000000u + i);
    ASSERT_EQ(big.from_string(text), 0u);
    EXPECT_EQ(big.count(), 20000u);
    EXPECT_EQ(big.text(), text);
}

TEST(IdListTest, ParsesPiecesByTheAtoiRule) {
    struct Case {
        const char* text;
        std::vector<std::uint32_t> ids;
        std::uint32_t rc;
    } cases[] = {
        {"", {0}, 0},
        {"3,17,42", {3, 17, 42}, 0},
        {"42,3,17", {3, 17, 42}, 0},
        {" 7x,,9", {0, 7, 9}, 0},
        {"99999999999", {1215752191}, 0}, // modulo 2^32, never undefined
        {"-1", {0xFFFFFFFFu}, 0},
        {"5,5", {}, E_DATA_ERROR},
    };
    for (const auto& c : cases) {
        CIdList l;
        EXPECT_EQ(l.from_string(c.text), c.rc) << c.text;
        if (!c.rc) EXPECT_EQ(l.ids(), c.ids) << c.text;
    }
}

TEST(IdListTest, SetOperations) {
    CIdList a, b;
    ASSERT_EQ(a.from_string("1,3,5,7"), 0u);
    ASSERT_EQ(b.from_string("3,4,7,9"), 0u);
    CIdList j = a;
    j.join(b);
    EXPECT_EQ(j.text(), "3,7");
    ASSERT_EQ(a.union_with(b), 0u);
    EXPECT_EQ(a.text(), "1,3,4,5,7,9");
    EXPECT_EQ(a.del(4), 0u);
    EXPECT_EQ(a.del(4), 102u);
    EXPECT_EQ(a.text(), "1,3,5,7,9");
}

TEST(IndexTextTest, EachValueTypeHasItsText) {
    Ref<ISComAny> name_bytes;
    Buffer b;
    ASSERT_EQ(b.assign("\x01\xAB\x00", 3), 0u);
    Ref<ISComAny> integer = any_typed_u32(kAnyInteger, std::uint32_t(-5));
    struct Case {
        Ref<ISComAny> value;
        const char* text;
    } cases[] = {
        {index_key_text(1, "CN=A, O=B").value, "CN=A, O=B"},
        {index_key_bytes(3, b).value, "01AB00"},
        {integer, "-5"},
        {index_key_ulong(9, 26).value, "1A"},
        {index_key_extnum(0, 2).value, "2"},
        {any_time(2051, 3, 4), "20510304000000"},
    };
    for (const auto& c : cases) {
        std::string t;
        ASSERT_EQ(CIndex::ValueToText(c.value.get(), &t), 0u) << c.text;
        EXPECT_EQ(t, c.text);
    }
    Ref<ISComAny> other;
    ASSERT_EQ(any_new(kAnyGeneralNames, &other), 0u);
    std::string t;
    EXPECT_EQ(CIndex::ValueToText(other.get(), &t), E_INTERNAL);
    EXPECT_EQ(CIndex::ValueToText(nullptr, &t), E_INTERNAL);
}

TEST(IndexMatchTest, StoredValuesMatchTheirConditions) {
    CIndex idx("S");
    const char* validity = "20240101000000-20260101000000";
    struct Case {
        std::uint32_t kind;
        Ref<ISComAny> query;
        const char* stored;
        bool match;
    } cases[] = {
        {kIndexValidity, any_time(2025, 6, 1), validity, true},
        {kIndexNotValid, any_time(2025, 6, 1), validity, false},
        {kIndexValidity, any_time(2027, 1, 1), validity, false},
        {kIndexNotValid, any_time(2027, 1, 1), validity, true},
        {kIndexNotValid, any_time(2023, 1, 1), validity, true},
        {kIndexValidity, index_key_text(5, "20250101000000-20270101000000").value, validity, false},
        {kIndexNotValid, index_key_text(5, "20250101000000-20270101000000").value, validity, true},
        {kIndexValidity, index_key_text(5, validity).value, validity, true},
        {kIndexNotValid, index_key_text(5, validity).value, validity, false},
        // Past 2049: four-digit years compare right.
        {kIndexValidity, any_time(2030, 1, 1), "20240101000000-20510101000000", true},
        {kIndexValidity, any_time(2052, 1, 1), "20240101000000-20510101000000", false},
        // Twelve-digit texts keep the century rule.
        {kIndexValidity, any_time(2025, 6, 1), "240101000000-260101000000", true},
        {kIndexValidity, any_time(2025, 6, 1), "990101000000-260101000000", true},
        {kIndexKeyUsage, index_key_ulong(7, 0x80).value, "A0", true},
        {kIndexKeyUsage, index_key_ulong(7, 0x82).value, "A0", false},
        {kIndexCrlNumber, index_key_ulong(9, 26).value, "1A", true},
        {kIndexCrlNumber, index_key_ulong(9, 27).value, "1A", false},
        {kIndexCrlNumberLess, index_key_ulong(12, 27).value, "1A", true},
        {kIndexCrlNumberLess, index_key_ulong(12, 26).value, "1A", false},
        {kIndexBaseLess, index_key_ulong(13, 8).value, "7", true},
        {kIndexDeltaCrlNumber, index_key_ulong(10, 7).value, "7", true},
        {kIndexKeyExtUsage, index_key_ulong(8, 1).value, "1", false},
        // Damaged stored numbers match nothing.
        {kIndexCrlNumber, index_key_ulong(9, 26).value, "1A junk", false},
        {kIndexCrlNumber, index_key_ulong(9, 0).value, "", false},
        {kIndexCrlNumberLess, index_key_ulong(12, 5).value, "100000000", false},
    };
    for (const auto& c : cases) {
        bool match = !c.match;
        ASSERT_EQ(idx.ValueMatch(c.kind, c.query.get(), c.stored, &match), 0u) << c.kind << " " << c.stored;
        EXPECT_EQ(match, c.match) << c.kind << " " << c.stored;
    }
    // Numeric conditions take the unsigned 32-bit type only.
    bool match = false;
    EXPECT_EQ(idx.ValueMatch(kIndexCrlNumber, index_key_extnum(9, 26).value.get(), "1A", &match), E_INTERNAL);
    EXPECT_EQ(idx.ValueMatch(kIndexValidity, index_key_ulong(5, 1).value.get(), validity, &match), E_INTERNAL);
}

TEST(IndexMatchTest, TimeCompCompletesCenturiesAndTakesAnyLength) {
    CIndex idx("S");
    struct Case {
        const char* a;
        const char* b;
        int r;
    } cases[] = {
        {"490101000000", "500101000000", 1}, // 2049 after 1950
        {"20490101000000", "500101000000", 1},
        {"2401010000", "20240101000000", 0},
        {"9901010000", "19990101000000", 0},
        {"20500101000000", "20490101000000", 1},
        {"", "20000000000000", 0},
        {"202401010000001234567890", "20240101000000", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(idx.TimeComp(c.a, c.b), c.r) << c.a << " " << c.b;
}

class IndexRegistryTest : public vesk::testing::RootedTest {
protected:
    CIndex idx_{"Idx"};
};

TEST_F(IndexRegistryTest, KeyedListsGrowInOrderRefuseDuplicatesAndShrinkOnRemoval) {
    Ref<ISComAny> mail = index_key_text(kIndexEmail, "a@b.c").value;
    for (std::uint32_t id : {5u, 2u, 9u}) ASSERT_EQ(idx_.AddIndex(kIndexEmail, mail.get(), id), 0u);
    EXPECT_EQ(stored_text("Idx", "Email", "a@b.c"), "2,5,9");
    EXPECT_EQ(idx_.AddIndex(kIndexEmail, mail.get(), 5), E_DATA_ERROR);
    EXPECT_EQ(stored_text("Idx", "Email", "a@b.c"), "2,5,9");
    // Case-insensitive lookup.
    CIdList l;
    ASSERT_EQ(idx_.ReadIndex(kIndexEmail, index_key_text(4, "A@B.C").value.get(), l, true), 0u);
    EXPECT_EQ(l.text(), "2,5,9");

    Ref<ISComAny> other = index_key_text(kIndexEmail, "x@y").value;
    ASSERT_EQ(idx_.AddIndex(kIndexEmail, other.get(), 5), 0u);
    ASSERT_EQ(idx_.AddIndex(kIndexValidity, index_key_text(5, "1-2").value.get(), 5), 0u);
    ASSERT_EQ(idx_.RemoveIndex(5), 0u);
    EXPECT_EQ(stored_text("Idx", "Email", "a@b.c"), "2,9");
    EXPECT_EQ(stored_text("Idx", "Email", "x@y"), "<no value>");
    EXPECT_EQ(stored_text("Idx", "Validity", "5"), "<no value>");
}

TEST_F(IndexRegistryTest, IdsOfSixDigitsFileAndReadBack) {
    Ref<ISComAny> k = index_key_text(kIndexTag, "t").value;
    for (std::uint32_t id = 99999; id <= 100002; ++id) ASSERT_EQ(idx_.AddIndex(kIndexTag, k.get(), id), 0u);
    EXPECT_EQ(stored_text("Idx", "Tag", "t"), "99999,100000,100001,100002");
    CIdList l;
    ASSERT_EQ(idx_.ReadIndex(kIndexTag, k.get(), l, true), 0u);
    EXPECT_EQ(l.text(), "99999,100000,100001,100002");
}

TEST_F(IndexRegistryTest, CandidatesWithoutAStoredValueDoNotMatch) {
    // Entry 1 has a CRL number, entry 2 none: a kind-12 filter keeps 1
    // and drops 2 instead of failing the lookup.
    ASSERT_EQ(idx_.AddIndex(kIndexCrlNumber, index_key_ulong(9, 5).value.get(), 1), 0u);
    CIdList l;
    ASSERT_EQ(l.from_string("1,2"), 0u);
    ASSERT_EQ(idx_.MatchIndex(kIndexCrlNumberLess, index_key_ulong(12, 7).value.get(), l), 0u);
    EXPECT_EQ(l.text(), "1");
}

TEST_F(IndexRegistryTest, FirstKeyedConditionNotIndexedFindsNothing) {
    CStore db;
    {
        CfgKey k = nullptr;
        ASSERT_EQ(CfgOpenKey(&k, "Qorvel", "Vesk", "Idx", CfgFlagWrite | CfgFlagCreate), CfgOk);
        CfgCloseKey(k, 0);
    }
    ASSERT_EQ(db.Open("Idx"), 0u);
    Buffer der;
    ASSERT_EQ(der.assign("x", 1), 0u);
    IndexKeyList keys{index_key_text(kIndexEmail, "a@b"), index_key_text(kIndexTag, "t"),
                      index_key_text(kIndexValidity, "20240101000000-20260101000000")};
    ASSERT_EQ(db.AddEntry(der, "cert", keys), 0u);
    CIdList r;
    IndexKeyList query{index_key_text(kIndexEmail, "nobody@b"), index_key_text(kIndexTag, "t")};
    ASSERT_EQ(db.FindEntries(query, r, false), 0u);
    EXPECT_EQ(r.count(), 0u);
    IndexKeyList second{index_key_text(kIndexTag, "t"), index_key_text(kIndexEmail, "nobody@b")};
    ASSERT_EQ(db.FindEntries(second, r, false), 0u);
    EXPECT_EQ(r.count(), 0u);
    // Only valued conditions: every entry is a candidate.
    IndexKeyList valued{{kIndexValidity, any_time(2025, 1, 1)}};
    ASSERT_EQ(db.FindEntries(valued, r, false), 0u);
    EXPECT_EQ(r.text(), "1");
    IndexKeyList outside{{kIndexValidity, any_time(2027, 1, 1)}};
    ASSERT_EQ(db.FindEntries(outside, r, false), 0u);
    EXPECT_EQ(r.count(), 0u);
}

} // namespace
} // namespace vesk

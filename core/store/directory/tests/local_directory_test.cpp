// The local directory over the machine registry: key layout, attribute
// encoding, write-through, searches and the limits of the stored format.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/directory/tests/directory_test_util.h"

namespace vesk::testing {
namespace {

class LocalDirectoryTest : public RootedTest {
protected:
    // The library's load makes the root key.
    void SetUp() override { machine_key("LocalDirectory"); }

    // Opens an entry by its name, leaf part first, and checks the result against want. A test that
    // expects a failure passes its code and can ignore the returned reference.
    Ref<IDsObject> open(const std::string& dn, std::uint32_t want = 0) {
        Ref<IDsObject> o;
        std::uint32_t rc = VeskDsOpenObject(("local:///" + dn).c_str(), nullptr, o.put());
        EXPECT_EQ(rc, want) << dn << ": " << VeskGetErrorDesc();
        return o;
    }
    Ref<IDsContainer> container(const std::string& dn) { return open(dn).query<IDsContainer>(); }

    // Makes and writes the entry rel below parent with the object classes.
    Ref<IDsObject> create(const std::string& parent, const std::string& rel,
                          std::vector<std::string_view> classes = {"top"}) {
        // create_object alone leaves the registry untouched; the write at the end stores the
        // entry. Changes made to the returned object after that go straight to the registry.
        Ref<IDsContainer> c = container(parent);
        Ref<IDsObject> o;
        if (!c) return o;
        DsStringList list;
        EXPECT_EQ(list.assign(classes), 0u);
        EXPECT_EQ(c->create_object(rel.c_str(), list.get(), o.put()), 0u) << VeskGetErrorDesc();
        if (o) { EXPECT_EQ(o->write(), 0u) << VeskGetErrorDesc(); }
        return o;
    }

    // Collects the full names of the matches in the order the search yields them. A search without
    // a match already fails in VeskDsSearch with 6305, so such callers pass that as want and get
    // an empty list.
    std::vector<std::string> search(const std::string& base, const char* filter, std::uint32_t want = 0) {
        Ref<IDsSearch> s;
        std::vector<std::string> names;
        std::uint32_t rc = VeskDsSearch(("local:///" + base).c_str(), filter, nullptr, s.put());
        EXPECT_EQ(rc, want) << filter << ": " << VeskGetErrorDesc();
        if (rc) return names;
        for (;;) {
            Ref<IDsObject> o;
            std::uint32_t n = s->next(o.put());
            if (n == kIteratorEnd) break;
            EXPECT_EQ(n, 0u);
            // An unexpected result is reported once and ends the loop; a call that kept failing
            // would otherwise repeat without end.
            if (n) break;
            char* name = nullptr;
            EXPECT_EQ(o->get_name(&name), 0u);
            names.push_back(take_string(name));
        }
        return names;
    }
};

TEST_F(LocalDirectoryTest, NamesMapToKeysInReverseOrderWithEmptyPartsDropped) {
    machine_key("LocalDirectory\\o=B");
    // The trailing commas make empty parts, which add no key levels: the entry lands in o=B\cn=A.
    create("o=B", "cn=A,,");
    EXPECT_TRUE(local_key_exists("o=B\\cn=A"));
    // The four spellings reach the same key, but the relative name follows the spelling:
    // ",cn=A,o=B" begins with a comma, so its relative name is empty.
    for (const char* dn : {"cn=A,o=B", "cn=A,,o=B", "cn=A,o=B,", ",cn=A,o=B"}) {
        SCOPED_TRACE(dn);
        Ref<IDsObject> o = open(dn);
        ASSERT_TRUE(o);
        char* rel = nullptr;
        ASSERT_EQ(o->get_rel_name(&rel), 0u);
        // The relative name is the text before the first comma, as given.
        EXPECT_EQ(take_string(rel), std::string(dn).substr(0, std::string(dn).find(',')));
    }
}

TEST_F(LocalDirectoryTest, MissingEntriesAndNamesThatAreNotUrlsGive6305) {
    open("c=SE", 6305);
    machine_key("LocalDirectory\\c=SE");
    Ref<IDsObject> o = open("c=SE");
    ASSERT_TRUE(o);
    char* name = nullptr;
    ASSERT_EQ(o->get_name(&name), 0u);
    std::string given = take_string(name);
    // get_name answers with two slashes while opening takes three, so its result can't be passed
    // back to VeskDsOpenObject as it is.
    EXPECT_EQ(given, "local://c=SE");
    // Without the third "/" the whole text is taken as the name.
    Ref<IDsObject> again;
    EXPECT_EQ(VeskDsOpenObject(given.c_str(), nullptr, again.put()), 6305u);
    // The scheme is compared without regard to case.
    EXPECT_EQ(VeskDsOpenObject("local:///C=se", nullptr, again.put()), 0u);
}

TEST_F(LocalDirectoryTest, RefusesNamesTheRegistryCannotHold) {
    machine_key("LocalDirectory\\c=SE");
    auto c = container("c=SE");
    ASSERT_TRUE(c);
    Ref<IDsObject> o;
    DsStringList classes;
    ASSERT_EQ(classes.assign(std::vector<std::string_view>{"top"}), 0u);
    // A backslash inside a relative name would start another key level.
    EXPECT_EQ(c->create_object("cn=a\\b", classes.get(), o.put()), 500u);
    open("cn=a\\b,c=SE", 500);
    // The refusal comes before anything is stored, so not even the part ahead of the backslash is
    // left behind as a key.
    EXPECT_FALSE(local_key_exists("c=SE\\cn=a"));
    // Key paths: "c=SE\" is 5 characters, the rest makes 259 and 260.
    std::string ok = "cn=" + std::string(251, 'x');
    // "cn=" and 251 letters are 254 characters, and with the 5 of the parent 259, which is
    // accepted. One letter more gives 260 and result 502, both when creating and when opening.
    std::string too_long = "cn=" + std::string(252, 'x');
    EXPECT_EQ(c->create_object(ok.c_str(), classes.get(), o.put()), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(o->write(), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(c->create_object(too_long.c_str(), classes.get(), o.put()), 502u);
    open(too_long + ",c=SE", 502);
}

TEST_F(LocalDirectoryTest, ValuesRoundTripExactly) {
    machine_key("LocalDirectory\\c=SE");
    std::vector<std::uint8_t> binary(256);
    // Each possible byte value occurs once, including zero and those above 0x7F.
    for (int i = 0; i < 256; ++i) binary[std::size_t(i)] = std::uint8_t(i);
    std::vector<std::uint8_t> big(60000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7 + 3);
    // The list mixes an empty value, all byte values, a long value and a lone zero byte, so
    // neither emptiness nor a zero may be taken as the end of the list or of a value.
    const std::vector<std::vector<std::uint8_t>> values = {{}, binary, big, {0}};
    {
        // The object is gone at the end of this block, so the checks below read through a newly
        // opened one.
        Ref<IDsObject> o = open("c=SE");
        DsValueList list;
        std::vector<std::span<const std::uint8_t>> spans(values.begin(), values.end());
        ASSERT_EQ(list.assign(spans), 0u);
        ASSERT_EQ(o->set_attribute_value("data", list.get()), 0u) << VeskGetErrorDesc();
        // A stored entry writes through: write has nothing left to do.
        EXPECT_EQ(o->write(), 0u);
    }
    // The stored form: count, then length and bytes of each value.
    std::vector<std::uint8_t> raw = raw_attribute("c=SE", "data");
    ASSERT_GE(raw.size(), 2u);
    // The count is two bytes, high byte first: 0 and 4 for the four values.
    EXPECT_EQ(raw[0] << 8 | raw[1], 4);
    // Two bytes of count, four lengths of two bytes and 60257 bytes of data make 60267.
    EXPECT_EQ(raw.size(), 2 + 4 * 2 + 0 + 256 + 60000 + 1);
    Ref<IDsObject> o = open("c=SE");
    DsValueList got;
    // Stored as "data" and asked for as "DATA": attribute names match without regard to case.
    ASSERT_EQ(o->get_attribute_value("DATA", got.get()), 0u);
    ASSERT_EQ(got.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto v = got.at(i);
        EXPECT_EQ(std::vector<std::uint8_t>(v.begin(), v.end()), values[i]) << i;
    }
}

TEST_F(LocalDirectoryTest, RefusesWhatTheSixteenBitFieldsCannotHold) {
    machine_key("LocalDirectory\\c=SE");
    Ref<IDsObject> o = open("c=SE");
    ASSERT_EQ(set_values(o.get(), "kept", {"old"}), 0u);
    // 65536 is one more than a two-byte length can express; cut to 16 bits it would be stored as
    // 0.
    std::vector<std::uint8_t> long_value(65536, 'a');
    std::vector<std::span<const std::uint8_t>> one = {long_value};
    DsValueList list;
    ASSERT_EQ(list.assign(one), 0u);
    EXPECT_EQ(o->set_attribute_value("kept", list.get()), 500u);
    // 65535 is the largest length that fits in two bytes, so it must still be accepted.
    std::vector<std::uint8_t> max_value(65535, 'b');
    std::vector<std::span<const std::uint8_t>> max_one = {max_value};
    ASSERT_EQ(list.assign(max_one), 0u);
    EXPECT_EQ(o->set_attribute_value("max", list.get()), 0u) << VeskGetErrorDesc();
    // The number of values has the same limit as a length: 65536 one-letter values are refused
    // although each of them is short.
    std::vector<std::string_view> many(65536, "v");
    ASSERT_EQ(list.assign_texts(many), 0u);
    EXPECT_EQ(o->set_attribute_value("kept", list.get()), 500u);
    // The refused changes left the stored values alone.
    EXPECT_EQ(values_of(open("c=SE").get(), "kept"), std::vector<std::string>{"old"});
    Ref<IDsAttribute> a;
    ASSERT_EQ(o->get_attribute("kept", a.put()), 0u);
    Buffer b;
    ASSERT_EQ(b.assign(long_value.data(), long_value.size()), 0u);
    // Adding or replacing a single value is held to the same length limit as setting the whole
    // list.
    EXPECT_EQ(a->add_value(&b), 500u);
    Buffer old_value;
    ASSERT_EQ(old_value.assign("old", 3), 0u);
    EXPECT_EQ(a->replace_value(&old_value, &b), 500u);
}

TEST_F(LocalDirectoryTest, RawStoredFormsLoadAsTheyStand) {
    machine_key("LocalDirectory\\c=SE");
    // count 0; one empty value; a count larger than the values present; a
    // length beyond the bytes; a value of another type.
    put_raw_attribute("c=SE", "none", {0, 0});
    // Count 1, then length 0: one value that is empty, unlike the count 0 above, which is no value
    // at all.
    put_raw_attribute("c=SE", "empty", {0, 1, 0, 0});
    // The count says 3 but the bytes end after "x" and "yz"; loading yields these two and no
    // error.
    put_raw_attribute("c=SE", "short", {0, 3, 0, 1, 'x', 0, 2, 'y', 'z'});
    // The second length asks for 9 bytes and only one is left. That value is dropped and the "x"
    // before it is kept.
    put_raw_attribute("c=SE", "cut", {0, 2, 0, 1, 'x', 0, 9, 'y'});
    auto key = machine_key("LocalDirectory\\c=SE");
    set_string(key.get(), "text", "ignored");
    Ref<IDsObject> o = open("c=SE");
    ASSERT_TRUE(o);
    std::uint32_t rc = 0;
    EXPECT_EQ(values_of(o.get(), "none", &rc), std::vector<std::string>{});
    // An attribute without values still exists, so reading it succeeds; a missing one gives 3, as
    // "text" does below.
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(values_of(o.get(), "empty"), std::vector<std::string>{""});
    EXPECT_EQ(values_of(o.get(), "short"), (std::vector<std::string>{"x", "yz"}));
    EXPECT_EQ(values_of(o.get(), "cut"), std::vector<std::string>{"x"});
    values_of(o.get(), "text", &rc);
    // The registry value "text" is a string, and an entry does not show it as an attribute.
    EXPECT_EQ(rc, 3u);
}

TEST_F(LocalDirectoryTest, AttributeAndValueOperationsWriteThrough) {
    machine_key("LocalDirectory\\c=SE");
    Ref<IDsObject> o = open("c=SE");
    Ref<IDsAttribute> a;
    ASSERT_EQ(o->add_attribute("mail", a.put()), 0u);
    Ref<IDsAttribute> dup;
    // MAIL collides with mail, since names are compared without regard to case.
    EXPECT_EQ(o->add_attribute("MAIL", dup.put()), 6308u);
    Buffer x, y, z;
    ASSERT_EQ(x.assign("x", 1), 0u);
    ASSERT_EQ(y.assign("y", 1), 0u);
    ASSERT_EQ(z.assign("z", 1), 0u);
    EXPECT_EQ(a->add_value(&x), 0u);
    EXPECT_EQ(a->add_value(&y), 0u);
    // The values of an attribute form a set: adding "x" again gives 508 and leaves the list as it
    // was.
    EXPECT_EQ(a->add_value(&x), 508u);
    // Each check opens the entry anew, which shows that the change reached the registry without a
    // call to write.
    EXPECT_EQ(values_of(open("c=SE").get(), "mail"), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(a->replace_value(&x, &z), 0u);
    // "x" became "z" in the call before, so there is no longer an old value to replace.
    EXPECT_EQ(a->replace_value(&x, &z), 6307u);
    EXPECT_EQ(a->del_value(&y), 0u);
    EXPECT_EQ(a->del_value(&y), 6307u);
    EXPECT_EQ(values_of(open("c=SE").get(), "mail"), std::vector<std::string>{"z"});
    EXPECT_EQ(a->del_value(&z), 0u);
    // The last value gone: a two-byte value with count 0 stays.
    EXPECT_EQ(raw_attribute("c=SE", "mail"), (std::vector<std::uint8_t>{0, 0}));
    // Starts at 1 so that the 0 checked below must come from the call.
    std::uint32_t rc = 1;
    EXPECT_TRUE(values_of(open("c=SE").get(), "mail", &rc).empty());
    EXPECT_EQ(rc, 0u);
    // list_values and list_attributes enumerate in order and end with 2.
    ASSERT_EQ(set_values(o.get(), "cn", {"one", "two"}), 0u);
    Ref<IDsObject> reread = open("c=SE");
    std::vector<std::string> names;
    // The caller keeps the position of the enumeration here. It starts as null and is null again
    // once the end is reached, which lets the same variable serve list_values further down.
    IBase* it = nullptr;
    char* name = nullptr;
    while (reread->list_attributes(&it, &name) == 0) names.push_back(take_string(name));
    EXPECT_EQ(it, nullptr);
    EXPECT_EQ(names, (std::vector<std::string>{"mail", "cn"}));
    Ref<IDsAttribute> cn;
    ASSERT_EQ(reread->get_attribute("CN", cn.put()), 0u);
    std::vector<std::string> got;
    Buffer v;
    while (cn->list_values(&it, &v) == 0) got.emplace_back(reinterpret_cast<char*>(v.data), v.size);
    EXPECT_EQ(it, nullptr);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(o->del_attribute("nothing"), 6309u);
    EXPECT_EQ(o->del_attribute("Mail"), 0u);
    // Deleting the attribute removes its registry value altogether, whereas deleting its last
    // value left the two-byte form.
    EXPECT_TRUE(raw_attribute("c=SE", "mail").empty());
    Ref<IDsAttribute> gone;
    EXPECT_EQ(open("c=SE")->get_attribute("mail", gone.put()), 3u);
}

TEST_F(LocalDirectoryTest, NewEntriesReachTheRegistryOnlyOnWrite) {
    machine_key("LocalDirectory\\c=SE");
    auto c = container("c=SE");
    DsStringList classes;
    ASSERT_EQ(classes.assign(std::vector<std::string_view>{"person", "top"}), 0u);
    Ref<IDsObject> o;
    ASSERT_EQ(c->create_object("cn=Alice", classes.get(), o.put()), 0u);
    // The entry is not stored yet, so the attribute stays with the object until write, which
    // stores the key and all values together.
    ASSERT_EQ(set_values(o.get(), "mail", {"alice@example.org"}), 0u);
    EXPECT_FALSE(local_key_exists("c=SE\\cn=Alice"));
    ASSERT_EQ(o->write(), 0u) << VeskGetErrorDesc();
    EXPECT_TRUE(local_key_exists("c=SE\\cn=Alice"));
    Ref<IDsObject> read = open("cn=Alice,c=SE");
    // The classes given to create_object come back as the objectclass attribute, in the order
    // given.
    EXPECT_EQ(values_of(read.get(), "objectclass"), (std::vector<std::string>{"person", "top"}));
    EXPECT_EQ(values_of(read.get(), "mail"), std::vector<std::string>{"alice@example.org"});
    // The relative name does not become an attribute.
    std::uint32_t rc = 0;
    values_of(read.get(), "cn", &rc);
    EXPECT_EQ(rc, 3u);
    Ref<IDsObject> again;
    // With the key in place a second entry of that name is refused when it is created, not only
    // when it is written.
    EXPECT_EQ(c->create_object("cn=Alice", classes.get(), again.put()), 508u);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Object already exists"), std::string::npos);
}

TEST_F(LocalDirectoryTest, ChildrenAreListedAndCountedFromTheRegistry) {
    // One call makes the whole path, so c=SE, o=One and cn=Deep are all entries.
    machine_key("LocalDirectory\\c=SE\\o=One\\cn=Deep");
    machine_key("LocalDirectory\\c=NO");
    Ref<IDsContainer> root = container("");
    ASSERT_TRUE(root);
    // No value was stored for the root here, yet it reports these two object classes.
    EXPECT_EQ(values_of(root.get(), "objectClass"), (std::vector<std::string>{"top", "quipuNonLeafObject"}));
    std::vector<std::string> top = children_of(root.get());
    ASSERT_EQ(top.size(), 2u);
    // The listed names are relative and must work as they are in open_object of the same
    // container.
    for (const auto& rel : top) {
        Ref<IDsObject> child;
        EXPECT_EQ(root->open_object(rel.c_str(), nullptr, child.put()), 0u) << rel;
    }
    std::uint32_t count = 0;
    EXPECT_EQ(root->get_object_count(&count), 0u);
    EXPECT_EQ(count, 2u);
    // The list is kept, the count is taken anew.
    machine_key("LocalDirectory\\c=FI");
    // root keeps the two names from its first listing, though c=FI now exists, while
    // get_object_count below sees three.
    EXPECT_EQ(children_of(root.get()).size(), 2u);
    EXPECT_EQ(root->get_object_count(&count), 0u);
    EXPECT_EQ(count, 3u);
    auto leaf = container("cn=Deep,o=One,c=SE");
    ASSERT_TRUE(leaf);
    IBase* it = nullptr;
    char* name = nullptr;
    // An entry without children can be used as a container too; its first list call reports the
    // end with 2 and leaves the iterator null.
    EXPECT_EQ(leaf->list_objects(&it, &name), 2u);
    EXPECT_EQ(it, nullptr);
    // Only direct children are listed: cn=Deep, one level further down, is missing.
    EXPECT_EQ(children_of(container("c=SE").get()), std::vector<std::string>{"o=One"});
}

TEST_F(LocalDirectoryTest, DeletingAnEntryRemovesItsSubtree) {
    machine_key("LocalDirectory\\c=SE\\o=One\\cn=Deep");
    machine_key("LocalDirectory\\c=SE\\o=Two");
    // No write follows; the deletion takes effect at once and takes cn=Deep along, while the
    // sibling o=Two stays.
    ASSERT_EQ(open("o=One,c=SE")->delete_object(), 0u);
    EXPECT_FALSE(local_key_exists("c=SE\\o=One\\cn=Deep"));
    EXPECT_FALSE(local_key_exists("c=SE\\o=One"));
    EXPECT_TRUE(local_key_exists("c=SE\\o=Two"));
    open("cn=Deep,o=One,c=SE", 6305);
}

TEST_F(LocalDirectoryTest, SearchesCompareValuesExactlyAndNamesWithoutCase) {
    // The entry is already written by create, so the addresses set afterwards are stored directly.
    // A failed ASSERT leaves only this lambda, not the test.
    auto add = [&](const std::string& parent, const std::string& rel, std::vector<std::string_view> mail) {
        Ref<IDsObject> o = create(parent, rel);
        ASSERT_TRUE(o);
        ASSERT_EQ(set_values(o.get(), "mail", mail), 0u);
    };
    machine_key("LocalDirectory\\c=SE");
    add("c=SE", "o=Org", {"org@example.org"});
    add("o=Org,c=SE", "cn=Alice", {"Alice@example.org", "a*(b)\\c"});
    add("o=Org,c=SE", "cn=Bob", {"bob@example.org"});
    // Deep lies below Bob and has the same address, so a match must not stop the search from going
    // further down.
    add("cn=Bob,o=Org,c=SE", "cn=Deep", {"bob@example.org"});
    struct Case {
        const char* filter;
        std::uint32_t rc;
        std::vector<std::string> names;
    };
    // A filter without parentheses is compared literally: "mail=*" looks for a value that is a
    // single asterisk and finds none. Within parentheses a backslash and two hex digits stand for
    // one byte, so a\2a\28b\29\5cc means a*(b)\c, and the unfinished escape a\2 matches nothing.
    const std::vector<Case> cases = {
        {"mail=Alice@example.org", 0, {"local://cn=Alice,o=Org,c=SE"}},
        {"MAIL=Alice@example.org", 0, {"local://cn=Alice,o=Org,c=SE"}},
        {"==mail=Alice@example.org", 0, {"local://cn=Alice,o=Org,c=SE"}},
        {"mail=alice@example.org", 6305, {}},
        {"mail=bob@example.org", 0, {"local://cn=Bob,o=Org,c=SE", "local://cn=Deep,cn=Bob,o=Org,c=SE"}},
        {"mail=a*(b)\\c", 0, {"local://cn=Alice,o=Org,c=SE"}},
        {"(mail=a\\2a\\28b\\29\\5cc)", 0, {"local://cn=Alice,o=Org,c=SE"}},
        {"(mail=Alice@example.org)", 0, {"local://cn=Alice,o=Org,c=SE"}},
        {"(mail=a\\2)", 6305, {}},
        {"mail=*", 6305, {}},
        {"mail=", 6305, {}},
        {"mail", 6305, {}},
        // The base itself is never part of the result.
        {"mail=org@example.org", 6305, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        // The names are compared with their order, so cn=Bob has to come before the cn=Deep below
        // it.
        EXPECT_EQ(search("o=Org,c=SE", c.filter, c.rc), c.names);
    }
    // Started from the root, the search does find o=Org, which was left out above when it was the
    // base.
    EXPECT_EQ(search("", "mail=org@example.org"), std::vector<std::string>{"local://o=Org,c=SE"});
    // A container searches below itself the same way.
    Ref<IDsSearch> s;
    // Bob has this address himself but is the base here, so Deep is the only result and the next
    // call gives 2.
    ASSERT_EQ(container("cn=Bob,o=Org,c=SE")->search("mail=bob@example.org", nullptr, s.put()), 0u);
    Ref<IDsObject> found;
    ASSERT_EQ(s->next(found.put()), 0u);
    EXPECT_EQ(s->next(found.put()), 2u);
}

TEST_F(LocalDirectoryTest, AnEscapedZeroByteMatchesABinaryValue) {
    machine_key("LocalDirectory\\c=SE");
    Ref<IDsObject> o = create("c=SE", "cn=Z");
    // The value has a zero in the middle; a comparison that stopped there would see only "a".
    const std::uint8_t bytes[] = {'a', 0, 'b'};
    std::vector<std::span<const std::uint8_t>> one = {bytes};
    DsValueList list;
    ASSERT_EQ(list.assign(one), 0u);
    ASSERT_EQ(o->set_attribute_value("uid", list.get()), 0u);
    EXPECT_EQ(search("c=SE", "(uid=a\\00b)"), std::vector<std::string>{"local://cn=Z,c=SE"});
}

} // namespace
} // namespace vesk::testing

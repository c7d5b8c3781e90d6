// The generic rac3 object on small tree classes of the test's own, and the
// rules of the root's allow-lists.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/rac/rac_object.h"
#include "agent/rac/rac_root.h"
#include "core/runtime/base/errors.h"
#include "testing/temp_root.h"

namespace vesk::agent::rac {
namespace {

namespace fs = std::filesystem;

// An object with a readable "name" and "kind", a write-only "secret" and a
// method "close"; "kind" appears twice, the second row readable too.
class Node final : public CRacObject {
public:
    Node(std::string name, std::string kind) : name_(std::move(name)), kind_(std::move(kind)) {}
    // Each row holds a name and up to three handlers, for reading, writing and calling; a null
    // handler means that access is refused. The row with the null name ends the table. Handlers
    // cast the object to Node, so the table fits Node objects alone. It is static, so the returned
    // pointer stays valid.
    const RacMember* get_member_table() const override {
        static const RacMember table[] = {
            {"name", [](CRacObject& s, std::string& v) { v = static_cast<Node&>(s).name_; return 0u; }, nullptr,
             nullptr},
            {"kind", [](CRacObject& s, std::string& v) { v = static_cast<Node&>(s).kind_; return 0u; }, nullptr,
             nullptr},
            {"broken", [](CRacObject&, std::string&) { return 504u; }, nullptr, nullptr},
            {"secret", nullptr, [](CRacObject& s, std::string_view v) {
                 // Copies the text into the node's own string, as a view does not keep its
                 // characters alive.
                 static_cast<Node&>(s).secret_ = v;
                 return 0u;
             }, nullptr},
            {"kind", [](CRacObject&, std::string& v) { v = "alias"; return 0u; }, nullptr, nullptr},
            {"close", nullptr, nullptr, [](CRacObject& s, const RacArgs& a, std::string& r) {
                 static_cast<Node&>(s).args_ = a;
                 r = "closed";
                 return 0u;
             }},
            {nullptr, nullptr, nullptr, nullptr},
        };
        return table;
    }
    // Public, so that a test can see what the write handler and the method received.
    std::string secret_;
    RacArgs args_;

private:
    // Private, so a Node cannot live on the stack or be deleted directly. It is made with new and
    // ends when its last reference is released.
    ~Node() override = default;
    std::string name_, kind_;
};

// adopt takes over the reference from new without adding one, so nothing is left over when the
// holder goes.
sComMember<Node> node(const std::string& name, const std::string& kind = "x") {
    return sComMember<Node>::adopt(new Node(name, kind));
}

// root -> {r1 -> {a}, r2 -> {b -> {c}}}
struct Tree {
    // The tree holds its own reference to each node besides the parents' ones, so a node taken out
    // of its parent can still be used by the test.
    sComMember<Node> root = node("root", "root"), r1 = node("r1"), r2 = node("r2"), a = node("a", "leaf"),
                     b = node("b"), c = node("c", "leaf");
    // The child names equal the nodes' "name" attributes, so a search by name leads to a path made
    // of the same words.
    Tree() {
        root->set_child("r1", r1.get());
        root->set_child("r2", r2.get());
        r1->set_child("a", a.get());
        r2->set_child("b", b.get());
        b->set_child("c", c.get());
    }
};

TEST(RacModelSplit, SplitsAtEveryBar) {
    struct Case {
        const char* text;
        std::vector<std::string> parts;
    } cases[] = {
        {"", {}},           {"a", {"a"}},           {"a|b", {"a", "b"}},     {"a||b", {"a", "", "b"}},
        {"a|", {"a"}},      {"|a", {"", "a"}},      {"|", {""}},             {"a|b|", {"a", "b"}},
        {"||", {"", ""}},
    };
    // The rule behind the table: each bar ends a part, and an empty part after the last bar is
    // dropped. So "a|" gives {"a"}, while "||" gives two empty parts and not three.
    for (const auto& c : cases) EXPECT_EQ(RacSplitPath(c.text), c.parts) << '"' << c.text << '"';
    EXPECT_EQ(RacBoolText(true), "true");
    EXPECT_EQ(RacIntText(-12), "-12");
}

// Which handler a row lacks decides the refusal: no reader means "write only", no writer means
// "read only". A name without a row is not found.
TEST(RacModelAccess, AttributesMethodsAndTheirRefusals) {
    auto n = node("n1", "k1");
    std::string v;
    EXPECT_EQ(n->get_attribute("name", v), 0u);
    EXPECT_EQ(v, "n1");
    // "close" is a method and has neither reader nor writer, so it is refused both ways, here and
    // in the write below.
    EXPECT_EQ(n->get_attribute("close", v), E_ACCESS_DENIED);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Attribute is write only"), std::string::npos);
    EXPECT_EQ(n->get_attribute("secret", v), E_ACCESS_DENIED);
    EXPECT_EQ(n->set_attribute("close", "x"), E_ACCESS_DENIED);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("Attribute is read only"), std::string::npos);
    EXPECT_EQ(n->set_attribute("secret", "s3"), 0u);
    EXPECT_EQ(n->secret_, "s3");
    EXPECT_EQ(n->get_attribute("nothing", v), E_NOT_FOUND);
    // The empty name has a meaning for reading only, where it lists the attributes; writing to it
    // finds nothing.
    EXPECT_EQ(n->set_attribute("", "x"), E_NOT_FOUND);
    EXPECT_EQ(n->call_method("name", {}, v), E_NOT_FOUND) << "an attribute is no method";
    EXPECT_EQ(n->call_method("close", {"a", ""}, v), 0u);
    EXPECT_EQ(v, "closed");
    // The arguments arrive unchanged, the empty one included.
    EXPECT_EQ(n->args_, (RacArgs{"a", ""}));
    // Readable rows in order, the failing one left out, the first "kind" row
    // for reading but both listed.
    EXPECT_EQ(n->get_attribute("", v), 0u);
    EXPECT_EQ(v, "name=n1|kind=k1|kind=alias");
    // The listing shows both "kind" rows, but a read by name stops at the first one.
    EXPECT_EQ(n->get_attribute("kind", v), 0u);
    EXPECT_EQ(v, "k1");
}

// Opens nodes by path, lists direct children, and searches a tree for an attribute value, then
// changes the tree and opens again.
TEST(RacModelTree, OpenListAndFind) {
    Tree t;
    sComMember<IRacObject> o;
    std::string v;
    // An empty path means the object itself.
    ASSERT_EQ(t.root->open_object("", o.put()), 0u);
    EXPECT_EQ(o.get(), static_cast<IRacObject*>(t.root.get()));
    ASSERT_EQ(t.root->open_object("r2|b|c", o.put()), 0u);
    EXPECT_EQ(o.get(), static_cast<IRacObject*>(t.c.get()));
    EXPECT_EQ(t.root->open_object("r2|x", o.put()), E_NOT_FOUND);
    EXPECT_EQ(t.root->open_object("r2|", o.put()), 0u) << "a trailing bar names nothing more";
    EXPECT_EQ(t.root->open_object("|r2", o.put()), E_NOT_FOUND) << "a leading bar names an empty child";

    std::vector<std::string> names;
    ASSERT_EQ(t.root->list_children(names), 0u);
    EXPECT_EQ(names, (std::vector<std::string>{"r1", "r2"}));
    names.clear();
    // A leaf succeeds with an empty list; having no children is no error.
    ASSERT_EQ(t.a->list_children(names), 0u);
    EXPECT_TRUE(names.empty());

    // The search begins with the start object itself, so "kind" = "root" gives the empty path.
    // "alias" matches there too, since the second "kind" row is compared as well. An empty path
    // also comes with a failure, so the code has to tell the two apart.
    struct Case {
        const char* attribute;
        const char* value;
        std::uint32_t rc;
        const char* path;
    } cases[] = {
        {"kind", "root", 0, ""},  {"name", "c", 0, "r2|b|c"}, {"kind", "leaf", 0, "r1|a"},
        {"kind", "alias", 0, ""}, {"name", "zz", E_NOT_FOUND, ""}, {"nothing", "", E_NOT_FOUND, ""},
    };
    for (const auto& c : cases) {
        std::string path;
        EXPECT_EQ(t.root->find_object(c.attribute, c.value, path), c.rc) << c.attribute << "=" << c.value;
        EXPECT_EQ(path, c.path) << c.attribute << "=" << c.value;
    }
    // Text already in the path is kept as a prefix: starting at r2 with "r2" gives "r2|b|c", the
    // path as seen from the root.
    std::string below = "r2";
    EXPECT_EQ(t.r2->find_object("name", "c", below), 0u);
    EXPECT_EQ(below, "r2|b|c");

    t.root->remove_child("r2");
    EXPECT_EQ(t.root->open_object("r2|b", o.put()), E_NOT_FOUND);
    // r1 now leads to b, so its child is c and no longer a.
    t.root->set_child("r1", t.b.get());
    ASSERT_EQ(t.root->open_object("r1|c", o.put()), 0u) << "set_child replaces the child";
}

// An entry without a suffix permits kinds 0 and 1; kinds 2 and 3 need an entry marked "
// credentials".
TEST(RacModelSearchList, OnlyListedPrefixesAndKinds) {
    const std::vector<std::string> list = {"https://dir.example.org/search", "LDAP://Ldap.Example.org",
                                           "https://creds.example.org/ credentials"};
    struct Case {
        const char* url;
        std::uint32_t kind;
        bool allowed;
    } cases[] = {
        {"https://dir.example.org/search?q=1", 0, true},
        {"HTTPS://DIR.example.org/search/x", 1, true},
        {"https://dir.example.org/searchx", 0, false},
        {"https://dir.example.org/Search", 0, false},
        {"https://dir.example.org.evil/search", 0, false},
        {"https://dir.example.org@evil/search", 0, false},
        {"http://dir.example.org/search", 0, false},
        {"ldap://ldap.example.org/o=x??sub", 0, true},
        {"ldap://ldap.example.org:1389/o=x", 0, false},
        {"https://dir.example.org/search", 2, false},
        {"https://dir.example.org/search", 3, false},
        {"https://creds.example.org/x", 2, true},
        {"https://creds.example.org/x", 3, true},
        {"file:///etc/passwd", 0, false},
    };
    // Scheme and host match in any case, the path does not, so "/Search" is refused. After the
    // entry's text the address must end or go on with a separator: "/search/x" passes, "/searchx"
    // does not. A port that is not in the entry is refused as well.
    for (const auto& c : cases) EXPECT_EQ(rac_search_allowed(c.url, c.kind, list), c.allowed) << c.url;
    // An empty list permits nothing.
    EXPECT_FALSE(rac_search_allowed("https://dir.example.org/search", 0, {}));
}

// The file has to lie in a permitted folder both as written and once links are followed.
TEST(RacModelP12Path, OnlyFilesInTheAllowedFolders) {
    testing::TempRoot root;
    const fs::path down = root.path() / "Downloads", data = root.path() / "data", other = root.path() / "other";
    for (const auto& d : {down, data, other}) fs::create_directories(d);
    for (const auto& f : {down / "a.p12", other / "b.p12", data / "c.p12"}) std::ofstream(f) << "x";
    // Both links sit inside the permitted folder but lead out of it, one as a file and one as a
    // folder on the way.
    fs::create_symlink(other / "b.p12", down / "link.p12");
    fs::create_directory_symlink(other, down / "dirlink");
    const std::vector<fs::path> folders = {down, data};
    struct Case {
        fs::path path;
        std::uint32_t rc;
    } cases[] = {
        {down / "a.p12", 0},
        {data / "c.p12", 0},
        {other / "b.p12", E_ACCESS_DENIED},
        {down / "link.p12", E_ACCESS_DENIED},
        {down / "dirlink" / "b.p12", E_ACCESS_DENIED},
        {down / ".." / "other" / "b.p12", E_ACCESS_DENIED},
        {down / ".." / "Downloads" / "a.p12", E_ACCESS_DENIED},
        {"a.p12", E_ACCESS_DENIED},
        {down, E_ACCESS_DENIED},
        {down / "missing.p12", 102},
    };
    // A path with ".." is refused even when it leads back to a permitted file, as with
    // Downloads/../Downloads. A relative path and the folder itself are refused too. A missing
    // file in a permitted folder gets 102 instead of a denial.
    for (const auto& c : cases) {
        fs::path real;
        EXPECT_EQ(rac_p12_path(c.path.string(), folders, real), c.rc) << c.path;
    }
    fs::path real;
    ASSERT_EQ(rac_p12_path((down / "missing.p12").string(), folders, real), 102u);
    // The text names the path that was asked for, so the caller can see which file is missing.
    EXPECT_EQ(std::string(VeskGetErrorDesc()), "File not found: " + (down / "missing.p12").string());
}

} // namespace
} // namespace vesk::agent::rac

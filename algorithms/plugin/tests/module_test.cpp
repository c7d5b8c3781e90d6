// The plug-in's registration table as the registry shows it: every record
// listed once in identifier order, lookups by name and OID, the kind as half
// of every key.
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "algorithms/plugin/tests/plugin_records.h"
#include "core/asn1/oid.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"

namespace vesk {
namespace {

using testing::PluginTest;

using testing::kPluginRecords;
using Record = testing::PluginRecord;


std::string contents_of(const char* dotted) {
    std::uint8_t* data = nullptr;
    std::uint64_t length = 0;
    EXPECT_EQ(VeskStringToOid(dotted, &data, &length), 0u) << dotted;
    std::string s(reinterpret_cast<const char*>(data), length);
    VeskBufferFree(data);
    return s;
}

Buffer buffer_of(const std::string& bytes) {
    Buffer b;
    EXPECT_EQ(b.assign(bytes.data(), bytes.size()), 0u);
    return b;
}

using Listed = testing::ListedAlg;
using testing::list_registered_algs;

TEST_F(PluginTest, ListsEveryRecordOnceInIdentifierOrder) {
    std::vector<Listed> got = list_registered_algs();
    ASSERT_EQ(got.size(), std::size(testing::kPluginRecords));
    EXPECT_EQ(got, testing::expected_listing(contents_of));
}

TEST_F(PluginTest, RunningTheEntryAgainReplacesEntriesWithoutAddingAny) {
    // RTLD_NOLOAD gives a handle only if the module is already in the process, so the entry runs
    // again in that same copy and no fresh one is loaded.
    void* module = dlopen(VESK_ALG_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr);
    auto init = reinterpret_cast<std::uint32_t (*)()>(dlsym(module, "VeskInitModule"));
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(init(), 0u);
    // The whole list is compared, so a second run that added records or changed their order would
    // show.
    EXPECT_EQ(list_registered_algs(), testing::expected_listing(contents_of));
}

TEST_F(PluginTest, ListingDescribesTheRandomRecord) {
    for (const Listed& l : list_registered_algs()) {
        if (l.name != "random") continue;
        EXPECT_EQ(l.kind, 5u);
        EXPECT_EQ(l.oid, std::string("\x2A\x85\x72\x36\x02\x01", 6));
        return;
    }
    // Reached only when no entry matched; without it a missing record would let the test pass.
    FAIL() << "random not listed";
}

TEST_F(PluginTest, HashesAreFoundByNameAndByOid) {
    for (const Record& r : kPluginRecords) {
        if (r.kind != 2) continue;
        SCOPED_TRACE(r.name);
        std::string oid = contents_of(r.dotted);
        Buffer oid_buffer = buffer_of(oid);

        Ref<IAlgAlgorithm> by_name, by_id;
        ASSERT_EQ(VeskAlgFromName(r.name, AlgType::hash, Buffer{}, by_name.put()), 0u);
        ASSERT_EQ(VeskAlgFromId(oid_buffer, AlgType::hash, Buffer{}, by_id.put()), 0u);
        // Both references are still held here, so equal addresses could only mean a shared object.
        EXPECT_NE(by_name.get(), by_id.get()) << "every lookup makes a new object";

        for (IAlgAlgorithm* alg : {by_name.get(), by_id.get()}) {
            LibString name;
            ASSERT_EQ(alg->get_name(name.put()), 0u);
            EXPECT_STREQ(name.c_str(), r.name);
            Buffer id;
            ASSERT_EQ(alg->get_id(id), 0u);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.data), id.size), oid);
            // 99 is not an expected kind, so a call that succeeds without writing it is noticed.
            std::uint32_t kind = 99;
            ASSERT_EQ(alg->get_type(kind), 0u);
            EXPECT_EQ(kind, 2u);
        }
        Ref<IAlgHash> typed;
        EXPECT_EQ(alg_from_name(r.name, AlgType::hash, typed), 0u);
        EXPECT_TRUE(typed);
    }
}

TEST_F(PluginTest, IdentifierConstantsReachTheirFactories) {
    Ref<IAlgHash> sha256;
    ASSERT_EQ(alg_from_oid(oidSha256, AlgType::hash, sha256), 0u);
    std::uint32_t size = 0;
    ASSERT_EQ(sha256->get_size(size), 0u);
    EXPECT_EQ(size, 32u);
}

TEST_F(PluginTest, ModuleExportsOnlyItsEntry) {
    // -D reads the dynamic symbol table and --defined-only leaves out imports, so what remains is
    // what the module exports.
    std::string command = std::string("nm -D --defined-only '") + VESK_ALG_MODULE_PATH + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> symbols;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        // A line reads address, type, name. With a 16-digit address the last blank is at index 18
        // and the type letter at 17. With no blank at all, blank + 1 wraps to 0 and the whole line
        // is taken as the name.
        std::size_t blank = l.rfind(' ');
        std::string type = blank != std::string::npos && blank >= 2 ? l.substr(blank - 1, 1) : "";
        if (type == "A") continue; // the version node
        symbols.push_back(l.substr(blank + 1));
    }
    // pclose is evaluated first, so the pipe is closed in either case. A failure without symbols
    // skips the test; a failure after some were read goes on to the checks.
    if (pclose(pipe) != 0 && symbols.empty()) GTEST_SKIP() << "nm is not available";
    std::string all;
    for (const std::string& name : symbols) all += name + " ";
    ASSERT_EQ(symbols.size(), 1u) << all;
    // Drops a version suffix from the first @ on. Without one, find gives npos and the whole name
    // is compared.
    EXPECT_EQ(symbols[0].substr(0, symbols[0].find('@')), "VeskInitModule");
}

struct Miss {
    const char* name;
    std::uint32_t kind;
};

TEST_F(PluginTest, NameLookupsNeedTheExactNameAndKind) {
    // Names under a kind they do not belong to, names in another letter case, and the empty name:
    // the lookup neither folds case nor falls back to another kind.
    const Miss misses[] = {{"sha1", 6}, {"SHA1", 2}, {"Sha256", 2}, {"md5", 3}, {"hmac-sha1", 2}, {"", 2}};
    for (const Miss& m : misses) {
        SCOPED_TRACE(m.name);
        Ref<IAlgAlgorithm> alg;
        EXPECT_EQ(VeskAlgFromName(m.name, static_cast<AlgType>(m.kind), Buffer{}, alg.put()), E_ALG_NOT_FOUND);
        EXPECT_FALSE(alg);
        // The name is echoed as it was given; for the empty name the text ends in a blank.
        EXPECT_EQ(std::string(VeskGetErrorDesc()), std::string("Failed to locate algorithm ") + m.name);
    }
}

TEST_F(PluginTest, OidLookupsNeedTheKindAndReportTheDottedOid) {
    Buffer sha1 = buffer_of(contents_of("1.3.14.3.2.26"));
    Ref<IAlgAlgorithm> alg;
    // The identifier is that of SHA-1, a hash, so asking for it as a signature must miss.
    EXPECT_EQ(VeskAlgFromId(sha1, AlgType::signature, Buffer{}, alg.put()), E_ALG_NOT_FOUND);
    EXPECT_FALSE(alg);
    EXPECT_STREQ(VeskGetErrorDesc(), "Failed to locate algorithm 1.3.14.3.2.26");

    Buffer unknown = buffer_of(contents_of("1.2.3.4"));
    EXPECT_EQ(VeskAlgFromId(unknown, AlgType::hash, Buffer{}, alg.put()), E_ALG_NOT_FOUND);
    // The dotted form is rebuilt from the octets, so the text is complete even for an identifier
    // without a record.
    EXPECT_STREQ(VeskGetErrorDesc(), "Failed to locate algorithm 1.2.3.4");
}

} // namespace
} // namespace vesk

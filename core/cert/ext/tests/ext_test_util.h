#pragma once
// Helpers of the extension tests: bytes and hex, a temporary folder, the
// openssl CLI, and the extension records of a certificate or CRL found with
// the ASN.1 runtime's generic tree (OID, criticality, extnValue contents).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/command.h"
#include "testing/der_bytes.h"
#include "core/cert/ext/ext_base.h"
#include "core/runtime/base/errors.h"

namespace vesk::ext_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using vesk::testing::der_bytes::hex;
using vesk::testing::der_bytes::to_hex;
using vesk::testing::der_bytes::buf;
using vesk::testing::der_bytes::bytes;
using vesk::testing::der_bytes::last_error;
using vesk::testing::der_bytes::run;

using vesk::testing::read_file;

using vesk::testing::TempDir;

// Runs a command in the folder; fails the test when it does not succeed.
inline void sh(const TempDir& dir, const std::string& cmd) {
    int status = 0;
    const std::string out = run("cd '" + dir.path().string() + "' && " + cmd + " 2>&1", &status);
    ASSERT_EQ(status, 0) << cmd << "\n" << out;
}

struct ExtRecord {
    std::string oid;  // dotted
    bool critical = false;
    Bytes value;      // extnValue contents: the DER of the extension value
};

// Every Extension ::= SEQUENCE { OID, [BOOLEAN], OCTET STRING } in the tree.
inline void collect(const Asn1Tree& t, std::vector<ExtRecord>* out) {
    const auto& c = t.children();
    if (t.tag() == 16 && (c.size() == 2 || c.size() == 3) && c.front().tag() == 6 && c.back().tag() == 4 &&
        !c.back().constructed() && (c.size() == 2 || c[1].tag() == 1)) {
        ExtRecord r;
        auto o = c.front().contents();
        r.oid = Asn1OidToString(o.data(), o.size());
        r.critical = c.size() == 3 && !c[1].contents().empty() && c[1].contents()[0] != 0;
        r.value = bytes(c.back().contents());
        out->push_back(std::move(r));
        return;
    }
    for (const Asn1Tree& k : c) collect(k, out);
}

inline std::vector<ExtRecord> extensions_of(const Bytes& der) {
    Asn1Tree t;
    Asn1DerStream s(der.data(), der.size());
    EXPECT_EQ(t.decode(s), 0u) << last_error();
    std::vector<ExtRecord> out;
    collect(t, &out);
    return out;
}

inline const ExtRecord* find(const std::vector<ExtRecord>& list, const std::string& oid) {
    for (const ExtRecord& r : list)
        if (r.oid == oid) return &r;
    return nullptr;
}

// A new extension of the class registered for the dotted OID.
inline Ref<ICertExtension> make_ext(const std::string& dotted) {
    register_builtin_extensions();
    std::uint8_t* c = nullptr;
    std::uint64_t n = 0;
    EXPECT_EQ(VeskStringToOid(dotted.c_str(), &c, &n), 0u);
    Buffer oid;
    (void)oid.assign(c, n);
    VeskBufferFree(c);
    Ref<ICertExtension> e;
    EXPECT_EQ(VeskCertExtensionFromOid(&oid, e.put()), 0u) << dotted << ": " << last_error();
    return e;
}

inline std::string text_of(ICertExtension* e) {
    char* t = nullptr;
    EXPECT_EQ(e->to_string(&t), 0u) << last_error();
    return take_string(t);
}

inline Bytes der_of(ICertExtension* e) {
    Buffer b;
    EXPECT_EQ(e->get_der(b), 0u) << last_error();
    return bytes(b);
}

// One extension value: its OID, DER and text form.
struct DerText {
    const char* oid;
    const char* der;
    const char* text;
};

// The value decodes from its DER, prints as its text and encodes back to the
// same bytes.
inline void expect_prints_and_reencodes(const DerText& c) {
    Ref<ICertExtension> e = make_ext(c.oid);
    const Bytes der = hex(c.der);
    ASSERT_EQ(e->set_der(buf(der)), 0u) << c.oid << " " << c.der << " " << last_error();
    EXPECT_EQ(text_of(e.get()), c.text) << c.der;
    EXPECT_EQ(der_of(e.get()), der) << c.der;
}

} // namespace vesk::ext_test

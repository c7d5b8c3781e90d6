// The plug-in's registration table in its own order: name, algorithm kind and
// dotted identifier of each of its records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"

namespace vesk::testing {

// kind is the number behind AlgType, such as 8 for the PBE schemes. dotted is text, and
// expected_listing has it turned into content octets before comparing.
struct PluginRecord {
    const char* name;
    std::uint32_t kind;
    const char* dotted;
};

// expected_listing sorts its own copy, so the order here does not affect it. No identifier appears
// twice, which leaves the sorted order without ties.
inline constexpr PluginRecord kPluginRecords[] = {
    {"sha1", 2, "1.3.14.3.2.26"},
    {"md2", 2, "1.2.840.113549.2.2"},
    {"md4", 2, "1.2.840.113549.2.4"},
    {"md5", 2, "1.2.840.113549.2.5"},
    {"sha256", 2, "2.16.840.1.101.3.4.2.1"},
    {"sha384", 2, "2.16.840.1.101.3.4.2.2"},
    {"sha512", 2, "2.16.840.1.101.3.4.2.3"},
    {"ssl-hash-md5-sha1", 2, "1.2.754.54.2.4"},
    {"hmac-md5", 6, "1.3.6.1.5.5.8.1.1"},
    {"hmac-sha1", 6, "1.3.6.1.5.5.8.1.2"},
    {"hmac-sha256", 6, "1.2.840.113549.2.9"},
    {"hmac-sha384", 6, "1.2.840.113549.2.10"},
    {"hmac-sha512", 6, "1.2.840.113549.2.11"},
    {"sslmac-md5", 6, "1.2.754.54.2.2"},
    {"sslmac-sha1", 6, "1.2.754.54.2.3"},
    {"pkcs-1-rsaEncryption", 1, "1.2.840.113549.1.1.1"},
    {"rsa", 1, "2.5.8.1.1"},
    {"pkcs-1-SHA1withRSAEncryption", 3, "1.2.840.113549.1.1.5"},
    {"pkcs-1-MD2withRSAEncryption", 3, "1.2.840.113549.1.1.2"},
    {"pkcs-1-MD5withRSAEncryption", 3, "1.2.840.113549.1.1.4"},
    {"ISO-algorithm-md5WithRSA", 3, "1.3.14.3.2.3"},
    {"RSASSA-PSS", 3, "1.2.840.113549.1.1.10"},
    {"pkcs-1-SHA256withRSAEncryption", 3, "1.2.840.113549.1.1.11"},
    {"sslMd5Sha1withRSAEncryption", 3, "1.2.754.54.2.5"},
    {"random", 5, "1.2.754.54.2.1"},
    {"pkcs-rc2-cbc", 0, "1.2.840.113549.3.2"},
    {"ISO-algorithm-rc4", 0, "1.2.840.113549.3.4"},
    {"ISO-algorithm-desECB", 0, "1.3.14.3.2.6"},
    {"ISO-algorithm-desCBC", 0, "1.3.14.3.2.7"},
    {"ISO-algorithm-desECB3", 0, "1.3.14.3.2.51"},
    {"ISO-algorithm-desCBC3", 0, "1.3.14.3.2.52"},
    {"RSADSI-des-EDE3-CBC", 0, "1.2.840.113549.3.7"},
    {"aes-128-cbc", 0, "2.16.840.1.101.3.4.1.2"},
    {"aes-256-cbc", 0, "2.16.840.1.101.3.4.1.42"},
    {"sha1With40BitRC2", 8, "1.2.840.113549.1.12.1.6"},
    {"sha1With168Bit3Des", 8, "1.2.840.113549.1.12.1.3"},
    {"dhKeyAgreement", 9, "1.2.840.113549.1.3.1"},
    {"ecPublicKey", 1, "1.2.840.10045.2.1"},
    {"ecdsa-with-SHA256", 3, "1.2.840.10045.4.3.2"},
    {"aes-128-gcm", 0, "2.16.840.1.101.3.4.1.6"},
    {"aes-256-gcm", 0, "2.16.840.1.101.3.4.1.46"},
    {"pkcs-1-SHA384withRSAEncryption", 3, "1.2.840.113549.1.1.12"},
    {"pkcs-1-SHA512withRSAEncryption", 3, "1.2.840.113549.1.1.13"},
};

// One VeskListAlgs entry: identifier contents, kind and name.
struct ListedAlg {
    // Raw content octets held in a string, not printable text.
    std::string oid;
    std::uint32_t kind;
    std::string name;
    bool operator==(const ListedAlg&) const = default;
};

// Everything VeskListAlgs walks, in its order.
inline std::vector<ListedAlg> list_registered_algs() {
    std::vector<ListedAlg> out;
    // A null iterator starts the walk, VeskListAlgs updates it on each call, and it must be null
    // again when the end is reported.
    IBase* it = nullptr;
    // Bounds the walk, so an iterator that never reports its end cannot hang the test.
    for (int guard = 0; guard < 1000; ++guard) {
        AlgType kind{};
        char* name = nullptr;
        Buffer oid;
        std::uint32_t rc = VeskListAlgs(&it, &kind, &name, &oid);
        // The end arrives as a nonzero code, so it has to be told apart before rc is judged as an
        // error.
        if (rc == kIteratorEnd) {
            EXPECT_EQ(it, nullptr);
            break;
        }
        EXPECT_EQ(rc, 0u) << VeskGetErrorDesc();
        // The expectation above has already failed the test; stopping here returns the entries
        // gathered so far.
        if (rc) break;
        // The octets are copied with an explicit size, since they may contain zeros, and the name
        // is copied before it is freed below.
        out.push_back({std::string(reinterpret_cast<const char*>(oid.data), oid.size), static_cast<std::uint32_t>(kind),
                       name});
        VeskStringFree(name);
    }
    return out;
}

// The records as the listing must show them, with the identifier contents
// from `contents_of(dotted)`: shorter contents first, then bytes, then kind.
template <class ContentsOf>
std::vector<ListedAlg> expected_listing(ContentsOf contents_of) {
    std::vector<ListedAlg> want;
    for (const PluginRecord& r : kPluginRecords) want.push_back({contents_of(r.dotted), r.kind, r.name});
    std::sort(want.begin(), want.end(), [](const ListedAlg& a, const ListedAlg& b) {
        // Length decides before value: 2.5.8.1.1 encodes to four octets, 55 08 01 01, and so comes
        // before 1.3.14.3.2.26 with five, although 2b is less than 55.
        if (a.oid.size() != b.oid.size()) return a.oid.size() < b.oid.size();
        // std::string compares its characters as unsigned, so octets from 0x80 up sort after the
        // lower ones, as a byte comparison would have it.
        if (a.oid != b.oid) return a.oid < b.oid;
        return a.kind < b.kind;
    });
    return want;
}

} // namespace vesk::testing

#pragma once
// IDUP's protected buffers opened layer by layer with openssl cms (test
// code only): signed layers verified with a CA, enveloped ones decrypted
// with a recipient's certificate and key, outermost first.
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/messages/pkcs12/tests/pkcs12_test_util.h"
#include "testing/command.h"
#include "testing/der_bytes.h"

namespace vesk::idup_test {

using Bytes = std::vector<std::uint8_t>;
using testing::der_bytes::concat;
using testing::der_bytes::tlv;

// One DER element at `at`: where its contents start and end.
struct Element {
    std::size_t start, contents, end;
};
inline Element element(const Bytes& b, std::size_t at) {
    std::size_t len = b.at(at + 1), hdr = 2;
    if (len & 0x80) {
        const std::size_t n = len & 0x7F;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = len << 8 | b.at(at + 2 + i);
        hdr += n;
    }
    return {at, at + hdr, at + hdr + len};
}
inline std::vector<Element> children(const Bytes& b, const Element& e) {
    std::vector<Element> out;
    for (std::size_t at = e.contents; at < e.end; at = out.back().end) out.push_back(element(b, at));
    return out;
}
inline Bytes raw(const Bytes& b, const Element& e) { return Bytes(b.begin() + e.start, b.begin() + e.end); }
inline Bytes contents(const Bytes& b, const Element& e) { return Bytes(b.begin() + e.contents, b.begin() + e.end); }

inline const Bytes kSignedDataOid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
inline const Bytes kEnvelopedDataOid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};

// The message mechanism nests PKCS#7 layers as RFC 2315 does: a signed
// layer over another layer carries that layer's content as it is (its
// digest over the contents octets), which openssl cms reads only in the CMS
// form, the same octets in an OCTET STRING. Signed data over data is left
// alone.
inline Bytes cms_form(const Bytes& der) {
    const Element top = element(der, 0);
    const auto ci = children(der, top);
    if (ci.size() != 2 || raw(der, ci[0]) != kSignedDataOid) return der;
    const Element sd = children(der, ci[1]).at(0);
    const auto parts = children(der, sd);
    const auto eci = children(der, parts.at(2));
    if (eci.size() != 2) return der;
    const Element inner = children(der, eci[1]).at(0);
    if (der[inner.start] == 0x04) return der;
    Bytes body;
    for (std::size_t i = 0; i < parts.size(); ++i)
        body = concat({body, i == 2 ? tlv(0x30, concat({raw(der, eci[0]), tlv(0xA0, tlv(0x04, contents(der, inner)))}))
                                    : raw(der, parts[i])});
    return tlv(0x30, concat({kSignedDataOid, tlv(0xA0, tlv(0x30, body))}));
}

// What openssl cms opens the layers with: the CA of the signers, the
// recipient's certificate and key (PEM).
struct LayerKeys {
    std::filesystem::path ca, recipient, key;
};

// One layer opened by openssl cms in the scratch folder (v: verify, d:
// decrypt; content: the data of a detached signature): the opened bytes.
inline Bytes open_layer(const std::filesystem::path& scratch, const LayerKeys& keys, const Bytes& der, char layer,
                        const std::string& content = "") {
    auto q = [](const std::filesystem::path& p) { return testing::shell_quote(p.string()); };
    pkcs12_test::write_file(scratch / "layer.der", der);
    std::string cmd;
    if (layer == 'v') {
        cmd = "openssl cms -verify -binary -inform DER -CAfile " + q(keys.ca);
        if (!content.empty()) {
            pkcs12_test::write_file(scratch / "content.in", Bytes(content.begin(), content.end()));
            cmd += " -content " + q(scratch / "content.in");
        }
    } else {
        cmd = "openssl cms -decrypt -binary -inform DER -recip " + q(keys.recipient) + " -inkey " + q(keys.key);
    }
    std::filesystem::remove(scratch / "layer.out");
    int status = 0;
    const std::string text = testing::run_command(
        cmd + " -in " + q(scratch / "layer.der") + " -out " + q(scratch / "layer.out") + " 2>&1", &status);
    EXPECT_EQ(status, 0) << cmd << "\n" << text;
    return status == 0 ? testing::read_file(scratch / "layer.out") : Bytes{};
}

// Outermost first. A layer that opened to another layer's content octets
// (not data) gets its ContentInfo back for the next command.
inline Bytes open_layers(const std::filesystem::path& scratch, const LayerKeys& keys, Bytes der,
                         const std::string& layers) {
    for (std::size_t i = 0; i < layers.size(); ++i) {
        der = open_layer(scratch, keys, layers[i] == 'v' ? cms_form(der) : der, layers[i]);
        if (i + 1 < layers.size() && !der.empty() && der[0] == 0x02)
            der = tlv(0x30, concat({layers[i + 1] == 'v' ? kSignedDataOid : kEnvelopedDataOid, tlv(0xA0, tlv(0x30, der))}));
    }
    return der;
}

// The service types: the layers of the first output, outermost first (v a
// signature, d an enveloping), and whether the second holds a detached
// signature over the input.
struct ProtectCase {
    std::uint32_t type;
    const char* out1;
    bool detached;
};
inline void PrintTo(const ProtectCase& c, std::ostream* os) { *os << "type " << c.type; }
inline constexpr ProtectCase kProtectCases[] = {{0, "v", false}, {1, "d", false}, {2, "vd", false}, {3, "d", true},
                                                {4, "dv", false}, {5, "vd", false}, {6, "", true}};

} // namespace vesk::idup_test

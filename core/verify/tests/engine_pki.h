#pragma once
// A PKI for the verification entry, made by the openssl CLI once per test
// program: a root; a CA "Engine Mid" twice (two serial numbers, one key and
// name, so that a leaf has two paths); a CA below it for a four-certificate
// chain; leaves that are good, revoked, on hold, short-lived, directly
// under the root and self-signed; and the CAs' CRLs (openssl ca -gencrl from
// index lines).
#include <cstdio>
#include <string>
#include <vector>

#include "core/verify/tests/issuer_pki.h"

namespace vesk::x509obj_test {

inline constexpr const char* kEngineCrlConfig = R"(
[gen]
database = $ENV::DB
crlnumber = $ENV::NUM
default_md = sha256
default_crl_days = 30
crl_extensions = crl_ext
[crl_ext]
authorityKeyIdentifier = keyid:always
)";

// An index line of openssl ca: the serial (hex) revoked for the reason.
inline std::string revoked_entry(const std::string& serial, const std::string& reason) {
    return "R\t301231000000Z\t250101000000Z," + reason + "\t" + serial + "\tunknown\t/CN=x\n";
}

struct EnginePki : PkiTools {
    EnginePki() {
        write("ext.cnf", kExtensions);
        write("crl.cnf", kEngineCrlConfig);
        for (const char* k : {"r", "m", "s", "l", "x"}) key(k);
        issue("root", "r", "/CN=Engine Root/O=Vesk", "root", "", "0x01");
        issue("mid", "m", "/CN=Engine Mid/O=Vesk", "ca", "root", "0x10");
        issue("mid_alt", "m", "/CN=Engine Mid/O=Vesk", "ca", "root", "0x11");
        issue("sub", "s", "/CN=Engine Sub/O=Vesk", "ca", "mid", "0x20");
        cert("leaf", "l", "/CN=Leaf/O=Vesk", "leaf_keyid", "mid", "0x0100");
        cert("leaf_revoked", "l", "/CN=Leaf Revoked/O=Vesk", "leaf_keyid", "mid", "0x0101");
        cert("leaf_hold", "l", "/CN=Leaf Hold/O=Vesk", "leaf_keyid", "mid", "0x0102");
        cert("leaf_short", "l", "/CN=Leaf Short/O=Vesk", "leaf_keyid", "mid", "0x0103", " -days 1");
        cert("leaf4", "l", "/CN=Leaf Four/O=Vesk", "leaf_keyid", "sub", "0x0200");
        cert("leaf2", "l", "/CN=Leaf Two/O=Vesk", "leaf_keyid", "root", "0x0300");
        cert("self", "x", "/CN=Self/O=Vesk", "root", "", "0x0400");
        crl("root_empty", "root", "", 1);
        crl("root_revokes_mid", "root", revoked_entry("10", "keyCompromise"), 2);
        crl("mid_crl", "mid",
            revoked_entry("0101", "keyCompromise") + revoked_entry("0102", "certificateHold,holdInstructionReject"), 1);
        crl("sub_empty", "sub", "", 1);
    }
    void crl(const std::string& name, const std::string& signer, const std::string& index, int number) {
        gencrl("crl.cnf", name, signer, index, number);
    }
};

} // namespace vesk::x509obj_test

#pragma once
// Certificates for the chain builder, made by the openssl CLI once per test
// program: two roots with a CA cross-certified under both (two paths for one
// leaf), a CA under an untrusted root, two CAs certified by each other (one
// of them also by a root), and a straight line of CAs below one root that is
// longer than a chain may be.
#include <string>

#include "core/verify/tests/issuer_pki.h"

namespace vesk::x509obj_test {

// Links of the line below "line1" (a self-signed root): line2 … line<kLineLength>.
inline constexpr int kLineLength = 17;

struct ChainPki : PkiTools {
    ChainPki() {
        write("ext.cnf", kExtensions);
        for (const char* k : {"r1", "r2", "u", "a", "b", "l", "x", "y", "d"}) key(k);
        issue("root1", "r1", "/CN=Root One/O=Vesk", "root", "", "0x01");
        issue("root2", "r2", "/CN=Root Two/O=Vesk", "root", "", "0x02");
        issue("uroot", "u", "/CN=Untrusted Root/O=Vesk", "root", "", "0x03");
        // One CA (name and key) certified by both roots.
        issue("ca", "a", "/CN=CA/O=Vesk", "ca", "root1", "0x11");
        issue("ca_x", "a", "/CN=CA/O=Vesk", "ca", "root2", "0x12");
        issue("leaf", "l", "/CN=Leaf/O=Vesk", "leaf_keyid", "ca", "0x21");
        // A CA below the untrusted root only.
        issue("lone_ca", "b", "/CN=Lone CA/O=Vesk", "ca", "uroot", "0x13");
        issue("lone_leaf", "l", "/CN=Lone Leaf/O=Vesk", "leaf_keyid", "lone_ca", "0x22");
        // X and Y certify each other; Y is also certified by root1.
        issue("x_self", "x", "/CN=X/O=Vesk", "ca", "", "0x30");
        issue("y_self", "y", "/CN=Y/O=Vesk", "ca", "", "0x31");
        issue("x_by_y", "x", "/CN=X/O=Vesk", "ca", "y_self", "0x32");
        issue("y_by_x", "y", "/CN=Y/O=Vesk", "ca", "x_self", "0x33");
        issue("y_by_root", "y", "/CN=Y/O=Vesk", "ca", "root1", "0x34");
        issue("leaf_x", "l", "/CN=Leaf X/O=Vesk", "leaf_keyid", "x_self", "0x35");
        // line1 is the root; line<n> is issued by line<n-1>.
        issue("line1", "d", "/CN=Line 1/O=Vesk", "root", "", "0x101");
        for (int n = 2; n <= kLineLength; ++n)
            issue("line" + std::to_string(n), "d", "/CN=Line " + std::to_string(n) + "/O=Vesk", "ca",
                 "line" + std::to_string(n - 1), "0x" + std::to_string(100 + n));
    }
};

} // namespace vesk::x509obj_test

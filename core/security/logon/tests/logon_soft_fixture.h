#pragma once
// Soft EIDs for the logon provider tests: folders whose "auth" certificate
// the trusted CA of the test issued (a UPN in its subjectAltName), and the
// machine role that turns UPN logon on.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/card/soft/tests/soft_test_util.h"
#include "core/messages/tests/ca_trust.h"
#include "core/runtime/os/registry_config.h"

namespace vesk::logon_test {

inline constexpr const char* kUsage = "keyUsage=digitalSignature,keyEncipherment";

class SoftLogonTest : public soft_test::SoftTest {
protected:
    using path = std::filesystem::path;
    // A soft EID whose "auth" certificate the trusted CA of this test issued,
    // with the UPN in its subjectAltName; the key file under PIN 12345.
    void make_issued_eid(const path& folder, const std::string& upn) {
        const path dir = scratch_.path();
        if (!std::filesystem::exists(dir / "ca.pem")) {
            soft_test::run_ok("openssl req -x509 -newkey rsa:2048 -nodes -days 30 "
                              "-subj /CN=LogonCA -keyout " +
                              soft_test::q(dir / "ca.key") + " -out " + soft_test::q(dir / "ca.pem") +
                              " -addext basicConstraints=critical,CA:TRUE");
            messages_test::trust_ca_with_crl(dir, {});
        }
        std::filesystem::create_directories(folder);
        soft_test::run_ok("openssl req -new -newkey rsa:2048 -nodes -subj " + soft_test::shell_quote("/CN=" + upn) +
                          " -keyout " + soft_test::q(dir / "user.key") + " -out " + soft_test::q(dir / "user.csr") +
                          " -addext " + soft_test::shell_quote(kUsage) + " -addext basicConstraints=CA:FALSE -addext " +
                          soft_test::shell_quote("subjectAltName=otherName:1.3.6.1.4.1.311.20.2.3;UTF8:" + upn));
        soft_test::run_ok("openssl x509 -req -in " + soft_test::q(dir / "user.csr") + " -copy_extensions copyall -CA " +
                          soft_test::q(dir / "ca.pem") + " -CAkey " + soft_test::q(dir / "ca.key") + " -set_serial 0x" +
                          std::to_string(10 + serial_++) + " -days 30 -outform DER -out " +
                          soft_test::q(folder / "auth.crt"));
        soft_test::run_ok("openssl pkcs12 -export -nocerts -inkey " + soft_test::q(dir / "user.key") +
                          " -keypbe PBE-SHA1-3DES -macalg sha1 -passout pass:12345 -out " +
                          soft_test::q(folder / "auth.key"));
    }
    static void set_machine_type(std::uint32_t role) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Logon", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgKeyPtr key(k);
        ASSERT_EQ(vyx::CfgSetValue(k, "MachineType", vyx::CfgTypeDword, 0, 0, &role, sizeof role), vyx::CfgOk);
    }

    int serial_ = 0;
};

} // namespace vesk::logon_test

#pragma once
// What the provider and manager tests share: Base64 for LDIF, and short
// ways from DER to the library's objects and back.
#include <string>
#include <vector>

#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text.h"
#include "core/store/certdb/index.h"
#include "core/store/certdb/tests/openssl_ca.h"
#include "core/verify/issuer.h"

namespace vesk::testing {

using Bytes = std::vector<std::uint8_t>;

inline std::string b64(const Bytes& b) { return vyx::Base64Encode(b, false); }

inline Bytes der_of(ICertCertificate* c) {
    Buffer b;
    EXPECT_EQ(c->encode(b), 0u);
    return Bytes(b.data, b.data + b.size);
}
inline std::vector<Bytes> ders(const CertificateList& list) {
    std::vector<Bytes> out;
    for (const auto& c : list) out.push_back(der_of(c.get()));
    return out;
}
inline Ref<ICertName> subject_of(const Bytes& der) {
    Ref<ICertName> n;
    EXPECT_EQ(certdb_test::load_cert(der)->get_subject(n.put()), 0u);
    return n;
}
inline Ref<ICertName> issuer_of_crl(const Bytes& der) {
    Ref<ICertName> n;
    EXPECT_EQ(certdb_test::load_crl(der)->get_issuer(n.put()), 0u);
    return n;
}

// A typed string value, as options and entity names carry text.
inline Ref<ISComAny> text_value(const std::string& text) { return index_key_text(0, text).value; }

// Config\Repository\<subkey> of the test's VESK_ROOT with the Address and Type.
inline void set_repository(const std::string& subkey, const std::string& address, const std::string& type) {
    vyx::CfgKey k = nullptr;
    const std::string path = "Config\\Repository\\" + subkey;
    ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Vesk", path.c_str(), vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
    vyx::CfgKeyPtr hold(k);
    for (const auto& [name, value] : {std::pair{"Address", address}, std::pair{"Type", type}})
        ASSERT_EQ(vyx::CfgSetValue(k, name, vyx::CfgTypeString, 0, 0, value.c_str(), std::uint32_t(value.size() + 1)),
                  vyx::CfgOk);
}

} // namespace vesk::testing

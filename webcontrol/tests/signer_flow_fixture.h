#pragma once
// The fixtures of the signing flow's tests: a certificate of an
// intermediate CA in the user's "MY" store with its key in a container of
// the software provider, openssl at hand (SignerFlow); and the signing
// host's prepared root with its consent through a scripted pinentry
// program (SignerHost).
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/cert/x509obj/certificate.h"
#include "core/store/certdb/store.h"
#include "core/runtime/os/last_error.h"
#include "core/runtime/os/registry_config.h"
#include "platform/capi/host/message.h"
#include "platform/capi/host/tests/capi_test_pki.h"
#include "platform/capi/sysstore/system_store.h"
#include "testing/child_process.h"
#include "testing/command.h"
#include "webcontrol/pennarist.h"
#include "webcontrol/tests/signer_test_util.h"

namespace vesk::webcontrol::testing {

using namespace vesk::capi;
using vesk::testing::read_file;
using vesk::testing::run_command;
using vesk::testing::shell_quote;
using Bytes = std::vector<std::uint8_t>;

inline std::time_t in_2051() { return 2556150245; } // 2051-01-01 01:44:05 UTC
inline std::time_t in_2030() { return 1900000000; } // 2030-03-17

// The test CA in a scratch folder, made by openssl: a root (ca.pem, ca.der)
// and an intermediate (sub.pem, sub.der; both.pem holds the two), the
// intermediate in the core's certificate cache and the root among its
// trusted certificates, where the suite's chain builder finds them; leaves
// issued by the intermediate.
class SignerCa : public vesk::testing::OpensslScratch {
protected:
    void make_ca() {
        openssl("req -x509 -newkey rsa:2048 -nodes -subj /CN=flow-ca -days 30 -keyout " + q("ca.key") + " -out " +
                q("ca.pem") + " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
        // root -> flow-sub -> leaf: the intermediate travels only with IncludeCaCert.
        openssl("req -newkey rsa:2048 -nodes -subj /CN=flow-sub -keyout " + q("sub.key") + " -out " + q("sub.csr"));
        write("ext.cnf", Bytes(std::begin(kCaExt), std::end(kCaExt) - 1));
        openssl("x509 -req -in " + q("sub.csr") + " -CA " + q("ca.pem") + " -CAkey " + q("ca.key") +
                " -set_serial 8 -days 30 -extfile " + q("ext.cnf") + " -extensions v3_ca -out " + q("sub.pem"));
        openssl("x509 -in " + q("sub.pem") + " -outform DER -out " + q("sub.der"));
        openssl("x509 -in " + q("ca.pem") + " -outform DER -out " + q("ca.der"));
        add_to_core_store("CertificateCache", read_file(path("sub.der")));
        Bytes both = read_file(path("sub.pem")), root = read_file(path("ca.pem"));
        both.insert(both.end(), root.begin(), root.end());
        write("both.pem", both);
        add_to_core_store("TrustedCertificates", read_file(path("ca.der")));
    }
    // A leaf of the intermediate: <cn>.key (PEM), <cn>.der and <cn>.pem;
    // with the key usage given, when one is.
    void issue(const std::string& cn, const std::string& key_usage = "") {
        std::string ext;
        if (!key_usage.empty()) {
            const std::string text = "[v3_leaf]\nbasicConstraints=CA:FALSE\nkeyUsage=" + key_usage + "\n";
            write(cn + ".cnf", Bytes(text.begin(), text.end()));
            ext = " -extfile " + q(cn + ".cnf") + " -extensions v3_leaf";
        }
        openssl("req -newkey rsa:2048 -nodes -subj " + shell_quote("/CN=" + cn) + " -keyout " + q(cn + ".key") +
                " -out " + q(cn + ".csr"));
        openssl("x509 -req -in " + q(cn + ".csr") + " -CA " + q("sub.pem") + " -CAkey " + q("sub.key") +
                " -set_serial " + std::to_string(++serial_) + " -days 30" + ext + " -out " + q(cn + ".pem"));
        openssl("x509 -in " + q(cn + ".pem") + " -outform DER -out " + q(cn + ".der"));
    }
    static constexpr char kCaExt[] = "[v3_ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n";
    static void add_to_core_store(const char* name, const Bytes& der) {
        vyx::CfgKey key = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&key, "Qorvel", "Vesk", name, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgCloseKey(key, 0);
        Buffer b;
        ASSERT_EQ(b.assign(der.data(), der.size()), 0u);
        Ref<ICertCertificate> cert;
        ASSERT_EQ(VeskLoadCertificate(&b, cert.put()), 0u);
        Ref<ICertCertificateStore> store;
        ASSERT_EQ(VeskOpenCertificateStore(name, store.put()), 0u);
        ASSERT_EQ(store->add(cert.get(), InfoAttrList{}), 0u);
    }
    // The signature's DER (Base64 true, UrlEncode false).
    Bytes signature_of(const Ref<CSignerCtl>& c) {
        ax::Bstr text;
        EXPECT_EQ(c->GetSignature(&text), ax::S_OK);
        Bytes der;
        EXPECT_TRUE(Pennarist::FromBase64Bstr(text, der));
        return der;
    }

    int serial_ = 100;
};

class SignerFlow : public vesk::testing::PluginTest, public SignerCa {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        ASSERT_EQ(vesk::testing::register_soft_provider(root_.path(), VESK_CAPI_TOOL, VESK_CAPI_SOFT), "");
        make_ca();
        add_signer("flow-signer", "flow");
    }
    // A certificate of the intermediate in "MY" with its key in a container
    // of the software provider, as the user's store holds it.
    void add_signer(const std::string& cn, const std::string& container) {
        issue(cn);
        import_to_soft_provider(cn + ".key", container);
        if (HasFatalFailure()) return;
        vesk::sysstore::SystemStore my;
        ASSERT_EQ(my.open("MY"), 0u);
        vesk::sysstore::Properties props;
        props.key_provider = vesk::sysstore::KeyProviderInfo{*vyx::Utf8ToWide(container),
                                                             u"Microsoft Enhanced RSA and AES Cryptographic Provider",
                                                             PROV_RSA_AES, 0, AT_KEYEXCHANGE};
        ASSERT_EQ(my.add(read_file(path(cn + ".der")), props), 0u);
    }
};


// kvsigner-host over native messaging, its consent through the pinentry
// backend (a scripted pinentry program).
class SignerHost : public SignerFlow {
protected:
    void SetUp() override {
        // The host starts the library as an installed program does.
        int status = 0;
        const std::string out = run_command(shell_quote(vesk::testing::helper_path("vesk-testroot")) + " " +
                                                shell_quote(root_.path().string()) + " 2>&1",
                                            &status);
        ASSERT_EQ(status, 0) << out;
        SignerFlow::SetUp();
        set_allowed_origins({"https://sign.example"});
        set_value("LogonHelper", "Backend", "pinentry");
        set_value("LogonHelper", "Pinentry", vesk::testing::helper_path("fake_pinentry_helper"));
    }
    static void set_value(const char* path, const char* name, const std::string& value) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Vesk", path, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        vyx::CfgKeyPtr hold(k);
        ASSERT_EQ(vyx::CfgSetValue(k, name, vyx::CfgTypeString, 0, 0, value.c_str(), std::uint32_t(value.size() + 1)),
                  vyx::CfgOk);
    }
    static std::string frame(const std::string& json) {
        const std::uint32_t n = std::uint32_t(json.size());
        return std::string(reinterpret_cast<const char*>(&n), 4) + json;
    }
    // Runs the host on the input; its messages, and its exit status.
    std::vector<std::string> run_host(const std::string& input, const std::string& pinentry_script, int* status) {
        std::ofstream(path("in.bin"), std::ios::binary) << input;
        std::ofstream(path("pinentry.script")) << pinentry_script;
        std::filesystem::remove(path("pinentry.script.pos"));
        std::filesystem::remove(path("pinentry.log"));
        std::ofstream(path("pinentry.log")).flush();
        const std::string cmd = "FAKE_PINENTRY_SCRIPT=" + q("pinentry.script") + " FAKE_PINENTRY_LOG=" +
                                q("pinentry.log") + " " + KVSIGNER_HOST + " chrome-extension://x/ < " + q("in.bin") +
                                " > " + q("out.bin");
        run_command(cmd, status);
        const Bytes out = read_file(path("out.bin"));
        std::vector<std::string> messages;
        for (std::size_t at = 0; at + 4 <= out.size();) {
            std::uint32_t n = 0;
            std::memcpy(&n, out.data() + at, 4);
            at += 4;
            if (at + n > out.size()) {
                ADD_FAILURE() << "a cut message";
                break;
            }
            messages.emplace_back(out.begin() + long(at), out.begin() + long(at + n));
            at += n;
        }
        return messages;
    }
    std::string pinentry_log() {
        std::ifstream in(path("pinentry.log"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};


} // namespace vesk::webcontrol::testing

#pragma once
// What the soft EID tests share: soft EID folders made with the openssl CLI
// (certificates with the key usages of each case, PKCS#12 key files under a
// PIN), the counter in the user's registry as the import would create it,
// and an in-process card server whose soft readers the tests open.
#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/asn1/oid.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/card/credentials/credentials.h"
#include "core/card/local/local_card_server.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk::soft_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::shell_quote;

inline std::string run_ok(const std::string& cmd) {
    int status = 0;
    std::string out = testing::run_command(cmd + " 2>&1", &status);
    EXPECT_EQ(status, 0) << cmd << "\n" << out;
    return out;
}

inline std::string q(const fs::path& p) { return shell_quote(p.string()); }

// Key usage and basic constraints of the certificates of the cases.
inline constexpr const char* kAuthUsage = "keyUsage=digitalSignature";
inline constexpr const char* kSignUsage = "keyUsage=nonRepudiation";
inline constexpr const char* kCaUsage = "basicConstraints=critical,CA:TRUE";

class SoftTest : public testing::RootedTest {
protected:
    void SetUp() override { ASSERT_EQ(testing::load_alg_plugin(), ""); }
    void TearDown() override { server_.reset(); }

    static fs::path root() { return paths::data_dir() / "Kelvaro" / "SoftCert"; }

    // One certificate with its key file in `folder` (made when missing):
    // <base>.crt (DER) and, unless `key` is false, <base>.key under `pin`.
    // The PEM forms stay in the scratch folder as <base>.cert.pem and
    // <base>.key.pem.
    void make_pair(const fs::path& folder, const std::string& base, const std::string& ext,
                   const std::string& pin = "12345", bool key = true, const std::string& cn = "") {
        fs::create_directories(folder);
        const fs::path cert_pem = scratch_ / (base + ".cert.pem"), key_pem = scratch_ / (base + ".key.pem");
        std::string extra = ext == kCaUsage ? "" : " -addext basicConstraints=CA:FALSE";
        run_ok("openssl req -x509 -newkey rsa:2048 -nodes -subj " + shell_quote("/CN=" + (cn.empty() ? base : cn)) +
               " -days 30 -keyout " + q(key_pem) + " -out " + q(cert_pem) + " -addext " + shell_quote(ext) + extra);
        run_ok("openssl x509 -in " + q(cert_pem) + " -outform DER -out " + q(folder / (base + ".crt")));
        if (key)
            run_ok("openssl pkcs12 -export -nocerts -inkey " + q(key_pem) +
                   " -keypbe PBE-SHA1-3DES -macalg sha1 -passout " + shell_quote("pass:" + pin) + " -out " +
                   q(folder / (base + ".key")));
    }
    // A soft EID folder as the import writes it: auth and sign pairs and the CA.
    void make_eid(const fs::path& folder, const std::string& pin = "12345") {
        make_pair(folder, "auth", kAuthUsage, pin);
        make_pair(folder, "sign", kSignUsage, pin);
        make_pair(folder, "ca", kCaUsage, pin, false);
    }

    // The counter's registry key with a value, as the import creates it.
    static void set_counter(const std::string& reader, std::uint32_t value) {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Brovanta", "Kelvaro", ("Kelvacard\\" + reader).c_str(),
                                  vyx::CfgFlagUser | vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        vyx::CfgKeyPtr key(k);
        ASSERT_EQ(vyx::CfgSetValue(k, "PinCounter", vyx::CfgTypeDword, 0, 0, &value, sizeof value), vyx::CfgOk);
    }

    // A started server (its soft driver scans at once).
    ICardCardServerEx* server() {
        if (!server_) {
            EXPECT_EQ(VeskCreateLocalCardServer(server_.put()), 0u);
            EXPECT_EQ(local_card_server_start(server_.get(), sink_, {}), 0u);
        }
        return server_.get();
    }
    ICardCallback* sink_ = nullptr;

    // The visible readers as "<type> <name>".
    std::vector<std::string> readers() {
        std::vector<std::string> out;
        IBase* it = nullptr;
        for (;;) {
            std::uint32_t type = 0;
            LibString name;
            if (server()->list_readers(&it, type, name.put()) != 0) break;
            out.push_back(std::to_string(type) + " " + name.c_str());
        }
        return out;
    }

    Ref<ICardCard> card(const std::string& reader) {
        Ref<ICardReader> r;
        EXPECT_EQ(server()->open_reader(reader.c_str(), 0, r.put()), 0u) << last_error();
        Ref<ICardCard> c;
        if (r) {
            EXPECT_EQ(r->open_card(c.put()), 0u) << last_error();
        }
        return c;
    }

    template <class T>
    static Ref<T> object(ICardCard* card, const char* name, std::uint32_t type) {
        Ref<ISecCredentials> creds;
        EXPECT_EQ(card->identify(creds.put()), 0u) << last_error();
        Ref<IBase> o;
        Ref<T> out;
        if (creds && creds->lookup(name, type, o.put()) == 0 && o) {
            EXPECT_EQ(o->query_interface(T::iid, out.put_void()), 0u);
        }
        return out;
    }

    // A SHA-256 RSA signature of `data` by the named key of the card: 0 and
    // the signature, or the first failing call's code.
    static std::uint32_t sign_with(ICardCard* card, const char* key_name, const std::string& data, Buffer& sig) {
        Ref<IAlgPrivateKey> key = object<IAlgPrivateKey>(card, key_name, kCredPrivateKey);
        if (!key) return 1;
        Buffer alg, params, in;
        EXPECT_EQ(alg.assign(oidSha256Rsa.data, oidSha256Rsa.size), 0u);
        EXPECT_EQ(in.assign(data.data(), data.size()), 0u);
        Ref<IAlgSign> s;
        if (std::uint32_t rc = key->sign(alg, params, s.put())) return rc;
        if (std::uint32_t rc = s->update(in)) return rc;
        return s->final_sign(Buffer{}, sig);
    }

    static std::string last_error() {
        const char* t = VeskGetErrorDesc();
        return t ? t : "";
    }

    // Entry names of a folder in the listing's order.
    static std::vector<std::string> listing(const fs::path& dir) {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') out.emplace_back(e->d_name);
            ::closedir(d);
        }
        return out;
    }

    testing::TempDir scratch_;
    Ref<ICardCardServerEx> server_;
};

} // namespace vesk::soft_test

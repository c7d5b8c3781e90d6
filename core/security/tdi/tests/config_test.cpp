// The configuration tree in a private machine hive: best-match scores,
// ties, values and their defaults, and a reading that stops at a value of
// the wrong type.
#include <gtest/gtest.h>

#include "core/runtime/os/registry_config.h"
#include "core/security/tdi/config.h"
#include "testing/temp_root.h"

namespace vesk::tdi {
namespace {

class TdiConfigTest : public vesk::testing::RootedTest {
protected:
    // The node key application\address\port, made.
    vyx::CfgKeyPtr node(const std::string& path) {
        vyx::CfgKey k = nullptr;
        EXPECT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Qorvel Client", ("Remote Logon\\Config\\" + path).c_str(),
                                  vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        return vyx::CfgKeyPtr(k);
    }
    void dword(const std::string& path, const char* name, std::uint32_t v) {
        auto k = node(path);
        ASSERT_EQ(vyx::CfgSetValue(k.get(), name, vyx::CfgTypeDword, 0, 0, &v, 4), vyx::CfgOk);
    }
    void string(const std::string& path, const char* name, const std::string& v) {
        auto k = node(path);
        ASSERT_EQ(vyx::CfgSetValue(k.get(), name, vyx::CfgTypeString, 0, 0, v.c_str(), std::uint32_t(v.size() + 1)),
                  vyx::CfgOk);
    }
    void binary(const std::string& path, const char* name, const std::vector<std::uint8_t>& v) {
        auto k = node(path);
        ASSERT_EQ(vyx::CfgSetValue(k.get(), name, vyx::CfgTypeBinary, 0, 0, v.data(), std::uint32_t(v.size())),
                  vyx::CfgOk);
    }
    std::string found(const CConfig& c, const char* app, std::uint32_t addr, std::uint16_t port) {
        ConfigNode n = c.find(app, addr, port);
        return n ? n->name : "<none>";
    }
};

TEST_F(TdiConfigTest, TheBestScoreWinsWhateverTheOrder) {
    dword("app.exe\\default\\443", "flags", 1);
    dword("default\\default\\default", "flags", 2);
    dword("app.exe\\10.0.0.1\\443", "flags", 3);
    dword("default\\10.0.0.1\\default", "flags", 4);
    CConfig c;
    ASSERT_EQ(c.nodes().size(), 4u);
    EXPECT_EQ(found(c, "app.exe", 0x0A000002, 443), "app.exe\\default\\443");
    EXPECT_EQ(found(c, "other.exe", 0x0A000002, 443), "default\\default\\default");
    EXPECT_EQ(found(c, "other.exe", 0x0A000001, 80), "default\\10.0.0.1\\default");
    EXPECT_EQ(found(c, "APP.EXE", 0x0A000001, 443), "app.exe\\10.0.0.1\\443");
}

TEST_F(TdiConfigTest, MatchScoresFollowTheTable) {
    struct Case {
        const char *app, *addr, *port;
        int score;
    };
    const Case cases[] = {
        {"default", "default", "default", 1}, {"default", "default", "443", 2}, {"default", "10.0.0.1", "default", 3},
        {"default", "10.0.0.1", "443", 4},     {"a.exe", "default", "default", 5}, {"a.exe", "default", "443", 6},
        {"a.exe", "10.0.0.1", "default", 7},   {"a.exe", "10.0.0.1", "443", 10},   {"b.exe", "default", "default", 0},
        {"a.exe", "10.0.0.2", "443", 0},       {"a.exe", "not-an-address", "default", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.app) + "\\" + k.addr + "\\" + k.port);
        EXPECT_EQ(CConfigObject(k.app, k.addr, k.port).match("a.exe", 0x0A000001, 443), k.score);
    }
}

TEST_F(TdiConfigTest, ALaterNodeWinsATie) {
    dword("default\\default\\443", "flags", 1);
    dword("default\\0.0.0.0\\443", "flags", 2);
    CConfig c;
    ASSERT_EQ(c.nodes().size(), 2u);
    const std::string later = c.nodes()[1]->name;
    EXPECT_EQ(found(c, "x.exe", 0x01020304, 443), later);
}

TEST_F(TdiConfigTest, ValuesAndTheirDefaults) {
    const std::string p = "a.exe\\default\\443";
    dword(p, "flags", 0x400000);
    binary(p, "AuthOid", {0x2A, 0x85, 0x70, 0x36, 0x07, 0x04});
    dword(p, "ProxyPort", 70000);
    string(p, "ProxyIP", "127.0.0.1");
    string(p, "ConnectAlertMessage", "Connect?");
    dword(p, "IdMeth", 0);
    dword(p, "ReqCard", 1);
    dword("b.exe\\default\\default", "ReqCard", 1);
    CConfig c;
    ConfigNode a = c.find("a.exe", 1, 443);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->flags, 0x400000u);
    EXPECT_EQ(a->auth_kind, 0x10004u);
    EXPECT_EQ(a->proxy_port, 4464);
    EXPECT_EQ(a->proxy_ip, "127.0.0.1");
    EXPECT_EQ(a->connect_alert_message, "Connect?");
    EXPECT_EQ(a->selection_bits, 0x3);
    ConfigNode b = c.find("b.exe", 1, 1);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->selection_bits, 0x1);
    EXPECT_EQ(b->flags, 0u);
    EXPECT_EQ(b->auth_kind, 0x10004u); // no AuthOid
    EXPECT_FALSE(b->has_auth_oid);
}

TEST_F(TdiConfigTest, AuthOidKinds) {
    struct Case {
        std::vector<std::uint8_t> oid;
        std::uint32_t kind;
    };
    const Case cases[] = {
        {{0x2A, 0x85, 0x72, 0x36, 0x07, 0x07}, 0x20001},
        {{0x2A, 0x85, 0x72, 0x36, 0x07, 0x06}, 0x40001},
        {{0x2A, 0x85, 0x70, 0x36, 0x07, 0x04}, 0x10004},
        {{0x2A, 0x85, 0x72, 0x36, 0x07, 0x04}, 0x10004},
        {{0x2A, 0x85, 0x72, 0x36, 0x07, 0x01}, 0x40004},
        {{0x2A, 0x85, 0x72, 0x36, 0x07, 0x09}, 4},
        {{0x2A, 0x85, 0x72, 0x36, 0x07, 0x09, 0, 0}, 4},
        {{0x2A, 0x85}, 0x20001},                        // a prefix matches the first row with it
        {{}, 0},                                        // an empty value names no mechanism
        {{0x2A, 0x85, 0x72, 0x36, 0x07, 0x05}, 0},
        {{0x2A, 0x85, 0x72, 0x36, 0x07, 0x07, 0, 0, 0}, 0}, // longer than 8 bytes
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.oid.size());
        EXPECT_EQ(auth_kind_of(k.oid), k.kind);
    }
}

TEST_F(TdiConfigTest, AStringFlagsValueStopsTheReadingAndKeepsTheNodesBefore) {
    dword("a.exe\\default\\default", "flags", 1);
    string("b.exe\\default\\default", "flags", "oops");
    dword("c.exe\\default\\default", "flags", 1);
    CConfig c;
    EXPECT_EQ(c.read_config(), 0);
    ASSERT_EQ(c.nodes().size(), 1u);
    EXPECT_EQ(c.nodes()[0]->name, "a.exe\\default\\default");
    EXPECT_TRUE(c.find("a.exe", 1, 1));
}

TEST_F(TdiConfigTest, WithoutTheConfigKeyNothingMatches) {
    CConfig c;
    EXPECT_EQ(c.read_config(), 0);
    EXPECT_FALSE(c.find("a.exe", 1, 1));
}

} // namespace
} // namespace vesk::tdi

#pragma once
// What the broker's tests and its client's tests share: a private system bus
// with polkitd's mock, the machine hive's DWORDs, and a certificate of the
// openssl CLI.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/os/registry_config.h"
#include "testing/command.h"
#include "testing/private_bus.h"

namespace vesk::testing {

inline constexpr const char* kPolkitName = "org.freedesktop.PolicyKit1";
inline constexpr const char* kPolkitAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";

// A private system bus in `folder` with polkitd's mock on it (check ready()).
inline std::unique_ptr<PrivateSystemBus> polkit_bus(const std::filesystem::path& folder) {
    return std::make_unique<PrivateSystemBus>(
        folder, "polkitd",
        "call org.freedesktop.PolicyKit1 /org/freedesktop/PolicyKit1/Authority org.freedesktop.DBus.Properties Get "
        "ss org.freedesktop.PolicyKit1.Authority BackendName");
}

// The DWORD `name` at Software\<path> of the machine hive; -1 when there is none.
inline long long machine_dword(const char* path, const char* name) {
    vyx::CfgKey k = nullptr;
    if (vyx::CfgOpenKey(&k, nullptr, nullptr, path, 0) != vyx::CfgOk) return -1;
    vyx::CfgKeyPtr hold(k);
    std::uint32_t v = 0, size = 4;
    if (vyx::CfgGetValue(k, name, vyx::CfgTypeDword, 0, &v, &size) != vyx::CfgOk) return -1;
    return v;
}

// The DER of a self-signed certificate made by the openssl CLI; empty on failure.
inline std::vector<std::uint8_t> openssl_certificate(const std::string& subject) {
    TempDir dir;
    int status = 0;
    (void)run_command("cd " + shell_quote(dir.path().string()) +
                          " && openssl req -x509 -newkey rsa:2048 -nodes -days 30 -keyout k.pem -subj " +
                          shell_quote(subject) + " -outform DER -out c.der 2>&1",
                      &status);
    return status == 0 ? read_file(dir / "c.der") : std::vector<std::uint8_t>();
}

} // namespace vesk::testing

#pragma once
// What the tests that sign through the host share: openssl at work in a
// scratch folder of the test, the software provider registered in the
// test's root, and a key of openssl's in a container of that provider.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/os/last_error.h"
#include "platform/capi/host/message.h"
#include "testing/command.h"

namespace vesk::testing {

// `tool` register-defaults `soft` in `root`: "" then, else its output.
inline std::string register_soft_provider(const std::filesystem::path& root, const std::string& tool,
                                          const std::string& soft) {
    int status = 0;
    std::string out = run_command("VESK_ROOT=" + shell_quote(root.string()) + " " + tool + " register-defaults " +
                                      soft + " 2>&1",
                                  &status);
    return status == 0 ? "" : out;
}

class OpensslScratch {
protected:
    std::string path(const std::string& leaf) const { return (dir_.path() / leaf).string(); }
    std::string q(const std::string& leaf) const { return shell_quote(path(leaf)); }
    // openssl's output; a failure fails the test unless `status` takes it.
    std::string openssl(const std::string& args, int* status = nullptr) {
        int s = 0;
        std::string out = run_command("openssl " + args + " 2>&1", &s);
        if (status)
            *status = s;
        else
            EXPECT_EQ(s, 0) << "openssl " << args << ":\n" << out;
        return out;
    }
    void write(const std::string& leaf, const std::vector<std::uint8_t>& b) {
        std::ofstream(path(leaf), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    // The RSA key of the PEM file `key` in a new container of the software
    // provider, as an exchange key.
    void import_to_soft_provider(const std::string& key, const std::string& container) {
        openssl("rsa -in " + q(key) + " -outform MSBLOB -out " + q(key + ".blob"));
        std::vector<std::uint8_t> blob = read_file(path(key + ".blob"));
        HCRYPTPROV prov = 0;
        ASSERT_TRUE(CryptAcquireContextA(&prov, container.c_str(), capi::kEnhancedAesProvider, PROV_RSA_AES,
                                         CRYPT_NEWKEYSET))
            << std::hex << vyx::GetLastError();
        HCRYPTKEY k = 0;
        const bool imported = CryptImportKey(prov, blob.data(), DWORD(blob.size()), 0, 0, &k);
        const auto error = vyx::GetLastError();
        if (imported) CryptDestroyKey(k);
        CryptReleaseContext(prov, 0);
        ASSERT_TRUE(imported) << std::hex << error;
    }

    TempDir dir_;
};

} // namespace vesk::testing

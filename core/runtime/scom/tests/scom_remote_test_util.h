#pragma once
// Starting the helper processes of the cross-process tests and reading the
// reference texts they publish, and a raw peer that speaks the wire format.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/ipc/handles.h"
#include "core/runtime/ipc/ipc.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/scom/tests/scom_test_iface.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace vesk::testing {

// The text a helper writes into the file, once it is there.
inline std::string wait_for_text(const std::filesystem::path& file,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(file);
        std::string text;
        if (in && std::getline(in, text) && !text.empty()) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// sCom words are big-endian.
inline std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> ws) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t w : ws)
        for (int b = 0; b < 4; ++b) out.push_back(std::uint8_t(w >> (24 - 8 * b)));
    return out;
}

inline std::uint32_t word_at(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Talks to a helper's endpoint without sCom: a fresh connection of its own.
class RawPeer {
public:
    explicit RawPeer(pid_t pid) {
        std::string name = "SCOM-" + std::to_string(pid);
        h_ = vyx::IpcOpen(std::uint32_t(pid), name.c_str());
    }
    ~RawPeer() {
        if (h_ >= 0) vyx::IpcClose(h_);
    }
    bool ok() const { return h_ >= 0; }
    bool send(const std::vector<std::uint8_t>& m) {
        return vyx::IpcWrite(h_, m.data(), std::uint32_t(m.size())) == int(m.size());
    }
    // The next message, or nothing (with *gone set when the peer closed).
    std::vector<std::uint8_t> recv(bool* gone, int timeout_ms = 10000) {
        *gone = false;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            vyx::IpcMsg* m = nullptr;
            int n = vyx::IpcRecv(h_, &m);
            if (n > 0) {
                std::vector<std::uint8_t> out(vyx::IpcMsgData(m), vyx::IpcMsgData(m) + n);
                vyx::IpcMsgFree(h_, m);
                return out;
            }
            if (n == 0) {
                if (m) vyx::IpcMsgFree(h_, m);
                *gone = true;
                return {};
            }
            vyx::IoFdSet set;
            set.set(h_);
            vyx::IoTimeval tv{0, 100000};
            (void)vyx::IoSelect(h_ + 1, set.data(h_ + 1), nullptr, nullptr, &tv);
        }
        return {};
    }

private:
    int h_ = -1;
};

class RemoteTest : public RootedTest {
protected:
    void SetUp() override {
        ASSERT_EQ(sComInitialize(), 0u);
        register_test_interfaces();
        ASSERT_EQ(sComListen(1), 0u);
    }
    void TearDown() override { (void)sComShutdown(); }

    // Starts a helper that writes a reference text; returns the text.
    std::string start(std::unique_ptr<ChildProcess>& child, std::vector<std::string> args) {
        auto file = root_.path() / ("ior-" + std::to_string(files_++));
        args.insert(args.begin() + 1, file.string());
        child = std::make_unique<ChildProcess>("scom_peer_helper", args);
        return wait_for_text(file);
    }
    template <class T>
    sComMember<T> connect(const std::string& text) {
        sComMember<T> p;
        EXPECT_EQ(sComConnect(text.c_str(), &T::iid, p.put_void()), 0u);
        return p;
    }
    // The test object behind the reference answers an ordinary call.
    void expect_answers(const std::string& text, std::uint32_t n) {
        auto t = connect<ITestAll>(text);
        ASSERT_TRUE(t);
        std::uint32_t out = 0;
        EXPECT_EQ(t->null_call(n, &out), 0u);
        EXPECT_EQ(out, n + 1);
    }
    // A proxy for an object of this process, through the own endpoint.
    template <class T>
    sComMember<T> connect_own(T* object) {
        char* text = nullptr;
        EXPECT_EQ(sComObjectToString(object, &T::iid, &text), 0u);
        if (!text) return {};
        auto p = connect<T>(text);
        VeskStringFree(text);
        return p;
    }
    int files_ = 0;
};

// Servers of root that user nobody tries to deny to others: the private root
// is reachable by everyone, and its runtime folder is shared like /tmp, so
// that nobody can put anything there it is able to.
class HostileUserTest : public RemoteTest {
protected:
    void SetUp() override {
        // As CI does: only root can become nobody, the hostile user of these tests.
        ASSERT_EQ(::geteuid(), 0u) << "these tests run as root, to become nobody";
        std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
        std::filesystem::create_directory(root_.path() / "run");
        std::filesystem::permissions(root_.path() / "run", std::filesystem::perms(01777));
        RemoteTest::SetUp();
    }
    // The server helper's error lines go to its log file.
    void trace_errors() {
        vyx::CfgKey k = nullptr;
        ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "Debug", "*", vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
        std::uint32_t flags = 0x02;
        EXPECT_EQ(vyx::CfgSetValue(k, "DebugFlags", vyx::CfgTypeDword, 0, 0, &flags, 4), vyx::CfgOk);
        vyx::CfgCloseKey(k, 0);
    }
    std::string server_log() {
        std::ifstream in(root_.path() / "log" / "scom_peer_helper.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The server, with an object that nobody may call too; its reference text.
    std::string start_server() {
        ior_ = start(server_, {"serve", "2", "open-object", "65534"});
        return ior_;
    }
    static std::string stub_hex(const std::string& ior) { return ior.substr(4 + 16, 16); }
    // One ordinary call of the server's object over a fresh connection;
    // false unless it was answered right.
    bool fresh_call() {
        RawPeer peer(server_->pid());
        if (!peer.ok()) return false;
        auto m = words({1, 77});
        for (int i = 0; i < 8; ++i) m.push_back(std::uint8_t(std::stoul(stub_hex(ior_).substr(2 * i, 2), nullptr, 16)));
        auto rest = words({3, 41});
        m.insert(m.end(), rest.begin(), rest.end());
        if (!peer.send(m)) return false;
        bool gone = false;
        auto reply = peer.recv(&gone);
        return reply.size() == 16 && word_at(&reply[4]) == 77 && word_at(&reply[8]) == 0 && word_at(&reply[12]) == 42;
    }
    std::unique_ptr<ChildProcess> server_;
    std::string ior_;
};

} // namespace vesk::testing

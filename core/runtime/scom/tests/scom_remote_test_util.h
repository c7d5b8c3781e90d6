#pragma once
// Starting the helper processes of the cross-process tests and reading the
// reference texts they publish.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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

} // namespace vesk::testing

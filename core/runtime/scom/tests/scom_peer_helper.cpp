// The other processes of the cross-process sCom tests.
//
//   scom_peer_helper serve <file> [<scope> <name> [<uid to allow>]]
//       serve a test object; its reference text goes to <file>; publishes it
//       under <name> in <scope> (1 user, 2 machine) when given
//   scom_peer_helper counter <file> <value>    serve a counter likewise
//   scom_peer_helper hand <server ior> <counter ior>
//       give the server a reference to the counter (of a third process)
//   scom_peer_helper as-nobody <ior>
//       become user nobody and call the object: exit 0 served, 1 connect
//       refused, 2 call refused, 3 other failure
//   scom_peer_helper as-nobody-hand <server ior> <counter ior>
//       become nobody and hand the server a reference to the counter (of a
//       third process) in a raw request of keep; exit with the reply's result
//       (0, or 113 refused), 3 on other failures
//   scom_peer_helper cross <file> <peer file> <go file>
//       serve a test object whose objects() answers after 300 ms; once
//       <go file> names a time (ms of the realtime clock), 100 ms after it
//       connect to the object in <peer file> and call it. Writes "answered" to <file>.result when that
//       was answered within 5 s (else the code), then serves on
//   scom_peer_helper client <ior> <threads> <seconds>
//       call the object from many threads; exit 0 when every answer was right
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/ipc/handles.h"
#include "core/runtime/ipc/ipc.h"
#include "core/runtime/scom/tests/scom_test_iface.h"

using namespace vesk;
using namespace vesk::testing;

namespace {

void write_text(const std::string& file, const char* text) {
    std::string tmp = file + ".tmp";
    {
        std::ofstream o(tmp);
        o << text;
    }
    std::rename(tmp.c_str(), file.c_str());
}

int serve_forever(IBase* object, const IID& iid, const std::string& file) {
    char* text = nullptr;
    if (sComObjectToString(object, &iid, &text)) return 4;
    write_text(file, text);
    VeskStringFree(text);
    for (;;) pause();
}

int start() {
    (void)sComInitialize();
    register_test_interfaces();
    return sComListen(1) ? 5 : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    std::string mode = argv[1];
    if (mode == "as-nobody") {
        if (argc < 3 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 64;
        if (int rc = start()) return rc;
        ITestAll* t = nullptr;
        std::uint32_t rc = sComConnect(argv[2], &ITestAll::iid, reinterpret_cast<void**>(&t));
        if (rc == kSComNoObject) return 1;
        if (rc) return 3;
        std::uint32_t out = 0;
        rc = t->null_call(1, &out);
        t->release();
        if (rc == kSComNoObject) return 2;
        return rc == 0 && out == 2 ? 0 : 3;
    }
    if (mode == "as-nobody-hand") {
        if (argc < 4 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 64;
        auto bytes = [](const char* ior, std::uint8_t* out) {
            for (int i = 0; i < 20; ++i) out[i] = std::uint8_t(std::stoul(std::string(ior + 4 + 2 * i, 2), nullptr, 16));
        };
        std::uint8_t server[20], counter[20];
        bytes(argv[2], server);
        bytes(argv[3], counter);
        std::uint32_t pid = 0;
        std::memcpy(&pid, server + 4, 4);
        int h = vyx::IpcOpen(pid, ("SCOM-" + std::to_string(pid)).c_str());
        if (h < 0) return 3;
        // {1, id, stub, slot of keep, the counter's reference}
        std::uint8_t m[8 + 8 + 4 + 20] = {0, 0, 0, 1, 0, 0, 0, 9};
        std::memcpy(m + 8, server + 8, 8);
        m[19] = 3 + 10;
        std::memcpy(m + 20, counter, 20);
        if (vyx::IpcWrite(h, m, sizeof m) != int(sizeof m)) return 3;
        for (int i = 0; i < 200; ++i) {
            vyx::IpcMsg* r = nullptr;
            int n = vyx::IpcRecv(h, &r);
            if (n >= 12) {
                const std::uint8_t* p = vyx::IpcMsgData(r);
                int result = int((std::uint32_t(p[8]) << 24) | (std::uint32_t(p[9]) << 16) | (p[10] << 8) | p[11]);
                vyx::IpcMsgFree(h, r);
                vyx::IpcClose(h);
                return result;
            }
            if (r) vyx::IpcMsgFree(h, r);
            if (n == 0) return 3;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 3;
    }
    if (int rc = start()) return rc;
    if (mode == "serve" && argc >= 3) {
        auto* obj = new TestAll();
        if (argc >= 5) {
            if (sComPublish(argv[4], std::atoi(argv[3]), &ITestAll::iid, static_cast<ITestAll*>(obj))) return 6;
            if (argc >= 6 && sComAllowUser(static_cast<ITestAll*>(obj), std::uint32_t(std::atoi(argv[5])))) return 7;
        }
        return serve_forever(static_cast<ITestAll*>(obj), ITestAll::iid, argv[2]);
    }
    if (mode == "counter" && argc >= 4) {
        auto* c = new Counter(std::uint32_t(std::atoi(argv[3])));
        return serve_forever(static_cast<ICounter*>(c), ICounter::iid, argv[2]);
    }
    if (mode == "hand" && argc >= 4) {
        ITestAll* t = nullptr;
        ICounter* c = nullptr;
        if (sComConnect(argv[2], &ITestAll::iid, reinterpret_cast<void**>(&t))) return 8;
        if (sComConnect(argv[3], &ICounter::iid, reinterpret_cast<void**>(&c))) return 9;
        std::uint32_t rc = t->keep(c);
        c->release();
        t->release();
        return rc ? 10 : 0;
    }
    if (mode == "cross" && argc >= 5) {
        auto* obj = new TestAll();
        obj->objects_delay_ms = 300;
        char* text = nullptr;
        if (sComObjectToString(static_cast<ITestAll*>(obj), &ITestAll::iid, &text)) return 4;
        write_text(argv[2], text);
        VeskStringFree(text);
        std::string peer;
        for (int i = 0; i < 2000 && peer.empty(); ++i) {
            std::ifstream in(argv[3]);
            if (!(in && std::getline(in, peer))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (peer.empty()) return 9;
        std::string go;
        for (int i = 0; i < 6000 && go.empty(); ++i) {
            std::ifstream in(argv[4]);
            if (!(in && std::getline(in, go))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (go.empty()) return 9;
        auto start = std::chrono::system_clock::time_point(std::chrono::milliseconds(std::atoll(go.c_str())));
        std::this_thread::sleep_until(start + std::chrono::milliseconds(100));
        // The listen thread is now serving the caller's objects(), whose
        // reply needs the global mutex, while this thread connects.
        auto began = std::chrono::steady_clock::now();
        ITestAll* other = nullptr;
        std::uint32_t rc = sComConnect(peer.c_str(), &ITestAll::iid, reinterpret_cast<void**>(&other));
        std::uint32_t out = 0;
        if (!rc) rc = other->null_call(7, &out);
        if (other) other->release();
        bool quick = std::chrono::steady_clock::now() - began < std::chrono::seconds(5);
        std::string result = rc == 0 && out == 8 && quick ? "answered" : (std::to_string(rc) + (quick ? "" : " late"));
        write_text(std::string(argv[2]) + ".result", result.c_str());
        for (;;) pause();
    }
    if (mode == "client" && argc >= 5) {
        ITestAll* t = nullptr;
        if (sComConnect(argv[2], &ITestAll::iid, reinterpret_cast<void**>(&t))) return 8;
        int threads = std::atoi(argv[3]);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[4]));
        std::atomic<int> wrong{0};
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i)
            pool.emplace_back([&, i] {
                std::uint32_t n = std::uint32_t(i) << 24;
                auto* cb = new Counter(0);
                while (std::chrono::steady_clock::now() < until) {
                    std::uint32_t out = 0;
                    if (t->null_call(n, &out) != 0 || out != n + 1) ++wrong;
                    const char* s = "x";
                    char *so = nullptr, *io = VeskStringDup("y");
                    char16_t* wo = nullptr;
                    if (t->texts(s, u"w", &so, &wo, &io) != 0 || std::string(so) != "x!" || std::string(io) != "io:y")
                        ++wrong;
                    VeskStringFree(so);
                    VeskStringFree(io);
                    VeskBufferFree(reinterpret_cast<std::uint8_t*>(wo));
                    std::uint32_t sum = 0;
                    if ((n & 15) == 0 && (t->call_back(cb, 2, &sum) != 0 || sum == 0)) ++wrong;
                    ++n;
                }
                cb->release();
            });
        for (auto& th : pool) th.join();
        t->release();
        return wrong.load() ? 11 : 0;
    }
    return 64;
}

// One card server under load: signatures per second of a simulated card's
// key through the session's qocard (vesksm starting it, sCom between the
// client and it, a private pcscd with vpcd below it), for one client and for
// a hundred client processes together, beside the same signature made
// in-process (the card detected and opened by the same drivers and profile
// over the same kind of simulated card, called directly without the card
// server and sCom); and eight threads of one process on one reader beside
// eight threads spread over two readers. Each client verifies the PIN once
// and signs ten different digests, as the load test's clients do; the
// hundred are timed from their release to the last one's last signature, so
// their openings and PIN verifications count and their process exits do not
// (the in-process side has none). The in-process side does each client's
// card work too: per client's share of the signatures it verifies the PIN
// and looks the key up again before signing; what only the card
// server's side has is the client's connection and its opening of the
// reader and card (the in-process side keeps the card it detected, as the
// card server keeps its card for every client). It runs in a process of
// its own (pcsc-lite serves one daemon per process), so that its samples
// alternate with the card server's under the same load of the machine. For
// the card of the recovery test also the time from a SIGKILL of the card
// server to the first signature after it, and to every client signing
// again, with a hundred clients signing in a loop beside one client alone.
//   bench_qocard_load [card]        the cards of the load test, or one
//   bench_qocard_load --client <reader> <card> <count> <tag> <go-file> <end-file>
//                                   one of the hundred (run by the bench);
//                                   writes the steady clock's microseconds
//                                   after its last signature to end-file
//   bench_qocard_load --in-process <card> <folder>
//                                   the in-process side (run by the bench):
//                                   reads "<count> <per client>" per line on
//                                   stdin, signs that many digests, the PIN
//                                   verified and the key looked up before
//                                   each client's share, and answers the
//                                   seconds they took (0: a failure)
//   bench_qocard_load --signer <reader> <card> <tag> <stop-file> <out-file>
//                                   signs until the stop file exists, opening
//                                   again after a failed call; appends the
//                                   monotonic ms of each signature to out-file
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "cardserver/pkcs15/pkcs15_card.h"
#include "cardserver/qocard/tests/qocard_load.h"
#include "core/card/manager/card_manager.h"
#include "core/runtime/os/text.h"
#include "core/runtime/startup/startup.h"
#include "testing/cardsim/pcscd_rig.h"

using namespace vesk;
using namespace vesk::testing::qocard_test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kClients = 100;
constexpr int kThreads = 8;
constexpr int kDigests = 10;
constexpr int kSerialDigests = 50;

const LoadCard* card_named(const std::string& name) {
    for (const LoadCard& c : kLoadCards)
        if (name == c.name) return &c;
    return nullptr;
}

std::vector<Bytes> digests_of(const std::string& tag, int count) {
    std::vector<Bytes> out;
    for (int i = 0; i < count; ++i) out.push_back(load_digest(tag, i));
    return out;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The steady clock (CLOCK_MONOTONIC, the same in every process).
long long now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}
long long now_ms() { return now_us() / 1000; }

int client(char** argv) {
    const LoadCard* card = card_named(argv[3]);
    if (!card || VeskInitialize(0)) return 1;
    bind_card_proxy_types();
    scom_bind_interface<IAlgKey>();
    scom_bind_interface<IAlgPrivateKey>();
    const std::vector<Bytes> digests = digests_of(argv[5], std::atoi(argv[4]));
    while (!fs::exists(argv[6])) ::usleep(1000);
    std::vector<Bytes> signatures;
    const SignFailure f = sign_digests(argv[2], card->key, card->pin_ref, card->pin, digests, signatures);
    if (f.rc) {
        std::fprintf(stderr, "bench_qocard_load client: %u %s\n", f.rc, f.what.c_str());
    } else if (std::FILE* end = std::fopen(argv[7], "w")) {
        std::fprintf(end, "%lld\n", now_us());
        std::fclose(end);
    }
    VeskShutdown();
    return f.rc ? 1 : 0;
}

int signer(char** argv) {
    const LoadCard* card = card_named(argv[3]);
    if (!card || VeskInitialize(0)) return 1;
    bind_card_proxy_types();
    scom_bind_interface<IAlgKey>();
    scom_bind_interface<IAlgPrivateKey>();
    const fs::path stop = argv[5];
    std::FILE* out = std::fopen(argv[6], "a");
    if (!out) return 1;
    int n = 0;
    while (!fs::exists(stop)) {
        SigningKey key;
        if (open_signing_key(argv[2], card->key, card->pin_ref, card->pin, key).rc) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        while (!fs::exists(stop)) {
            Bytes signature;
            if (sign_digest(key, load_digest(argv[4], n++), signature).rc) break;
            std::fprintf(out, "%lld\n", now_ms());
            std::fflush(out);
        }
    }
    std::fclose(out);
    VeskShutdown();
    return 0;
}

// The times a signer wrote.
std::vector<long long> signed_at(const fs::path& file) {
    std::vector<long long> out;
    std::ifstream in(file);
    for (long long t = 0; in >> t;) out.push_back(t);
    return out;
}

// With `count` signers in a loop, the card server of this session killed
// once every one signed: ms from the kill to the first signature after it
// and to the last signer's first; false on a failure or a time-out.
bool kill_recovery(const LoadCard& card, const fs::path& folder, int count, double* first, double* every) {
    const fs::path dir = folder / ("recovery-" + std::to_string(count));
    fs::create_directories(dir);
    const fs::path stop = dir / "stop";
    std::vector<pid_t> pids;
    std::vector<fs::path> outs;
    for (int i = 0; i < count; ++i) {
        const std::string reader = cardsim::PrivatePcscd::reader_name(0), tag = "signer" + std::to_string(i);
        outs.push_back(dir / (tag + ".out"));
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/proc/self/exe", "bench_qocard_load", "--signer", reader.c_str(), card.name, tag.c_str(),
                    stop.c_str(), outs.back().c_str(), nullptr);
            ::_exit(127);
        }
        pids.push_back(pid);
    }
    auto all_after = [&](long long t, std::vector<long long>* firsts) {
        firsts->clear();
        for (const fs::path& out : outs) {
            const std::vector<long long> times = signed_at(out);
            auto it = std::find_if(times.begin(), times.end(), [&](long long x) { return x > t; });
            if (it == times.end()) return false;
            firsts->push_back(*it);
        }
        return true;
    };
    auto wait_all_after = [&](long long t, std::vector<long long>* firsts) {
        for (const auto end = Clock::now() + std::chrono::seconds(300); Clock::now() < end;) {
            if (all_after(t, firsts)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    std::vector<long long> firsts;
    bool ok = wait_all_after(0, &firsts);
    std::uint32_t session = 0;
    if (vyx::OsGetSessionId(std::uint32_t(::getpid()), &session) != 0) session = 0;
    std::ifstream pidfile(folder / "run" / ("cardserver-" + std::to_string(session) + ".pid"));
    pid_t server = 0;
    ok = ok && (pidfile >> server) && server > 0;
    const long long kill_at = now_ms();
    ok = ok && ::kill(server, SIGKILL) == 0 && wait_all_after(kill_at, &firsts);
    if (ok) {
        *first = double(*std::min_element(firsts.begin(), firsts.end()) - kill_at);
        *every = double(*std::max_element(firsts.begin(), firsts.end()) - kill_at);
    }
    std::FILE* f = std::fopen(stop.c_str(), "w");
    if (f) std::fclose(f);
    for (pid_t pid : pids) {
        int status = 0;
        ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    return ok;
}

// The in-process side: the card detected over a pcscd and vpcd of this
// process, its profile called directly; per count read from stdin, the
// seconds that many signatures took, each client's share after its PIN
// verification and key look-up, written to stdout (0: a failure).
int in_process(char** argv) {
    const LoadCard* card = card_named(argv[2]);
    // Only the answers go to the pipe.
    std::FILE* answers = ::fdopen(::dup(1), "w");
    if (!card || !answers || ::dup2(2, 1) < 0) return 1;
    set_pkcs15_profile_maker(&CreatePkcs15Profile);
    cardsim::PcscdRig rig(argv[3]);
    if (std::string why = rig.open(card->make()); !why.empty()) {
        std::fprintf(stderr, "bench_qocard_load: %s\n", why.c_str());
        return 1;
    }
    ICardCardProfile* profile = rig.profile();
    // A client's steps after its opening: the PIN and the key's look-up.
    // The credentials are identified once: the card server keeps them for
    // every client as it keeps the card, so its identify does not reach
    // the profile again.
    sComMember<ISecCredentials> creds;
    sComMember<IAlgPrivateKey> key;
    std::uint32_t bits = 0;
    auto open_key = [&] {
        sComMember<IBase> object;
        key.reset();
        return profile->verify_pin(card->pin, card->pin_ref) == 0 &&
               (creds || profile->identify(creds.put()) == 0) && creds->lookup(card->key, 2, object.put()) == 0 &&
               object && object->query_interface(IAlgPrivateKey::iid, key.put_void()) == 0 &&
               key->get_keysize(bits) == 0;
    };
    if (!open_key()) return 1;
    auto sign_all = [&](const std::vector<Bytes>& digests, int per_client) {
        bool ok = true;
        for (std::size_t i = 0; ok && i < digests.size(); ++i) {
            if (i % std::size_t(per_client) == 0) ok = open_key();
            const Bytes block = cardsim::type1_block((bits + 7) / 8, digests[i]);
            Buffer in, out;
            ok = ok && in.assign(block.data(), block.size()) == 0 && key->encrypt(in, out) == 0;
        }
        return ok;
    };
    int round = 0;
    for (int count = 0, per_client = 0;
         std::scanf("%d %d", &count, &per_client) == 2 && count > 0 && per_client > 0;) {
        const std::vector<Bytes> digests = digests_of("in-process " + std::to_string(round++), count);
        const auto start = Clock::now();
        const bool ok = sign_all(digests, per_client);
        std::fprintf(answers, "%.9f\n", ok ? seconds_since(start) : 0.0);
        std::fflush(answers);
    }
    std::fclose(answers);
    return 0;
}

// The in-process side's process while the object lives.
class InProcess {
public:
    InProcess(const LoadCard& card, const fs::path& folder) {
        int to[2], from[2];
        if (::pipe2(to, O_CLOEXEC) != 0) return;
        if (::pipe2(from, O_CLOEXEC) != 0) {
            ::close(to[0]);
            ::close(to[1]);
            return;
        }
        const std::string dir = (folder / "in-process").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::dup2(to[0], 0) < 0 || ::dup2(from[1], 1) < 0) ::_exit(127);
            ::execl("/proc/self/exe", "bench_qocard_load", "--in-process", card.name, dir.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(to[0]);
        ::close(from[1]);
        to_ = ::fdopen(to[1], "w");
        from_ = ::fdopen(from[0], "r");
        if (!to_) ::close(to[1]);
        if (!from_) ::close(from[0]);
    }
    ~InProcess() {
        if (to_) std::fclose(to_);
        if (from_) std::fclose(from_);
        if (pid_ > 0) (void)::waitpid(pid_, nullptr, 0);
    }
    InProcess(const InProcess&) = delete;
    InProcess& operator=(const InProcess&) = delete;

    // Seconds per signature over `count` signatures, `per_client` of them
    // after each PIN verification and key look-up; 0 on a failure.
    double seconds_per_signature(int count, int per_client) {
        double took = 0;
        if (pid_ <= 0 || !to_ || !from_ || std::fprintf(to_, "%d %d\n", count, per_client) < 0 ||
            std::fflush(to_) != 0 ||
            std::fscanf(from_, "%lf", &took) != 1)
            return 0;
        return took / count;
    }

private:
    pid_t pid_ = -1;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
};

// Threads of this process through the card server, thread t on the reader
// of slot t % slots; signatures per second, 0 on a failure.
double threads_through(const LoadCard& card, int threads, int slots, int digests) {
    std::vector<SignFailure> failures(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            std::vector<Bytes> signatures;
            failures[std::size_t(t)] = sign_digests(cardsim::PrivatePcscd::reader_name(t % slots), card.key,
                                                    card.pin_ref, card.pin,
                                                    digests_of("thread" + std::to_string(t), digests), signatures);
        });
    for (auto& th : pool) th.join();
    const double took = seconds_since(start);
    for (const SignFailure& f : failures)
        if (f.rc) {
            std::fprintf(stderr, "bench_qocard_load: %u %s\n", f.rc, f.what.c_str());
            return 0;
        }
    return threads * digests / took;
}

// A hundred client processes released together; seconds per signature from
// the release until the last one's last signature, 0 on a failure.
double processes_through(const LoadCard& card, const fs::path& folder, int round) {
    const fs::path go = folder / "go", ends = folder / ("ends-" + std::to_string(round));
    fs::create_directories(ends);
    std::vector<pid_t> pids;
    std::vector<fs::path> end_files;
    for (int i = 0; i < kClients; ++i) {
        const std::string reader = cardsim::PrivatePcscd::reader_name(0), count = std::to_string(kDigests),
                          tag = "client" + std::to_string(round) + "-" + std::to_string(i);
        end_files.push_back(ends / tag);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/proc/self/exe", "bench_qocard_load", "--client", reader.c_str(), card.name, count.c_str(),
                    tag.c_str(), go.c_str(), end_files.back().c_str(), nullptr);
            ::_exit(127);
        }
        pids.push_back(pid);
    }
    // Let them all come up to the start line.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long long start = now_us();
    std::FILE* f = std::fopen(go.c_str(), "w");
    if (f) std::fclose(f);
    bool ok = f != nullptr;
    for (pid_t pid : pids) {
        int status = 0;
        ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    fs::remove(go);
    long long last = 0;
    for (const fs::path& end : end_files) {
        const std::vector<long long> at = signed_at(end);
        ok = ok && at.size() == 1;
        if (ok) last = std::max(last, at[0]);
    }
    return ok && last > start ? double(last - start) / 1e6 / (kClients * kDigests) : 0;
}

int bench_card(const LoadCard& card, const fs::path& folder) {
    int status = 0;
    // Its card opened (and warm) before this process's pcscd takes a port pair.
    auto anchor = std::make_unique<InProcess>(card, folder);
    if (anchor->seconds_per_signature(kSerialDigests / 10, kSerialDigests / 10) <= 0) {
        std::fprintf(stderr, "bench_qocard_load: the in-process side failed\n");
        return 1;
    }
    cardsim::PrivatePcscd pcscd(folder / "pcscd");
    if (std::string why = pcscd.start(); !why.empty()) {
        std::fprintf(stderr, "bench_qocard_load: %s\n", why.c_str());
        return 1;
    }
    std::vector<std::unique_ptr<cardsim::ViccCard>> cards;
    for (int slot = 0; slot < 2; ++slot) {
        cards.push_back(std::make_unique<cardsim::ViccCard>(card.make(), pcscd.port() + slot));
        if (!pcscd.wait_for_card(slot, 30000)) return 1;
    }
    const std::string sessman = std::string(VESK_BIN_DIR) + "/vesksm";
    pid_t sm = ::fork();
    if (sm == 0) {
        ::execl(sessman.c_str(), sessman.c_str(), nullptr);
        ::_exit(127);
    }
    if (VeskInitialize(0)) return 1;
    bind_card_proxy_types();
    scom_bind_interface<IAlgKey>();
    scom_bind_interface<IAlgPrivateKey>();
    // The first call waits for vesksm to publish itself and starts the card
    // server.
    {
        sComMember<ICardCardServer> server;
        for (int i = 0; i < 300 && VeskGetCardServer(server.put()) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    const std::string name = card.name;
    // Seconds per signature, each sample of the card server's beside one of
    // the in-process side's of as many signatures; a failure is a 0.
    bool failed = false;
    auto checked = [&failed](double seconds) {
        if (seconds <= 0) failed = true;
        return seconds;
    };
    const auto [one, direct_one] = bench::paired_medians(
        [&] {
            const double rate = threads_through(card, 1, 1, kSerialDigests);
            return checked(rate > 0 ? 1 / rate : 0);
        },
        [&] { return checked(anchor->seconds_per_signature(kSerialDigests, kSerialDigests)); }, 21);
    int round = 0;
    const auto [hundred, direct_hundred] =
        bench::paired_medians([&] { return checked(processes_through(card, folder, round++)); },
                              [&] { return checked(anchor->seconds_per_signature(kClients * kDigests, kDigests)); },
                              5);
    anchor.reset();
    const double eight_one = threads_through(card, kThreads, 1, kDigests);
    const double eight_two = threads_through(card, kThreads, 2, kDigests);
    if (failed || eight_one <= 0 || eight_two <= 0) status = 1;
    if (!failed) {
        // Both sides verify the PIN and look the key up per client; only
        // ours connects and opens the reader and card.
        bench::report(name + " signatures through qocard, 1 client (ours also connects and opens)", 1 / one, "sig/s",
                      "in-process", 1 / direct_one, false);
        bench::report(name + " signatures through qocard, 100 clients together (ours also connect and open)",
                      1 / hundred, "sig/s", "in-process", 1 / direct_hundred, false);
    }
    bench::report(name + " signatures through qocard, 8 threads over two readers", eight_two, "sig/s",
                  "8 threads on one reader", eight_one, false);
    if (&card == &kLoadCards[0]) {
        double first_one = 0, every_one = 0, first_hundred = 0, every_hundred = 0;
        if (!kill_recovery(card, folder, 1, &first_one, &every_one) ||
            !kill_recovery(card, folder, kClients, &first_hundred, &every_hundred)) {
            std::fprintf(stderr, "bench_qocard_load: no recovery after a kill of the card server\n");
            status = 1;
        } else {
            bench::report(name + " card server SIGKILL to the first signature after it, 100 clients", first_hundred,
                          "ms", "1 client", first_one, true);
            bench::report(name + " card server SIGKILL to every client signing again, 100 clients", every_hundred,
                          "ms", "1 client", every_one, true);
        }
    }

    VeskShutdown();
    ::kill(sm, SIGTERM);
    (void)::waitpid(sm, nullptr, 0);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 8 && std::string(argv[1]) == "--client") return client(argv);
    if (argc == 4 && std::string(argv[1]) == "--in-process") return in_process(argv);
    if (argc == 7 && std::string(argv[1]) == "--signer") return signer(argv);
    if (argc > 2) {
        std::fprintf(stderr, "usage: bench_qocard_load [card]\n");
        return 2;
    }
    int status = 0;
    for (const LoadCard& card : kLoadCards) {
        if (argc == 2 && argv[1] != std::string(card.name)) continue;
        char tmpl[] = "/tmp/vesk-bench-qocard-load-XXXXXX";
        if (!::mkdtemp(tmpl)) return 1;
        const fs::path root = tmpl;
        ::setenv("VESK_ROOT", root.c_str(), 1);
        int rc = 0;
        (void)vesk::testing::run_command(vesk::testing::shell_quote(VESK_TESTROOT) + " " +
                                             vesk::testing::shell_quote(root.string()) + " >/dev/null 2>&1",
                                         &rc);
        if (rc || bench_card(card, root)) {
            std::fprintf(stderr, "bench_qocard_load: %s failed\n", card.name);
            status = 1;
        }
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    return status;
}

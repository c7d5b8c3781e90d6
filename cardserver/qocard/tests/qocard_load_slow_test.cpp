// One card server under load: a simulated card in a private pcscd's vpcd
// reader, the session's qocard started by vesksm, and many clients at once
// making the calls of `qocard-client sign` (open the reader, verify the PIN,
// sign ten different digests): a hundred client processes released together,
// and eight threads of this process on one reader and over two readers.
// Every signature must verify with libcrypto against the card's key, no call
// may fail, the session keeps its one card server, and the card server's
// sockets and file descriptors return to their idle count afterwards.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "cardserver/qocard/tests/qocard_fixture.h"
#include "cardserver/qocard/tests/qocard_load.h"
#include "core/runtime/scom/connection.h"

namespace vesk::testing {
namespace {

using namespace qocard_test;

constexpr int kProcesses = 100;
constexpr int kThreads = 8;
constexpr int kDigests = 10;


// The descriptors of a process, and how many of them are sockets.
struct Descriptors {
    int all = 0;
    int sockets = 0;
    bool operator==(const Descriptors&) const = default;
};
Descriptors descriptors_of(pid_t pid) {
    Descriptors d;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        ++d.all;
        std::error_code link_ec;
        if (fs::read_symlink(e.path(), link_ec).string().rfind("socket:", 0) == 0) ++d.sockets;
    }
    return d;
}
std::string text_of(const Descriptors& d) {
    return std::to_string(d.all) + " descriptors, " + std::to_string(d.sockets) + " sockets";
}

// libcrypto's RSA PKCS#1 v1.5 verification of a SHA-256 digest; a card that
// drops the signature's leading zero bytes gets them back first.
bool verifies(const cardsim::RsaKeySlot& key, const Bytes& digest, const Bytes& raw) {
    Bytes signature(key.bytes() - std::min(key.bytes(), raw.size()), 0);
    signature.insert(signature.end(), raw.begin(), raw.end());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.evp(), nullptr);
    const bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

class QocardLoadTest : public QocardTest, public ::testing::WithParamInterface<LoadCard> {
protected:
    // pcscd with the card in `slots` readers, vesksm, and a first signing
    // client that starts the card server; the idle descriptors are taken
    // once that client is gone.
    void start(int slots) {
        pcscd_ = std::make_unique<cardsim::PrivatePcscd>(root_.path() / "pcscd");
        ASSERT_EQ(pcscd_->start(), "");
        for (int slot = 0; slot < slots; ++slot) {
            auto model = GetParam().make();
            ASSERT_TRUE(model);
            models_.push_back(model);
            cards_.push_back(std::make_unique<ViccCard>(model, pcscd_->port() + slot));
            ASSERT_TRUE(pcscd_->wait_for_card(slot, 30000));
        }
        trace_errors();
        start_sessman();
        pin_file_ = root_.path() / "pin";
        std::ofstream(pin_file_) << GetParam().pin << "\n";
        go_ = root_.path() / "go";
        std::ofstream(go_) << "";
        // The first client starts the card server: it may wait as long as
        // the test root lets a start take (StartTimeout, 300 s).
        for (int slot = 0; slot < slots; ++slot) {
            auto first = helper(slot, "warm-up", 1);
            ASSERT_EQ(first->child().wait(360s), 0) << first->output();
        }
        server_ = card_server_pid(own_session());
        ASSERT_GT(server_, 0);
        fs::remove(go_);
        idle_ = settled();
    }
    void TearDown() override {
        cards_.clear();
        QocardTest::TearDown();
        pcscd_.reset();
    }

    // The descriptors of the card server once they stopped changing for
    // longer than an idle connection stays open.
    Descriptors settled() const {
        Descriptors last = descriptors_of(server_);
        auto since = Clock::now();
        const auto end = since + 60s;
        while (Clock::now() < end && Clock::now() - since < std::chrono::seconds(kSComIdleSeconds + 2)) {
            std::this_thread::sleep_for(200ms);
            const Descriptors now = descriptors_of(server_);
            if (!(now == last)) since = Clock::now();
            last = now;
        }
        return last;
    }

    class HelperRun {
    public:
        HelperRun(const std::string& cmd, fs::path out) : out_(std::move(out)), child_("/bin/sh", {"-c", cmd}) {}
        std::string output() const { return slurp(out_); }
        ChildProcess& child() { return child_; }

    private:
        fs::path out_;
        ChildProcess child_;
    };

    std::unique_ptr<HelperRun> helper(int slot, const std::string& tag, int count) {
        const fs::path out = root_.path() / (tag + ".out");
        const std::string cmd = "exec " + shell_quote(helper_path("qocard_load_helper")) + " " +
                                shell_quote(cardsim::PrivatePcscd::reader_name(slot)) + " " + GetParam().key + " " +
                                std::to_string(GetParam().pin_ref) + " " + std::to_string(count) + " " +
                                shell_quote(tag) + " " + shell_quote(go_.string()) + " < " +
                                shell_quote(pin_file_.string()) + " > " + shell_quote(out.string()) + " 2>&1";
        return std::make_unique<HelperRun>(cmd, out);
    }

    // Every signature verifies over its own digest with the key of its card,
    // and no digest came twice.
    void expect_verified(const std::vector<std::pair<Bytes, Bytes>>& signed_digests, int slot_of_key,
                         std::set<Bytes>& seen) {
        const cardsim::RsaKeySlot& key = *models_[std::size_t(slot_of_key)]->key(GetParam().key_number);
        for (const auto& [digest, signature] : signed_digests) {
            EXPECT_TRUE(seen.insert(digest).second) << "a digest came twice";
            EXPECT_TRUE(verifies(key, digest, signature)) << "a signature does not verify";
        }
    }

    // The error lines the programs wrote, each kind once with its count, for
    // a failure's message.
    void print_error_logs() const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root_.path() / "log", ec)) {
            std::map<std::string, int> kinds;
            std::istringstream lines(slurp(e.path()));
            for (std::string line; std::getline(lines, line);) {
                const std::size_t at = line.find(']');
                ++kinds[at == std::string::npos ? line : line.substr(at + 1)];
            }
            std::printf("--- %s\n", e.path().filename().c_str());
            for (const auto& [text, n] : kinds) std::printf("%6d %s\n", n, text.c_str());
        }
    }

    // Back to idle: one card server, the one of the start, with the
    // descriptors it had then.
    void expect_idle_again() {
        EXPECT_EQ(card_server_pid(own_session()), server_);
        EXPECT_TRUE(alive(server_));
        Descriptors now;
        EXPECT_TRUE(eventually([&] { return (now = descriptors_of(server_)) == idle_; }, 120s))
            << "idle: " << text_of(idle_) << "; now: " << text_of(now);
    }

    void threads_sign(int slots);

    std::unique_ptr<cardsim::PrivatePcscd> pcscd_;
    std::vector<std::shared_ptr<cardsim::KeyCardModel>> models_;
    std::vector<std::unique_ptr<ViccCard>> cards_;
    fs::path pin_file_, go_;
    pid_t server_ = -1;
    Descriptors idle_;
};

TEST_P(QocardLoadTest, AHundredClientProcessesSignAtOnceThroughOneCardServer) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    std::vector<std::unique_ptr<HelperRun>> clients;
    for (int i = 0; i < kProcesses; ++i) clients.push_back(helper(0, "client" + std::to_string(i), kDigests));
    std::ofstream(go_) << "";
    std::set<Bytes> seen;
    for (int i = 0; i < kProcesses; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_EQ(clients[std::size_t(i)]->child().wait(240s), 0) << clients[std::size_t(i)]->output();
        std::vector<std::pair<Bytes, Bytes>> signed_digests;
        std::istringstream lines(clients[std::size_t(i)]->output());
        std::string digest, signature;
        while (lines >> digest >> signature && digest.size() == 64)
            signed_digests.emplace_back(cardsim::from_hex(digest), cardsim::from_hex(signature));
        EXPECT_EQ(signed_digests.size(), std::size_t(kDigests)) << clients[std::size_t(i)]->output();
        for (int d = 0; d < kDigests && d < int(signed_digests.size()); ++d)
            EXPECT_EQ(signed_digests[std::size_t(d)].first, load_digest("client" + std::to_string(i), d));
        expect_verified(signed_digests, 0, seen);
    }
    EXPECT_EQ(seen.size(), std::size_t(kProcesses * kDigests));
    clients.clear();
    expect_idle_again();
    if (HasFailure()) print_error_logs();
}

// Eight threads of this process, thread t on the reader of slot t % slots.
void sign_from_threads(QocardLoadTest& test, int slots, std::vector<std::vector<Bytes>>& signatures,
                       std::vector<SignFailure>& failures) {
    const LoadCard& card = test.GetParam();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<Bytes> digests;
            for (int d = 0; d < kDigests; ++d) digests.push_back(load_digest("thread" + std::to_string(t), d));
            failures[std::size_t(t)] = sign_digests(cardsim::PrivatePcscd::reader_name(t % slots), card.key,
                                                    card.pin_ref, card.pin, digests, signatures[std::size_t(t)]);
        });
    }
    for (auto& th : threads) th.join();
}

void QocardLoadTest::threads_sign(int slots) {
    ASSERT_NO_FATAL_FAILURE(start(slots));
    {
        Library library;
        ASSERT_TRUE(library.ok());
        scom_bind_interface<IAlgKey>();
        scom_bind_interface<IAlgPrivateKey>();
        std::vector<std::vector<Bytes>> signatures(kThreads);
        std::vector<SignFailure> failures(kThreads);
        sign_from_threads(*this, slots, signatures, failures);
        std::set<Bytes> seen;
        for (int t = 0; t < kThreads; ++t) {
            SCOPED_TRACE("thread " + std::to_string(t));
            EXPECT_EQ(failures[std::size_t(t)].rc, 0u) << failures[std::size_t(t)].what;
            std::vector<std::pair<Bytes, Bytes>> signed_digests;
            for (std::size_t d = 0; d < signatures[std::size_t(t)].size(); ++d)
                signed_digests.emplace_back(load_digest("thread" + std::to_string(t), int(d)),
                                            signatures[std::size_t(t)][d]);
            EXPECT_EQ(signed_digests.size(), std::size_t(kDigests));
            expect_verified(signed_digests, t % slots, seen);
        }
    }
    // This process's connections ended with its library.
    expect_idle_again();
    if (HasFailure()) print_error_logs();
}

TEST_P(QocardLoadTest, EightThreadsOfOneProcessSignOnOneReader) { threads_sign(1); }

TEST_P(QocardLoadTest, EightThreadsOfOneProcessSignOverTwoReaders) { threads_sign(2); }

INSTANTIATE_TEST_SUITE_P(Cards, QocardLoadTest, ::testing::ValuesIn(kLoadCards),
                         [](const ::testing::TestParamInfo<LoadCard>& info) { return std::string(info.param.name); });

// The card server killed with SIGKILL while clients sign through it in a
// loop (each connected client costing it at most three descriptors): each
// client gets an error with a text for its call in flight, opens
// again and signs again, the first within 5 s of the kill, whatever their
// number; no client hangs; every signature verifies; afterwards the session
// has one card server, idle with the descriptors the first one had.
class CardServerRecoveryTest : public QocardLoadTest {
protected:
    static long long now_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    }

    struct Event {
        char kind = 0; // 'S' a signature, 'E' a failed call
        long long at = 0;
        std::string rest;
    };
    struct Client {
        std::unique_ptr<HelperRun> run;
        std::string tag;
        std::vector<Event> events() const {
            std::vector<Event> out;
            std::istringstream lines(run->output());
            for (std::string line; std::getline(lines, line);) {
                std::istringstream words(line);
                Event e;
                if (!(words >> e.kind >> e.at) || (e.kind != 'S' && e.kind != 'E')) continue;
                std::getline(words >> std::ws, e.rest);
                out.push_back(std::move(e));
            }
            return out;
        }
        bool signed_after(long long t) const {
            for (const Event& e : events())
                if (e.kind == 'S' && e.at > t) return true;
            return false;
        }
    };

    Client signer(const std::string& tag) {
        const fs::path out = root_.path() / (tag + ".out");
        const std::string cmd = "exec " + shell_quote(helper_path("qocard_recovery_helper")) + " " +
                                shell_quote(cardsim::PrivatePcscd::reader_name(0)) + " " + GetParam().key + " " +
                                std::to_string(GetParam().pin_ref) + " " + shell_quote(tag) + " " +
                                shell_quote(go_.string()) + " " + shell_quote(stop_.string()) + " < " +
                                shell_quote(pin_file_.string()) + " > " + shell_quote(out.string()) + " 2>&1";
        return Client{std::make_unique<HelperRun>(cmd, out), tag};
    }

    bool all_signed_after(const std::vector<Client>& clients, long long t, std::chrono::milliseconds limit) {
        return eventually(
            [&] {
                return std::all_of(clients.begin(), clients.end(), [&](const Client& c) { return c.signed_after(t); });
            },
            limit);
    }

    // The running card servers that vesksm started (zombies not counted).
    std::vector<pid_t> card_servers() const {
        std::vector<pid_t> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = slurp(e.path() / "stat");
            const std::size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 2));
            char state = 0;
            pid_t parent = 0;
            rest >> state >> parent;
            if (state != 'Z' && parent == sessman_->pid()) out.push_back(pid_t(std::stol(name)));
        }
        return out;
    }

    // Starts `count` clients, kills the card server at each moment that
    // `next_kill` gives (nullopt: no more), then stops the clients and checks
    // them and the card server left.
    // `each_within`: the time in which every client must sign again after
    // each kill; the first client to sign again must within 5 s.
    template <class NextKill>
    void kill_under_load(int count, std::chrono::milliseconds each_within, NextKill next_kill) {
        ASSERT_NO_FATAL_FAILURE(start(1));
        stop_ = root_.path() / "stop";
        std::vector<Client> clients;
        for (int i = 0; i < count; ++i) clients.push_back(signer("client" + std::to_string(i)));
        std::ofstream(go_) << "";
        ASSERT_TRUE(all_signed_after(clients, 0, 240s)) << "not every client signed before the first kill";
        {
            // Every client connected: each costs the card server at most
            // three descriptors (its connection).
            const Descriptors busy = descriptors_of(server_);
            std::printf("card server with %d clients: %s; idle: %s\n", count, text_of(busy).c_str(),
                        text_of(idle_).c_str());
            EXPECT_LE(busy.all - idle_.all, 3 * count) << "with " << count << " clients: " << text_of(busy)
                                                       << "; idle: " << text_of(idle_);
        }
        std::vector<long long> kills;
        pid_t last = -1;
        while (auto when = next_kill(kills, clients)) {
            std::this_thread::sleep_until(*when);
            const pid_t server = card_server_pid(own_session());
            if (server <= 0 || server == last || !alive(server)) continue;
            kills.push_back(now_ms());
            ASSERT_EQ(::kill(server, SIGKILL), 0);
            last = server;
            ASSERT_TRUE(ends_within(server, 10s));
        }
        ASSERT_FALSE(kills.empty());
        EXPECT_TRUE(all_signed_after(clients, kills.back(), 60s)) << "not every client signed after the last kill";
        std::ofstream(stop_) << "";

        std::set<Bytes> seen;
        const cardsim::RsaKeySlot& key = *models_[0]->key(GetParam().key_number);
        for (const Client& c : clients) {
            SCOPED_TRACE(c.tag);
            const auto status = c.run->child().wait(60s);
            EXPECT_EQ(status, std::optional<int>(0)) << "a client hangs or failed";
            const std::string output = c.run->output();
            EXPECT_NE(output.find("END\n"), std::string::npos) << output.substr(0, 2000);
            const std::vector<Event> events = c.events();
            for (const Event& e : events) {
                std::istringstream words(e.rest);
                if (e.kind == 'S') {
                    std::string digest, signature;
                    words >> digest >> signature;
                    EXPECT_TRUE(seen.insert(cardsim::from_hex(digest)).second) << "a digest came twice";
                    EXPECT_TRUE(verifies(key, cardsim::from_hex(digest), cardsim::from_hex(signature)))
                        << "a signature does not verify";
                    continue;
                }
                // "<code> <step>: <text>", the text not empty.
                std::uint32_t code = 0;
                std::string step_and_text;
                words >> code;
                std::getline(words >> std::ws, step_and_text);
                const std::size_t colon = step_and_text.find(": ");
                EXPECT_NE(code, 0u) << e.rest;
                EXPECT_TRUE(colon != std::string::npos && step_and_text.find_first_not_of(' ', colon + 1) !=
                                                              std::string::npos)
                    << "an error without a text: " << e.rest;
            }
            for (long long k : kills) {
                const bool again = std::any_of(events.begin(), events.end(), [&](const Event& e) {
                    return e.kind == 'S' && e.at > k && e.at <= k + each_within.count();
                });
                std::string near;
                for (const Event& e : events)
                    if (e.at > k - 1000 && e.at < k + 10000)
                        near += std::string(1, e.kind) + " +" + std::to_string(e.at - k) + " " + e.rest.substr(0, 100) + "\n";
                EXPECT_TRUE(again) << "no signature within " << each_within.count() << " ms of the kill at " << k
                                   << ":\n" << near;
            }
        }
        // How long the clients took to sign again, per kill.
        for (long long k : kills) {
            std::vector<long long> delays;
            for (const Client& c : clients)
                for (const Event& e : c.events())
                    if (e.kind == 'S' && e.at > k) {
                        delays.push_back(e.at - k);
                        break;
                    }
            std::sort(delays.begin(), delays.end());
            EXPECT_EQ(delays.size(), clients.size());
            if (delays.empty()) continue;
            EXPECT_LE(delays.front(), 5000) << "the card server was not back within 5 s";
            std::printf("kill at %lld: first signature again after %lld ms (fastest client), %lld ms (median), "
                        "%lld ms (slowest)\n",
                        k, delays.front(), delays[delays.size() / 2], delays.back());
            // Where the opening after the kill took its time, summed over
            // the clients: card server, reader, card, PIN, identify, lookup.
            long long spent[6] = {};
            for (const Client& c : clients) {
                std::istringstream lines(c.run->output());
                for (std::string line; std::getline(lines, line);) {
                    std::istringstream words(line);
                    char kind = 0;
                    long long at = 0, ms[6] = {};
                    if (!(words >> kind >> at) || kind != 'O' || at <= k) continue;
                    for (long long& m : ms) words >> m;
                    for (int i = 0; i < 6; ++i) spent[i] += ms[i];
                    break;
                }
            }
            // What the slowest client met on its way back.
            const Client* slowest = nullptr;
            long long slowest_at = 0;
            for (const Client& c : clients)
                for (const Event& e : c.events())
                    if (e.kind == 'S' && e.at > k) {
                        if (e.at > slowest_at) slowest_at = e.at, slowest = &c;
                        break;
                    }
            if (slowest)
                for (const Event& e : slowest->events())
                    if (e.kind == 'E' && e.at > k && e.at < slowest_at)
                        std::printf("  slowest client, +%lld ms: %s\n", e.at - k, e.rest.substr(0, 160).c_str());
            std::printf("  openings after it, ms summed over the clients: card server %lld, reader %lld, card %lld, "
                        "PIN %lld, identify %lld, lookup %lld\n",
                        spent[0], spent[1], spent[2], spent[3], spent[4], spent[5]);
        }
        clients.clear();
        const std::vector<pid_t> left = card_servers();
        ASSERT_EQ(left.size(), 1u) << "card servers of vesksm after the load";
        EXPECT_EQ(card_server_pid(own_session()), left[0]);
        server_ = left[0];
        // Both daemons keep descriptors per client: their soft limit is the
        // hard one.
        for (pid_t daemon : {server_, pid_t(sessman_->pid())}) {
            std::istringstream limits(slurp("/proc/" + std::to_string(daemon) + "/limits"));
            std::string soft, hard;
            for (std::string line; std::getline(limits, line);)
                if (line.rfind("Max open files", 0) == 0) std::istringstream(line.substr(14)) >> soft >> hard;
            EXPECT_FALSE(soft.empty());
            EXPECT_EQ(soft, hard) << "the descriptor limit of process " << daemon;
        }
        const Descriptors now = settled();
        EXPECT_EQ(now, idle_) << "idle: " << text_of(idle_) << "; now: " << text_of(now);
        if (HasFailure()) print_error_logs();
    }

    fs::path stop_;
};

// Every client reopens its reader, card and key on the one card while the
// clients already back keep signing on it: each must sign again within 5 s.
TEST_P(CardServerRecoveryTest, AHundredClientsSignAgainAfterEachOfThreeKills) {
    kill_under_load(kProcesses, 5s, [this](const std::vector<long long>& kills, const std::vector<Client>& clients)
                                    -> std::optional<Clock::time_point> {
        if (kills.size() == 3) return std::nullopt;
        // The next kill once every client signed again, a few seconds on.
        if (!kills.empty()) {
            EXPECT_TRUE(all_signed_after(clients, kills.back(), 60s)) << "not every client signed again";
        }
        return Clock::now() + 2s;
    });
}

TEST_P(CardServerRecoveryTest, ThirtyClientsSignAgainWhileTheCardServerIsKilledEverySecond) {
    const auto first = Clock::now() + 1s;
    int round = 0;
    kill_under_load(30, 5s, [&](const std::vector<long long>&, const std::vector<Client>&)
                            -> std::optional<Clock::time_point> {
        if (round == 20) return std::nullopt;
        return first + std::chrono::seconds(round++);
    });
}

INSTANTIATE_TEST_SUITE_P(Cards, CardServerRecoveryTest, ::testing::Values(kLoadCards[0]),
                         [](const ::testing::TestParamInfo<LoadCard>& info) { return std::string(info.param.name); });

} // namespace
} // namespace vesk::testing

// The vpcd client that serves a model, and the private pcscd.
#include "testing/cardsim/vicc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "testing/cardsim/etoken_model.h"
#include "testing/cardsim/minidriver_card_model.h"
#include "testing/cardsim/worker_card_model.h"

namespace vesk::cardsim {

// `options` has no effect on "iso". A worker card given an ATR yields null instead of ignoring it,
// so a caller cannot take its own ATR for the one in use.
std::shared_ptr<CardModel> make_model(const std::string& name, const Bytes& atr, const ModelOptions& options) {
    if (name == "iso") {
        auto m = std::make_shared<IsoModel>();
        if (!atr.empty()) m->set_atr(atr);
        return m;
    }
    for (const auto& [worker, kind] : {std::pair{"worker-ip8", WorkerCard::ip8}, std::pair{"worker-ip9", WorkerCard::ip9},
                                       std::pair{"worker-ip9b", WorkerCard::ip9b}, std::pair{"worker-ip10", WorkerCard::ip10}})
        if (name == worker) return atr.empty() ? make_worker_card_model(kind, options) : nullptr; // their own ATRs
    // Stays null when no name below matches or when the chosen maker returns null; the guard
    // before set_atr covers both.
    std::shared_ptr<KeyCardModel> m;
    if (name == "myeid") m = make_myeid_model(options);
    if (name == "setcos44") m = make_setcos44_model(options);
    if (name == "instant-ip10") m = make_instant_ip10_model(options);
    if (name == "cardos43b") m = make_cardos43b_model(options);
    if (name == "starcos") m = make_starcos_model(options);
    if (name == "teid") m = make_teid_model(options);
    if (name == "cryptoflex") m = make_cryptoflex_model(options);
    if (name == "dotnet") m = make_dotnet_model(options);
    if (name == "idprime940") m = make_idprime940_model(options);
    if (name == "etoken") m = make_etoken_model(options);
    if (m && !atr.empty()) m->set_atr(atr);
    return m;
}

// On success `i` stands on the last argument consumed, so a caller's own ++i goes on to the next
// option: with "--bits 2048" at 1 and 2, it returns with i at 2. A known option without its value
// also gives false, with `i` and `o` unchanged.
bool parse_model_option(int& i, int argc, char** argv, ModelOptions& o) {
    const std::string a = argv[i];
    // Handled before the check for a following argument, because it takes no value and may come
    // last; the assignment itself yields the true that is returned.
    if (a == "--tak") return o.tak = true;
    if (i + 1 >= argc) return false;
    // --pin and --so-pin: PIN 1 and the unblocking code by the names
    // PKCS#15 tools give them.
    std::string* text = a == "--key1" ? &o.key1 : a == "--key2" ? &o.key2 : a == "--pin1" || a == "--pin" ? &o.pin1
                      : a == "--pin2" ? &o.pin2 : a == "--puk" || a == "--so-pin" ? &o.puk : a == "--efdir" ? &o.efdir
                      : a == "--cert1" ? &o.cert1 : a == "--cert2" ? &o.cert2 : nullptr;
    int* number = a == "--bits" ? &o.bits : a == "--tries" ? &o.tries : nullptr;
    if (!text && !number) return false;
    ++i;
    // atoi turns text that is no number into 0, which check_model_options refuses for both --bits
    // and --tries.
    if (text) *text = argv[i];
    else *number = std::atoi(argv[i]);
    return true;
}

// Reports the first rule broken, in the order tested, so a second mistake shows only after the
// first is corrected.
std::string check_model_options(const ModelOptions& o) {
    if (o.bits != 1024 && o.bits != 2048) return "--bits is 1024 or 2048";
    if (o.tries < 1 || o.tries > 15) return "--tries is 1 to 15";
    if (o.pin1.empty() || o.pin2.empty() || o.puk.empty()) return "PINs and the unblocking code may not be empty";
    return "";
}

namespace {

// Reads exactly n bytes; false at the end of the connection or on stop.
bool read_all(int fd, std::uint8_t* p, std::size_t n, const volatile bool* stop) {
    // The wait is cut into slices of 100 ms so that `stop` is noticed on a silent connection; a
    // blocking read would keep ViccCard::remove() waiting in join. With n 0 it returns true at
    // once.
    while (n) {
        pollfd pfd{fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, 100);
        if (stop && *stop) return false;
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        // A stream read may return fewer bytes than asked for, so p and n move on by what came; 0
        // means that the other side closed the connection.
        ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        // vpcd writes a frame's length and payload separately: acknowledge at
        // once, or its second write waits for a delayed ACK.
        const int one = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Length and payload go into one buffer and leave together. The length is two bytes, high one
// first: 258 bytes are announced as 01 02, and a payload may have at most 65535.
bool send_frame(int fd, const Bytes& payload) {
    Bytes f{static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    std::size_t off = 0;
    while (off < f.size()) {
        // MSG_NOSIGNAL turns a closed connection into an error return; without it SIGPIPE would by
        // default end the whole process.
        ssize_t w = ::send(fd, f.data() + off, f.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        off += static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace

// The first loop connects, the second answers frames until the connection ends or `stop` is set.
// Once connected the result is 0, whatever ended the service; an errno value comes only from the
// connecting phase.
int serve_vicc(CardModel& card, int port, int wait_ms, const volatile bool* stop) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    int fd = -1;
    for (;;) {
        // Each attempt gets a new socket, as the state of one whose connect failed is not
        // specified.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return errno;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            const int one = 1;
            (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            break;
        }
        // Kept before close, which may itself change errno.
        const int e = errno;
        ::close(fd);
        // The time is looked at after an attempt, so a wait_ms of 0 still tries once.
        if (std::chrono::steady_clock::now() >= end || (stop && *stop)) return e;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (;;) {
        std::uint8_t len[2];
        if (!read_all(fd, len, 2, stop)) break;
        Bytes payload((std::size_t(len[0]) << 8) | len[1]);
        if (!read_all(fd, payload.data(), payload.size(), stop)) break;
        if (payload.size() == 1) {
            switch (payload[0]) {
            case 0: card.power_off(); break;
            // Power on and reset both end in reset(), and neither sends anything back.
            case 1:
            case 2: card.reset(); break;
            case 4:
                // A break here would leave only the switch and go on serving a connection that can
                // no longer be written to.
                if (!send_frame(fd, card.atr())) goto done;
                break;
            default: break;
            }
            continue;
        }
        if (!send_frame(fd, card.transmit(payload))) break;
    }
done:
    ::close(fd);
    return 0;
}

namespace {

// Binding to every local address also catches a port taken on just one of them. The socket is
// closed again at once, so the answer holds only for that moment and another process may take the
// port before pcscd does.
bool port_free(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Two neighbouring ports that nothing listens on now, away from the
// ephemeral range the kernel hands out.
int free_port_pair() {
    // Shared by all calls in the process, so later calls start further on, and seeded from the pid
    // so that parallel processes tend to start apart. The mask keeps the first port even: pid 1001
    // gives 7926919, remainder 6919, hence 6918 and the pair 26918 and 26919.
    static std::atomic<unsigned> salt{static_cast<unsigned>(::getpid()) * 7919u};
    for (int i = 0; i < 2000; ++i) {
        const int p = 20000 + static_cast<int>((salt.fetch_add(2) % 10000u) & ~1u);
        if (port_free(p) && port_free(p + 1)) return p;
    }
    return 0;
}

} // namespace

PrivatePcscd::PrivatePcscd(std::filesystem::path folder) : folder_(std::move(folder)) {}

PrivatePcscd::~PrivatePcscd() { stop(); }

std::string PrivatePcscd::socket_path() {
    return "/tmp/vesk-pcscd-" + std::to_string(::getpid()) + ".comm";
}

// Must agree with the FRIENDLYNAME that start() writes: slot 1 is "Virtual PCD 00 01". The fixed 0
// before the number suits slots 0 to 9.
std::string PrivatePcscd::reader_name(int slot) { return "Virtual PCD 00 0" + std::to_string(slot); }

// The order matters: the configuration and the listening socket exist before the fork, and the
// environment variable is set before the first pcsc-lite call. When the wait runs out, pid_ stays
// set, so stop() or the destructor still ends the child.
std::string PrivatePcscd::start() {
    if (pid_ > 0) return "";
    std::error_code ec;
    std::filesystem::create_directories(folder_ / "reader.conf.d", ec);
    // Chosen once and kept, so port() stays the same after a stop() and a new start().
    if (!port_) port_ = free_port_pair();
    if (!port_) return "no free port pair";
    {
        // The same number serves as port in DEVICENAME and as CHANNELID: 29000 is written as
        // 0x7148.
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%04X", port_);
        // The stream lives only in this block; leaving it flushes and closes the file before pcscd
        // is started to read it.
        std::ofstream conf(folder_ / "reader.conf.d" / "vpcd");
        conf << "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME   /dev/null:" << hex
             << "\nLIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so\nCHANNELID    " << hex << "\n";
        if (!conf) return "cannot write reader.conf.d";
    }
    // A socket file left over at this path would make bind fail with "address in use", even with
    // nobody listening.
    const std::string sock = socket_path();
    ::unlink(sock.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (sock.size() >= sizeof a.sun_path) return "socket path too long";
    std::memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        if (fd >= 0) ::close(fd);
        return std::string("cannot bind ") + sock + ": " + std::strerror(errno);
    }
    // Everything the child needs is made before fork: it only moves the
    // socket to fd 3 and execs. The shell's $$ is pcscd's pid after exec.
    const std::string script = "LISTEN_PID=$$ exec pcscd -f -c '" + (folder_ / "reader.conf.d").string() + "'";
    const std::string log = (folder_ / "pcscd.log").string();
    // LISTEN_ variables inherited from this process would describe other descriptors, so they are
    // dropped; LISTEN_FDS=1 stands for exactly one, which by convention is number 3.
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LISTEN_", 7) != 0) env_s.emplace_back(*e);
    env_s.emplace_back("LISTEN_FDS=1");
    std::vector<char*> env;
    // These pointers lead into the strings of env_s, which must not be changed or destroyed before
    // the exec.
    for (auto& s : env_s) env.push_back(s.data());
    env.push_back(nullptr);
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Another thread may hold the allocator's lock at this moment, and in the child nobody would
    // ever release it; the child branch must therefore stay free of allocation.
    pid_t pid = ::fork();
    if (pid == 0) {
        // Both go above the targets first: from a shell with only 0-2 open
        // the socket is itself descriptor 3, where dup2 would leave its
        // close-on-exec flag set, and either may sit on 1 or 2.
        const int sock_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
        // Without a log file the child keeps the inherited output; that is no reason to give up.
        const int out_fd = log_fd >= 0 ? ::fcntl(log_fd, F_DUPFD_CLOEXEC, 10) : -1;
        // _exit leaves out the exit handlers and buffered output copied from the parent. The
        // parent sees the 127 as a child that ended early.
        if (sock_fd < 0 || ::dup2(sock_fd, 3) != 3) ::_exit(127); // dup2 clears close-on-exec
        if (out_fd >= 0) {
            ::dup2(out_fd, 1);
            ::dup2(out_fd, 2);
        }
        ::execve("/bin/sh", const_cast<char**>(argv), env.data());
        ::_exit(127);
    }
    ::close(fd);
    if (log_fd >= 0) ::close(log_fd);
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    pid_ = pid;
    // Clients of this process find it through the variable (pcsc-lite reads
    // it once, at the first call).
    ::setenv("PCSCLITE_CSOCK_NAME", sock.c_str(), 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        // Reaps a child that has already ended and forgets its pid, so that stop() cannot later
        // signal an unrelated process with the same number.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return "pcscd ended early (is pcscd installed?), see " + log;
        }
        SCARDCONTEXT c = 0;
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &c) == SCARD_S_SUCCESS) {
            DWORD n = 0;
            // With no buffer, only the needed length is returned. The list ends with an extra null
            // character, so a length of 1 is an empty list and more means at least one reader.
            LONG rc = SCardListReaders(c, nullptr, nullptr, &n);
            SCardReleaseContext(c);
            if (rc == SCARD_S_SUCCESS && n > 1) return "";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "pcscd did not list its readers in time, see " + log;
}

// Asks with SIGTERM first and kills after 10 seconds; either way the child is reaped before pid_
// is cleared. Without a running child it does nothing, so the destructor may follow an explicit
// stop().
void PrivatePcscd::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    // 0 means still running; the pid or an error ends the loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid_, SIGKILL);
            (void)::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    ::unlink(socket_path().c_str());
}

// The thread works on this object's card_ and stop_, so it has to end before they go. The result
// of serve_vicc is dropped: a failed connection shows only as a card that never appears in the
// reader.
ViccCard::ViccCard(std::shared_ptr<CardModel> card, int port, int wait_ms) : card_(std::move(card)) {
    thread_ = std::thread([this, port, wait_ms] { (void)serve_vicc(*card_, port, wait_ms, &stop_); });
}

// Destroying a std::thread that is still joinable would terminate the program.
ViccCard::~ViccCard() { remove(); }

// The flag is seen between connection attempts and after each poll slice, so the join normally
// takes a fraction of a second. The joinable test makes a second call harmless.
void ViccCard::remove() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

// Starting from UNAWARE, the first call reports the present state at once, so a card inserted
// earlier is found too. Each call waits at most 200 ms, which keeps the overall deadline in view.
bool PrivatePcscd::wait_for_card(int slot, int wait_ms) const {
    SCARDCONTEXT c = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &c) != SCARD_S_SUCCESS) return false;
    const std::string name = reader_name(slot);
    SCARD_READERSTATE state{};
    // Only the pointer is stored, so `name` has to outlive the loop.
    state.szReader = name.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    bool present = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (!present && std::chrono::steady_clock::now() < end) {
        const LONG rc = SCardGetStatusChange(c, 200, &state, 1);
        if (rc == SCARD_S_SUCCESS) {
            present = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
            // Handing the reported state back makes the next call wait for a change from it
            // instead of returning immediately with the same news.
            state.dwCurrentState = state.dwEventState & ~DWORD(SCARD_STATE_CHANGED);
        } else if (rc != static_cast<LONG>(SCARD_E_TIMEOUT)) {
            // Other errors may return at once; the pause keeps the loop from spinning until the
            // deadline.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    SCardReleaseContext(c);
    return present;
}

} // namespace vesk::cardsim

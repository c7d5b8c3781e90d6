// qocard: the card server program of one audit session (root in
// production), started by the session manager.
//
//   qocard              runs the card server; the one-time value and the
//                       session served arrive on the inherited pipe that
//                       VESK_CARDSERVER_FD names ("<12 hex digits> <session>\n";
//                       session 0, processes without an audit session, comes
//                       with the one uid it serves: "<hex> 0 <uid>\n")
//   qocard -stop        stops the card server of the caller's session (exit 1)
//   qocard -install / -remove   nothing (exit 1)
//
// The root object is served to every uid; each of its methods admits root
// and processes of the served audit session only (of session 0: of the uid
// served only). SIGTERM and SIGINT stop
// the program, SIGHUP is ignored (it outlives the session's end), SIGUSR1
// asks cached PINs to be forgotten. The file "cardserver.stop" in the
// runtime folder is the card servers' stop event: each card server makes it
// when it starts (or keeps the one there, when root or its own uid owns it)
// and stops within a poll period of 500 ms once it is gone (reset), as
// the installer's removal step does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cardserver/drivers/common/pin_caches.h"
#include "cardserver/pcsc/pcsc.h"
#include "cardserver/server/card_server.h"
#include "core/card/credentials/credentials.h"
#include "core/card/manager/session_manager.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/fd.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/scom/serving_threads.h"
#include "core/runtime/startup/startup.h"

using namespace vesk;

namespace {

constexpr const char* kServiceName = "VESK Card Server";
constexpr std::uint32_t kNoMagic = 1000;
constexpr int kServingThreads = 4;
constexpr int kPollMs = 500;
constexpr int kPipeWaitMs = 10000;

// The root object as clients see it: the card server behind an admission
// check on every method.
class AdmittingServer final : public ICardCardServer, public sComBase {
public:
    AdmittingServer(ICardCardServerEx* inner, std::uint32_t session, std::uint32_t uid)
        : inner_(inner), session_(session), uid_(uid) {}

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCardServer>(this, id, out);
    }

    std::uint32_t connect_manager(ICardCallback* sink) override {
        if (std::uint32_t rc = admit()) return rc;
        return inner_->connect_manager(sink);
    }
    std::uint32_t disconnect_manager(ICardCallback* sink) override {
        if (std::uint32_t rc = admit()) return rc;
        return inner_->disconnect_manager(sink);
    }
    std::uint32_t get_reader_count(std::uint16_t& count) override {
        if (std::uint32_t rc = admit()) return rc;
        return inner_->get_reader_count(count);
    }
    std::uint32_t list_readers(IBase** iterator, std::uint32_t& type, char** name) override {
        if (std::uint32_t rc = admit()) return rc;
        return inner_->list_readers(iterator, type, name);
    }
    std::uint32_t open_reader(const char* name, std::uint32_t quiet, ICardReader** out) override {
        if (std::uint32_t rc = admit()) return rc;
        return inner_->open_reader(name, quiet, out);
    }
    std::uint32_t open_reader_excl(const char* name, ICardReader** out) override {
        if (std::uint32_t rc = admit()) return rc;
        return inner_->open_reader_excl(name, out);
    }
    std::uint32_t open_reader_with_card(const char* card_number, std::uint32_t quiet, ICardReader** out) override {
        if (std::uint32_t rc = admit()) return rc;
        return inner_->open_reader_with_card(card_number, quiet, out);
    }
    std::uint32_t refresh_readers(std::uint32_t flags) override {
        if (std::uint32_t rc = admit()) return rc;
        return inner_->refresh_readers(flags);
    }
    std::uint32_t stop_readers() override {
        if (std::uint32_t rc = admit()) return rc;
        return inner_->stop_readers();
    }
    std::uint32_t start_readers() override {
        if (std::uint32_t rc = admit()) return rc;
        return inner_->start_readers();
    }

private:
    ~AdmittingServer() override = default;

    // Root, and processes of the served session, by the kernel's word on
    // the peer; a call from inside the process is admitted. Processes
    // without an audit session share no session: of those, only the uid
    // served is.
    std::uint32_t admit() const {
        std::uint32_t uid = 0, pid = 0, session = 0;
        if (sComQuery(2, &uid, 4) != 0 || sComQuery(1, &pid, 4) != 0) return 0;
        if (uid == 0) return 0;
        if (vyx::OsGetSessionId(pid, &session) == 0 && session == session_ && (session_ != 0 || uid == uid_))
            return 0;
        VESK_TRACE(TRC_ERROR, "VESK: Card server call of process %u (user %u) refused\n", pid, uid);
        return VeskReportError(E_ACCESS_DENIED, "The card server serves session %u only", session_);
    }

    sComMember<ICardCardServerEx> inner_;
    const std::uint32_t session_;
    const std::uint32_t uid_; // the one served of session 0
};

// cardserver-<session>.pid; of session 0 for another uid than root,
// cardserver-0-<uid>.pid.
std::string pidfile_of(std::uint32_t session, std::uint32_t uid) {
    std::string name = "cardserver-" + std::to_string(session);
    if (session == 0 && uid != 0) name += "-" + std::to_string(uid);
    return (paths::runtime_dir() / (name + ".pid")).string();
}

std::uint32_t own_session() {
    std::uint32_t s = 0;
    if (vyx::OsGetSessionId(std::uint32_t(::getpid()), &s) != 0) s = 0;
    return s;
}

// -stop: the card server of the caller's session is the holder of the
// pidfile's lock; a file nobody holds names no running card server.
void stop_session_server() {
    const std::string pidfile = pidfile_of(own_session(), std::uint32_t(::getuid()));
    vyx::Fd fd(::open(pidfile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return;
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
    char buf[32] = {};
    ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
    if (n <= 0) return;
    char* end = nullptr;
    long pid = std::strtol(buf, &end, 10);
    if (pid > 1 && end != buf) (void)::kill(pid_t(pid), SIGTERM);
}

// Takes the session's pidfile lock and writes the pid into it; a lock that
// another copy holds is only a warning.
vyx::Fd hold_pidfile(std::uint32_t session, std::uint32_t uid) {
    vyx::Fd fd(::open(pidfile_of(session, uid).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return fd;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        VESK_TRACE(TRC_WARNING, " VYX: Another copy of %s is running.\n", kServiceName);
        return vyx::Fd();
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) != ssize_t(pid.size()))
        VESK_TRACE(TRC_WARNING, "VESK: Cannot write the pidfile %s\n", pidfile_of(session, uid).c_str());
    return fd;
}

// The stop event is signalled while its file is there, a regular file of
// root or of the card server's own uid.
bool stop_event_signalled() {
    struct stat st{};
    const std::string path = (paths::runtime_dir() / "cardserver.stop").string();
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid());
}

// Creates the stop event signalled: the file, unless a valid one is there;
// a file of anyone else in its place is replaced.
void signal_stop_event() {
    const std::string path = (paths::runtime_dir() / "cardserver.stop").string();
    if (stop_event_signalled()) return;
    (void)::unlink(path.c_str());
    vyx::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) VESK_TRACE(TRC_WARNING, "VESK: Cannot create the stop event %s\n", path.c_str());
}

// Reads "<12 upper-case hex digits> <session>\n" (for session 0
// "<hex> 0 <uid>\n"; without the uid, root's) from the pipe that
// VESK_CARDSERVER_FD names, then closes it. False when there is no such
// pipe or its contents are anything else.
bool read_magic(SecureBuffer& magic, std::uint32_t& session, std::uint32_t& uid) {
    const char* named = std::getenv("VESK_CARDSERVER_FD");
    if (!named) return false;
    char* end = nullptr;
    long n = std::strtol(named, &end, 10);
    ::unsetenv("VESK_CARDSERVER_FD");
    if (end == named || *end || n < 3 || n > 1023) return false;
    vyx::Fd fd{int(n)};
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
    (void)::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
    SecureBuffer text;
    char chunk[32];
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, kPipeWaitMs) <= 0) return false;
        ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        text.append(chunk, std::size_t(got));
        secure_wipe(chunk, sizeof chunk);
        if (text.size() > 64) return false;
    }
    // 12 hex digits, a blank, 1 to 10 digits, for session 0 perhaps a blank
    // and 1 to 10 digits, a newline.
    if (text.size() < 15 || text[12] != ' ' || text[text.size() - 1] != '\n') return false;
    for (std::size_t i = 0; i < 12; ++i)
        if (!std::isxdigit(text[i]) || std::islower(text[i])) return false;
    std::uint64_t numbers[2] = {0, 0};
    int count = 0;
    std::size_t digits = 0;
    for (std::size_t i = 13; i + 1 < text.size(); ++i) {
        if (text[i] == ' ' && digits > 0 && count == 0) {
            count = 1;
            digits = 0;
            continue;
        }
        if (!std::isdigit(text[i]) || ++digits > 10) return false;
        numbers[count] = numbers[count] * 10 + std::uint64_t(text[i] - '0');
    }
    if (digits == 0 || numbers[0] > 0xFFFFFFFFull || numbers[1] > 0xFFFFFFFFull || (count == 1 && numbers[0] != 0))
        return false;
    session = std::uint32_t(numbers[0]);
    uid = std::uint32_t(numbers[1]);
    magic.assign(text.data(), 12);
    magic.append("", 1); // NUL-terminated for the call
    return true;
}

std::uint32_t make_pcsc_driver(void*, ICardCardServerEx* server, ICardReaderDriver** out) {
    return pcsc::PcscDriverCreate(server, out);
}

std::uint32_t VeskCardServerRun() {
    if (std::uint32_t rc = VeskInitialize(kVeskInitNoNesting | kVeskInitServingThreads)) return rc;
    std::uint32_t result = 0;
    {
        sComMember<ICardCardServerEx> server;
        const ReaderDriverFactory drivers[] = {{&make_pcsc_driver, nullptr}};
        if ((result = create_card_server(drivers, server.put()))) {
            VeskShutdown();
            return result;
        }
        VESK_TRACE(TRC_LOGIC, "VESK: Cardserver instance has been created.\n");
        bind_card_proxy_types();
        register_session_manager_descriptor();
        result = [&]() -> std::uint32_t {
            SecureBuffer magic;
            std::uint32_t session = 0, uid = 0;
            if (!read_magic(magic, session, uid)) {
                VESK_TRACE(TRC_ERROR, "VESK: VeskCardServerRun got no magic\n");
                return kNoMagic;
            }
            vyx::Fd pidfile = hold_pidfile(session, uid);
            sComMember<AdmittingServer> root;
            root.attach(new (std::nothrow) AdmittingServer(server.get(), session, uid));
            if (!root) return VeskReportError(E_NO_MEMORY, "VeskCardServerRun");
            if (std::uint32_t rc = sComPublish("VeskCardServer", kSComScopeProcess, &ICardCardServer::iid, root.get()))
                return rc;
            LibString reference;
            if (std::uint32_t rc = sComObjectToString(root.get(), &ICardCardServer::iid, reference.put())) return rc;
            if (std::uint32_t rc = sComAllowUser(root.get(), kSComEveryone)) return rc;
            ServingThreads serving(kServingThreads, kPollMs);
            {
                sComMember<IVeskSessionManager> manager;
                if (std::uint32_t rc = sComConnect(kSessionManagerName, &IVeskSessionManager::iid, manager.put_void())) {
                    VESK_TRACE(TRC_ERROR, "VESK: StartCardServer failed to create session manager: %x\n", rc);
                    return rc;
                }
                std::uint32_t rc = manager->register_cardserver(reinterpret_cast<const char*>(magic.data()),
                                                                reference.c_str());
                magic.clear();
                if (rc) {
                    VESK_TRACE(TRC_ERROR, "VESK: StartCardServer failed to start VESK card server: %x\n", rc);
                    return rc;
                }
            }
            sigset_t set;
            sigemptyset(&set);
            for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&set, s);
            const timespec period{0, kPollMs * 1000000L};
            signal_stop_event();
            while (stop_event_signalled()) {
                const int sig = sigtimedwait(&set, nullptr, &period);
                if (sig == SIGTERM || sig == SIGINT) break;
                if (sig == SIGUSR1) {
                    drv::forget_all_pins();
                    VESK_TRACE(TRC_LOGIC, "VESK: Cached PINs are forgotten\n");
                }
            }
            drv::forget_all_pins();
            (void)sComUnpublish("VeskCardServer", root.get());
            return 0;
        }();
        if (result == 0) VESK_TRACE(TRC_LOGIC, "VESK: CardServer has been terminated.\n");
    }
    VeskShutdown();
    return result;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-install") == 0 || std::strcmp(argv[i], "-remove") == 0) return 1;
        if (std::strcmp(argv[i], "-stop") == 0) {
            stop_session_server();
            return 1;
        }
    }
    // The signals are taken by the poll loop alone: blocked before any
    // thread starts, so every thread inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Each client connection holds several descriptors.
    (void)vyx::raise_descriptor_limit();
    const std::uint32_t rc = VeskCardServerRun();
    if (rc) std::fprintf(stderr, "qocard: %u %s\n", rc, VeskGetErrorDesc());
    return int(rc);
}

// The broker road: kvbroker's one SignInternal object over sCom, the event
// that names it, and the control's side that starts the broker and calls it.
#include "webcontrol/broker.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "core/runtime/base/strings.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/spawn.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/startup/startup.h"
#include "core/security/logonhelper/logon_helper.h"
#include "webcontrol/ax/recording_site.h"
#include "webcontrol/consent.h"
#include "webcontrol/origin_policy.h"
#include "webcontrol/pennarist.h"
#include "webcontrol/signer_ctl.h"

namespace vesk::webcontrol {
namespace {

namespace fs = std::filesystem;

// How long the control waits for the event, and the broker for its caller.
constexpr int kInitWaitMs = 30000;
// How long a released broker may take to end.
constexpr int kEndWaitMs = 30000;
// CO_E_SERVER_EXEC_FAILURE: the broker did not start serving.
constexpr std::int32_t kServerExecFailure = std::int32_t(0x80080005u);

// One table per call, each entry giving a wire type and a direction. A kSComBlobPtrLen entry
// stands for two C++ parameters, pointer and length, which is why Load has two entries but three
// arguments.
const sComParamDesc kSetPage[] = {{scom_param(kSComWString, kSComIn), nullptr}};
const sComParamDesc kLoad[] = {{scom_param(kSComBlobPtrLen, kSComIn), nullptr}, {scom_param(kSComI32, kSComOut), nullptr}};
const sComParamDesc kSave[] = {{scom_param(kSComBlobPtrLen, kSComOut), nullptr},
                               {scom_param(kSComI32, kSComOut), nullptr}};
const sComParamDesc kDoSign[] = {{scom_param(kSComString, kSComIn), nullptr},
                                 {scom_param(kSComString, kSComOut), nullptr},
                                 {scom_param(kSComI32, kSComOut), nullptr},
                                 {scom_param(kSComI32, kSComOut), nullptr}};
// The number in each row is the length of its parameter table, and the 4 in kDesc is the number of
// rows here. Change them together.
const sComMethodDesc kMethods[] = {
    {"SetPage", 1, kSetPage}, {"Load", 2, kLoad}, {"Save", 2, kSave}, {"DoSign", 4, kDoSign}};
sComInterfaceDesc kDesc{&IBrokerSignInternal::iid, 4, kMethods, nullptr};

// The ExeCall loop's end: set when the served object goes.
struct BrokerEnd {
    // Guards both flags. The object sets them from its calls and its destructor while
    // serve_broker_object waits on cv.
    std::mutex m;
    std::condition_variable cv;
    bool taken = false;
    bool released = false;
};

// The broker's object: a SignInternal control that learns its page first.
class CBrokerSignInternal final : public IBrokerSignInternal, public sComBase {
public:
    // Keeps a reference to end, which must therefore outlive the object. serve_broker_object
    // declares it outside the object's block and waits there for released.
    explicit CBrokerSignInternal(BrokerEnd& end) : end_(end), control_(Ref<CSignerCtl>::adopt(new CSignerCtl(CLSID_SignInternal))) {}

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IBrokerSignInternal>(this, id, out);
    }

    std::uint32_t SetPage(const char16_t* location) override {
        // The page can be set once. A second call is refused even when the first page was empty or
        // was turned down.
        if (paged_) return Pennarist::ERROR_INVALID_PARAMETER;
        // Comes before the page is judged, so a caller with a refused page still counts as arrived
        // and the server goes on to wait for its release.
        taken();
        paged_ = true;
        const std::u16string page = location ? location : u"";
        if (page.empty()) return 0;
        std::string origin, why;
        if (!page_allowed(page, &origin, &why)) {
            VESK_TRACE(TRC_ERROR, "%s %s\n", "ExeCall", why.c_str());
            // Lasting for this object: SetPage cannot run again, so ready() turns down every later
            // Load, Save and DoSign.
            refused_ = true;
            return Pennarist::ERROR_ACCESS_DENIED;
        }
        // The same site as the browser's signing host gives: the control's
        // origin rules and consent apply as they do in the page's process.
        site_ = Ref<ax::RecordingSite>::adopt(new ax::RecordingSite(page));
        (void)control_->set_site(site_.get());
        // Held as a member so that the backend stays alive with the object, since the chooser is
        // built from a reference to it. Without a backend the control gets no chooser from here.
        backend_ = logon_helper_current_backend();
        if (backend_) control_->set_chooser(backend_chooser(*backend_, origin));
        return 0;
    }
    std::uint32_t Load(const std::uint8_t* stream, std::uint32_t size, std::int32_t* hr) override {
        if (!hr) return Pennarist::ERROR_INVALID_PARAMETER;
        // Two results travel separately: the return value tells whether the call itself was well
        // formed, *hr what the control answered. A denied call thus returns 0 with E_ACCESSDENIED
        // in *hr.
        if (!ready(hr)) return 0;
        auto s = Ref<ax::MemoryStream>::adopt(new ax::MemoryStream(std::vector<std::uint8_t>(stream, stream + size)));
        *hr = control_->load(s.get());
        return 0;
    }
    std::uint32_t Save(std::uint8_t** stream, std::uint32_t* size, std::int32_t* hr) override {
        if (!stream || !size || !hr) return Pennarist::ERROR_INVALID_PARAMETER;
        *stream = nullptr;
        *size = 0;
        if (!ready(hr)) return 0;
        auto s = Ref<ax::MemoryStream>::adopt(new ax::MemoryStream());
        *hr = control_->save(s.get(), false);
        // A failed or empty save leaves the null stream and zero size set above, and *hr tells the
        // two apart.
        if (!ax::succeeded(*hr) || s->bytes().empty()) return 0;
        *stream = VeskBufferAlloc(s->bytes().size());
        if (!*stream) {
            *hr = ax::E_OUTOFMEMORY;
            return 0;
        }
        std::memcpy(*stream, s->bytes().data(), s->bytes().size());
        *size = std::uint32_t(s->bytes().size());
        return 0;
    }
    std::uint32_t DoSign(const char* data, char** signature, std::int32_t* result, std::int32_t* hr) override {
        if (!signature || !result || !hr) return Pennarist::ERROR_INVALID_PARAMETER;
        *signature = nullptr;
        *result = 0;
        if (!ready(hr)) return 0;
        // A null text reaches the control as an empty string, not as a null Bstr.
        const std::string text = data ? data : "";
        ax::Bstr out;
        *hr = control_->DoSign(ax::Bstr(std::u16string(text.begin(), text.end())), &out, result);
        // A success without a string leaves *signature null while *hr stays a success.
        if (ax::succeeded(*hr) && out) {
            const std::string narrow(out->begin(), out->end()); // base64 is ASCII
            *signature = VeskStringDup(narrow.c_str());
            if (!*signature) *hr = ax::E_OUTOFMEMORY;
        }
        return 0;
    }

private:
    // The control is let go before released is set, because the waiting server then moves on to
    // shut the library down. Notifying under the lock matters too: end_ lives on the waiter's
    // stack, and the waiter cannot return from its wait until the mutex is free.
    ~CBrokerSignInternal() override {
        control_.reset();
        std::lock_guard g(end_.m);
        end_.released = true;
        end_.cv.notify_all();
    }
    // The object is the caller's alone once it is first called: nothing
    // else can reach it from then on, and its release ends the broker.
    void taken() {
        std::lock_guard g(end_.m);
        if (end_.taken) return;
        end_.taken = true;
        end_.cv.notify_all();
    }
    // The gate before each call that uses the control: a page must have been set and not refused.
    // On false, *hr is already filled in.
    bool ready(std::int32_t* hr) {
        if (paged_ && !refused_) return true;
        *hr = ax::E_ACCESSDENIED;
        return false;
    }

    BrokerEnd& end_;
    Ref<CSignerCtl> control_;
    Ref<ax::RecordingSite> site_;
    std::shared_ptr<ui::IUiBackend> backend_;
    bool paged_ = false;
    bool refused_ = false;
};

// Ties the library's shutdown to a scope. serve_broker_object declares it ahead of the end state
// and the object, so it is destroyed after both.
class LibraryUse {
public:
    std::uint32_t start() { return rc_ = VeskInitialize(0); }
    ~LibraryUse() {
        if (rc_ == 0) VeskShutdown();
    }
    bool running() const { return rc_ == 0; }

private:
    // Starts non-zero so that a destructor without a successful start() does not shut the library
    // down.
    std::uint32_t rc_ = 1;
};

// The object's reference from the event's line, when it names `pid`.
bool reference_of(const std::string& line, pid_t pid) {
    // 44 characters are the prefix of 4 plus 40 hex digits for 20 bytes. Byte i is read at 4 + 2 *
    // i, so the last one, i = 19, takes characters 42 and 43.
    if (line.size() != 44 || line.compare(0, 4, "IOR:") != 0) return false;
    std::uint8_t b[20];
    for (int i = 0; i < 20; ++i) {
        unsigned v = 0;
        if (std::sscanf(line.c_str() + 4 + 2 * i, "%2x", &v) != 1) return false;
        b[i] = std::uint8_t(v);
    }
    std::uint32_t kind = 0, owner = 0;
    // The first two 32-bit words, in the machine's own byte order, are the kind and the owner's
    // process id. On a little-endian machine pid 4660 (0x1234) reads as 34120000 from character
    // 12. The other 12 bytes are not checked here.
    std::memcpy(&kind, b, 4);
    std::memcpy(&owner, b + 4, 4);
    return kind == kSComRefObject && owner == std::uint32_t(pid);
}

// Clamped at 0 because poll takes a negative time-out as waiting without end.
int remaining_ms(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

} // namespace

void register_broker_interface() {
    sComAddInterface(&kDesc);
    scom_bind_interface<IBrokerSignInternal>();
}

std::uint32_t serve_broker_object(const char* folder) {
    // The folder is the control's, made for this call: an absolute path to
    // a folder of our own user that no one else may enter.
    struct stat st{};
    // lstat does not follow a symbolic link, so a link to a good folder fails the directory test.
    // The mask refuses any group or other permission bit: 0700 passes, 0750 does not.
    if (!folder || folder[0] != '/' || ::lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077)) {
        VESK_TRACE(TRC_ERROR, "%s the event folder %s is refused\n", "ExeCall", folder ? folder : "(none)");
        return Pennarist::ERROR_INVALID_PARAMETER;
    }
    LibraryUse library;
    if (std::uint32_t rc = library.start()) return rc;
    register_broker_interface();
    BrokerEnd end;
    std::uint32_t rc = 0;
    {
        Ref<CBrokerSignInternal> object = Ref<CBrokerSignInternal>::adopt(new CBrokerSignInternal(end));
        IBase* served = static_cast<IBrokerSignInternal*>(object.get());
        char* reference = nullptr;
        if ((rc = sComObjectToString(served, &IBrokerSignInternal::iid, &reference))) return rc;
        const std::string line = reference;
        VeskStringFree(reference);
        // The event: its file appears whole, by a rename.
        const fs::path event = fs::path(folder) / kInitEventName, part = fs::path(folder) / "kvsigner.init.part";
        {
            // The inner block closes the file before the rename, so the whole line is written by
            // the time the event's name appears.
            std::ofstream out(part, std::ios::trunc);
            out << line << "\n";
            if (!out.flush()) rc = Pennarist::ERROR_ACCESS_DENIED;
        }
        // Both names are in one folder, so the rename is atomic and a reader that finds the event
        // file does not meet a half-written line.
        if (rc == 0 && ::rename(part.c_str(), event.c_str()) != 0) rc = std::uint32_t(errno);
        bool taken = false;
        if (rc == 0) {
            std::unique_lock lock(end.m);
            // The predicate also covers a caller that came before this wait began. On a time-out
            // it yields false and the object is withdrawn below.
            taken = end.cv.wait_for(lock, std::chrono::milliseconds(kInitWaitMs), [&] { return end.taken; });
        }
        if (!taken) VESK_TRACE(TRC_WARNING, "%s no caller took the object\n", "ExeCall");
        // From here on only the caller's reference holds the object.
        (void)sComUnpublish(kInitEventName, served);
        object.reset();
        // Locked only after reset(): if that drops the last reference, the destructor takes end.m
        // on this same thread and would deadlock against a lock held here.
        std::unique_lock lock(end.m);
        // This wait has no time limit of its own. On the control's side, finish() kills a broker
        // that outlasts kEndWaitMs.
        end.cv.wait(lock, [&] { return end.released; });
    }
    return rc;
}

// ---- The control's side --------------------------------------------------------------

BrokerProcess::~BrokerProcess() { (void)finish(); }

// Returns 0 or an errno value. Zero means the broker was spawned, not that it serves: a time-out
// or an early end of the broker also gives 0, and object() reports the failure.
int BrokerProcess::start(const std::string& program, const std::string& module) {
    // The event's folder, the user's own, for this call only.
    std::error_code ec;
    const fs::path run = paths::runtime_dir();
    fs::create_directories(run, ec);
    std::string pattern = (run / "kvsigner-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern then holds the real name. It creates the
    // folder with mode 0700, which serve_broker_object insists on.
    if (!::mkdtemp(pattern.data())) return errno;
    folder_ = pattern;
    watch_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    // The watch is set before the broker is spawned, so an event that comes at once is still
    // queued for the poll below.
    if (!watch_ || ::inotify_add_watch(watch_.get(), folder_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) return errno;

    // The broker has no business with our standard input and output (the
    // browser's message pipe in the signing host).
    pid_t pid = -1;
    const int err = vyx::SpawnProgram({program, module, folder_.string()}, &pid, {.null_stdin_stdout = true});
    if (err) {
        VESK_TRACE(TRC_ERROR, "%s posix_spawn %s: %d\n", "CSignerCtl::Sign", program.c_str(), err);
        return err;
    }
    pid_ = pid;
    pidfd_.reset(int(::syscall(SYS_pidfd_open, pid, 0)));

    // The event, or the broker's end, or the time-out: what came is not
    // looked at here; the object tells.
    const fs::path event = folder_ / kInitEventName;
    // One deadline for the whole loop, so repeated wake-ups do not stretch the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kInitWaitMs);
    // The file itself is tested before each poll, since a wake-up proves little: closing the part
    // file also triggers the watch.
    while (!fs::exists(event, ec)) {
        pollfd fds[2] = {{watch_.get(), POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
        // Without a pidfd just the watch is polled, and the zero-initialised revents of the second
        // entry keeps the test below false for it.
        const int n = ::poll(fds, pidfd_ ? 2 : 1, remaining_ms(until));
        if (n == 0 || (n < 0 && errno != EINTR) || (fds[1].revents & POLLIN)) break;
        char drain[4096];
        // Empties the non-blocking queue. Events left in it would make the next poll return at
        // once and turn the loop into a busy one.
        while (::read(watch_.get(), drain, sizeof drain) > 0) {
        }
    }
    return 0;
}

// The returned pointer is borrowed: object_ holds the reference until finish(). The error set
// first covers each early return, and a second call gives back the same object.
IBrokerSignInternal* BrokerProcess::object(std::int32_t* hr) {
    *hr = kServerExecFailure;
    if (object_) {
        *hr = ax::S_OK;
        return object_.get();
    }
    if (pid_ < 0) return nullptr;
    std::ifstream in(folder_ / kInitEventName);
    std::string line;
    // The reference must carry the process id of the broker started here, so a line that names
    // another process's object is not connected to.
    if (!std::getline(in, line) || !reference_of(line, pid_)) {
        VESK_TRACE(TRC_ERROR, "%s the broker %d named no object of its own\n", "CSignerCtl::Sign", int(pid_));
        return nullptr;
    }
    if (!started_with_library_) {
        if (VeskInitialize(0) != 0) return nullptr;
        // Remembered even if the connection below fails, so a retry does not initialise again and
        // finish() makes exactly one matching shutdown.
        started_with_library_ = true;
        register_broker_interface();
    }
    if (std::uint32_t rc = sComConnect(line.c_str(), &IBrokerSignInternal::iid, object_.put_void()); rc || !object_) {
        VESK_TRACE(TRC_ERROR, "%s sComConnect: %u\n", "CSignerCtl::Sign", rc);
        object_.reset();
        return nullptr;
    }
    *hr = ax::S_OK;
    return object_.get();
}

// Gives the broker's exit code, or -1 if there was none. Each step clears what it released, so the
// destructor's call after an explicit one finds nothing left to do.
int BrokerProcess::finish() {
    // Must come before the wait: the broker stays in serve_broker_object until this reference is
    // gone.
    object_.reset();
    int status = -1;
    if (pid_ > 0) {
        bool ended = false;
        if (pidfd_) {
            pollfd fd{pidfd_.get(), POLLIN, 0};
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndWaitMs);
            int n;
            // A signal restarts the poll with the time that remains, not with a fresh time-out.
            while ((n = ::poll(&fd, 1, remaining_ms(until))) < 0 && errno == EINTR) {
            }
            ended = n > 0;
        }
        if (!ended) {
            VESK_TRACE(TRC_ERROR, "%s the broker %d did not end\n", "CSignerCtl::Sign", int(pid_));
            (void)::kill(pid_, SIGKILL);
        }
        int raw = 0;
        // Reaps the child so that no zombie remains. After a SIGKILL this wait is short.
        while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
        // A broker that exits by itself with 3 gives 3; one that was killed or died from a signal
        // gives -1.
        status = ended && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        pid_ = -1;
        pidfd_.reset();
    }
    watch_.reset();
    if (!folder_.empty()) {
        std::error_code ec;
        fs::remove_all(folder_, ec);
        folder_.clear();
    }
    // Pairs with the VeskInitialize in object(), and comes after object_ was released at the top.
    if (started_with_library_) {
        VeskShutdown();
        started_with_library_ = false;
    }
    return status;
}

} // namespace vesk::webcontrol

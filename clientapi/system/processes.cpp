#include "clientapi/system/processes.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/runtime/os/trace.h"

namespace vesk::kvapi {

namespace {

// Longest name kept (characters), as the process list holds it.
constexpr std::size_t kMaxName = 520;

std::string file_part(std::string path) {
    if (std::size_t slash = path.rfind('/'); slash != std::string::npos) path.erase(0, slash + 1);
    if (path.size() > kMaxName) path.resize(kMaxName);
    return path;
}

class CProcessListProc final : public CProcessList {
public:
    CProcessListProc() { VESK_TRACE(TRC_INFO, "creating a process list from /proc\n"); }
    int Refresh() override {
        entries_.clear();
        position_ = 0;
        DIR* d = ::opendir("/proc");
        if (!d) {
            VESK_TRACE(TRC_VERBOSE, "opendir(/proc) failed\n");
            return 0;
        }
        while (const dirent* e = ::readdir(d)) {
            char* end = nullptr;
            const unsigned long id = std::strtoul(e->d_name, &end, 10);
            if (*end || id == 0 || id > 0xFFFFFFFFul) continue;
            std::string name = process_name(std::uint32_t(id));
            // A process that ended while the folder was read.
            if (name.empty()) continue;
            VESK_TRACE(TRC_INFO, "found process: \"%s\" (%lu)\n", name.c_str(), id);
            entries_.push_back(std::make_unique<CProcess>(std::uint32_t(id), std::move(name)));
        }
        ::closedir(d);
        return 1;
    }
};

} // namespace

const CProcess* CProcessList::Next() {
    if (position_ >= entries_.size()) return nullptr;
    return entries_[position_++].get();
}

std::unique_ptr<CProcessList> CreateProcessList() { return std::make_unique<CProcessListProc>(); }

std::string process_name(std::uint32_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(dir + "/exe", ec);
    if (!ec) {
        std::string name = exe.filename().string();
        // A replaced executable reads "<name> (deleted)".
        if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
        if (!name.empty()) return file_part(name);
    }
    // Another user's process: its first argument, else the kernel's name.
    std::ifstream cmdline(dir + "/cmdline", std::ios::binary);
    std::string arg0;
    if (cmdline && std::getline(cmdline, arg0, '\0') && !arg0.empty()) return file_part(arg0);
    std::ifstream comm(dir + "/comm");
    std::string short_name;
    if (comm && std::getline(comm, short_name)) return file_part(short_name);
    return {};
}

std::optional<ProcessHandle> ProcessHandle::open(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    vyx::Fd fd(int(::syscall(SYS_pidfd_open, pid_t(pid), 0)));
    if (!fd) return std::nullopt;
    return ProcessHandle(std::move(fd));
}

bool ProcessHandle::ended() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool ProcessHandle::terminate() const {
    return ::syscall(SYS_pidfd_send_signal, fd_.get(), SIGTERM, nullptr, 0) == 0;
}

std::uint32_t CProcessMgr::FindProcessByName(std::string_view name) {
    auto list = CreateProcessList();
    if (!list->Refresh()) return 0;
    const std::string wanted(name);
    while (const CProcess* p = list->Next())
        if (::strcasecmp(p->name().c_str(), wanted.c_str()) == 0) return p->id();
    return 0;
}

std::uint32_t CProcessMgr::FindProcessById(std::uint32_t id) {
    auto list = CreateProcessList();
    if (!list->Refresh()) return 0;
    while (const CProcess* p = list->Next())
        if (p->id() == id) return id;
    return 0;
}

int CProcessMgr::CloseProgram(std::uint32_t id) {
    auto h = ProcessHandle::open(id);
    if (!h || !h->terminate()) return 0;
    VESK_TRACE(TRC_INFO, "QOAPI:CloseProgram: close process %lu\n", static_cast<unsigned long>(id));
    return 1;
}

} // namespace vesk::kvapi

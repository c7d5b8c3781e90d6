#pragma once
// The running processes as the client library's application stop sees
// them: a snapshot of /proc with each process's id and program name, the
// search by name or id, and the request to close, which is SIGTERM through a
// pidfd (so that a reused id is never signalled).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/os/fd.h"

namespace vesk::kvapi {

class CProcess {
public:
    CProcess(std::uint32_t id, std::string name) : id_(id), name_(std::move(name)) {}
    virtual ~CProcess() = default;
    std::uint32_t id() const { return id_; }
    // The program's file name (of its executable, else of its first
    // argument, else the kernel's short name).
    const std::string& name() const { return name_; }

private:
    std::uint32_t id_;
    std::string name_;
};

class CProcessList {
public:
    virtual ~CProcessList() = default;
    // Discards the entries and takes a new snapshot: 1, or 0 when /proc
    // cannot be read (the list is then empty).
    virtual int Refresh() = 0;
    // The next entry after Refresh; null after the last.
    const CProcess* Next();

protected:
    std::vector<std::unique_ptr<CProcess>> entries_;
    std::size_t position_ = 0;
};

// A list of the processes in /proc.
std::unique_ptr<CProcessList> CreateProcessList();

// A process opened by its id, for signalling and for telling that it ended.
class ProcessHandle {
public:
    // Nullopt when no such process can be opened.
    static std::optional<ProcessHandle> open(std::uint32_t pid);
    // True when the process has ended.
    bool ended() const;
    // Sends SIGTERM; false when it could not be sent.
    bool terminate() const;

private:
    explicit ProcessHandle(vyx::Fd fd) : fd_(std::move(fd)) {}
    vyx::Fd fd_;
};

class CProcessMgr {
public:
    // The id of the first process whose program name (without its folder)
    // equals `name` without regard to case, else 0.
    static std::uint32_t FindProcessByName(std::string_view name);
    // `id` when such a process runs, else 0.
    static std::uint32_t FindProcessById(std::uint32_t id);
    // 1 when the request to close was sent to the process, else 0.
    static int CloseProgram(std::uint32_t id);
};

// The program name of a running process as the list shows it; empty when it
// cannot be read.
std::string process_name(std::uint32_t pid);

} // namespace vesk::kvapi

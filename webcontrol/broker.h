#pragma once
// The broker road of a sandboxed host. The control starts kvbroker (beside
// its module, with posix_spawn: argv, no shell) for one Sign; the broker
// loads the module, whose ExeCall serves one SignInternal object over sCom
// and signals the event "kvsigner.init" with the object's reference. The
// control hands the object the page it sits on, its properties and the
// data, takes the signature and the properties back and releases the
// object, which ends the broker.
//
// The event is a file in a folder made for the one call (mode 0700, in the
// user's runtime folder); its one line is the object's reference, which
// must name the broker's own process. The broker's object applies the
// control's origin rules to the page it is told of: a page of an origin
// not listed is refused, its documents and post targets must be its own,
// and it never signs without the user's consent (through the PIN entry
// backends; the broker shows no toolkit).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/runtime/os/fd.h"
#include "core/runtime/scom/rpc.h"

namespace vesk::webcontrol {

inline constexpr const char* kInitEventName = "kvsigner.init";
inline constexpr const char* kBrokerProgram = "kvbroker";

// SignInternal as sCom carries it. The methods answer 0 (or 5 / 87 as
// given); the HRESULTs of the object's own members come in `hr`.
class IBrokerSignInternal : public IBase {
public:
    static constexpr IID iid = make_guid("D5D03C43-F87A-4A35-BF48-EAFD25762CE8");
    // Once, before anything else: the location of the calling control's
    // page ("" for a local caller). 5 when the page may not use the
    // control, 87 when called again.
    virtual std::uint32_t SetPage(const char16_t* location) = 0;
    // IPersistStreamInit::Load of a property stream.
    virtual std::uint32_t Load(const std::uint8_t* stream, std::uint32_t size, std::int32_t* hr) = 0;
    // IPersistStreamInit::Save (dirty flag kept); the bytes from VeskBufferAlloc.
    virtual std::uint32_t Save(std::uint8_t** stream, std::uint32_t* size, std::int32_t* hr) = 0;
    // DoSign with the data's base64 text; the signature's base64 text is a
    // library string (VeskStringFree), null when there is none.
    virtual std::uint32_t DoSign(const char* data, char** signature, std::int32_t* result, std::int32_t* hr) = 0;

protected:
    ~IBrokerSignInternal() = default;
};

// Enters the descriptor for marshalling in this process (once is enough).
void register_broker_interface();

// One broker for one Sign, from the start to the end of its process.
class BrokerProcess {
public:
    BrokerProcess() = default;
    BrokerProcess(const BrokerProcess&) = delete;
    BrokerProcess& operator=(const BrokerProcess&) = delete;
    // Releases the object and ends the process (finish).
    ~BrokerProcess();

    // Starts `program` for the module and waits at most 30 s for the event.
    // 0, or the errno of the start (2 when the program is missing).
    [[nodiscard]] int start(const std::string& program, const std::string& module);
    // The broker's object once the event named it (null otherwise: the
    // broker did not start serving). The HRESULT of the failure in *hr.
    IBrokerSignInternal* object(std::int32_t* hr);
    pid_t pid() const { return pid_; }
    // Releases the object and waits (at most 30 s, then kills) for the
    // process: its exit status, or -1 when it had to be killed.
    int finish();

private:
    bool started_with_library_ = false;
    pid_t pid_ = -1;
    vyx::Fd pidfd_;
    vyx::Fd watch_;
    std::filesystem::path folder_;
    Ref<IBrokerSignInternal> object_;
};

// The broker's side (ExeCall): serves one object for the event in
// `folder` until it is released. 0, or the failure's code.
[[nodiscard]] std::uint32_t serve_broker_object(const char* folder);

} // namespace vesk::webcontrol

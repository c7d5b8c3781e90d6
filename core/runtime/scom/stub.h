#pragma once
// Stubs: the local objects other processes may call, with the users they are
// served to, and the dispatcher that turns a request into a call.
#include <atomic>
#include <cstdint>
#include <vector>

#include "core/runtime/scom/context.h"
#include "core/runtime/scom/stream.h"

namespace vesk {

class sComIpcProto;

// Allows every user (sComAllowUser).
inline constexpr std::uint32_t kSComAnyUser = 0xFFFFFFFFu;

class sComStub final : public IBase {
public:
    std::uint32_t query_interface(const IID& id, void** out) override;
    std::uint32_t add_ref() override;
    std::uint32_t release() override;
    // A reference unless the count has reached 0 (the stub is going).
    bool try_add_ref() noexcept;

    // Makes or finds the stub of an object under the global mutex; a new one
    // is entered in both tables and given to the caller with its first
    // reference (*made set). 103 without a descriptor for iid.
    [[nodiscard]] static std::uint32_t obtain(IBase* object, const IID& iid, sComStub** out, bool* made);

    const sComStubId& id() const noexcept { return id_; }
    IBase* object() const noexcept { return object_; }
    const sComInterfaceDesc* descriptor() const noexcept { return desc_.load(std::memory_order_acquire); }
    // Takes iid's descriptor when the stub's interface is one of its bases.
    [[nodiscard]] std::uint32_t upgrade(const IID& iid);
    sComThreadState* bound_thread() const noexcept { return thread_.get(); }

    // Users served: root, the process's own user and whoever was allowed.
    bool serves(std::uint32_t uid);
    void allow(std::uint32_t uid);
    // The publication's reference: taken once, dropped by unpublish.
    bool mark_published();
    bool unmark_published();

    std::uint32_t dispatch(sComIpcProto* conn, std::uint32_t slot, sComStream* stream, std::uint32_t request_id);

private:
    sComStub(const sComStubId& id, const sComInterfaceDesc* desc, IBase* object);
    ~sComStub();
    std::atomic<std::uint32_t> count_{1};
    sComStubId id_;
    std::atomic<const sComInterfaceDesc*> desc_;
    IBase* object_; // counted
    sComMember<sComThreadState> thread_;
    // Guards allowed_ and published_.
    std::uint32_t lock_ = 0;
    std::vector<std::uint32_t> allowed_;
    bool published_ = false;
};

// The stub with this id, counted; 113 when none (or it is going).
[[nodiscard]] std::uint32_t scom_find_stub(const sComStubId& id, sComStub** out);
// The stub of an object, counted; 113 when none.
[[nodiscard]] std::uint32_t scom_find_stub_of(IBase* object, sComStub** out);
// Fills 8 bytes from the kernel's generator.
void scom_random_id(sComStubId* id) noexcept;

} // namespace vesk

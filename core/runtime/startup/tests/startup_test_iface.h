#pragma once
// The interfaces of the call-context tests: a credentials object under the
// credentials identifier (only its first method) and a probe that the
// helper process serves.
#include <cstdint>
#include <string>

#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/scom/scom.h"
#include "core/runtime/startup/startup.h"

namespace vesk::testing {

class ITestCred : public IBase {
public:
    static constexpr IID iid = kISecCredentialsIid;
    virtual std::uint32_t get_id(char** id) = 0;

protected:
    ~ITestCred() = default;
};

class TestCred final : public ITestCred, public sComBase {
public:
    explicit TestCred(std::string id) : id_(std::move(id)) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ITestCred>(this, id, out);
    }
    std::uint32_t get_id(char** id) override {
        *id = VeskStringDup(id_.c_str());
        return 0;
    }
    std::uint32_t count() const { return sCom_count(); }

private:
    ~TestCred() override = default;
    std::string id_;
};

class IProbe : public IBase {
public:
    static constexpr IID iid = make_guid("8C2B6A51-0F3E-4D7A-B1C9-5E4F3A2D1B60");
    // Fails with the code, recording "remote detail <code>".
    virtual std::uint32_t fail(std::uint32_t code) = 0;
    virtual std::uint32_t ok() = 0;
    // The id of the credentials the serving thread acts for; "" for none.
    virtual std::uint32_t whoami(char** id) = 0;
    // A credentials object of the serving process.
    virtual std::uint32_t make_cred(ITestCred** out) = 0;
    // Calls back->ok() while serving.
    virtual std::uint32_t relay(IProbe* back) = 0;

protected:
    ~IProbe() = default;
};

inline const sComParamDesc kCredGetId[] = {{scom_param(kSComString, kSComOut), nullptr}};
inline const sComMethodDesc kCredMethods[] = {{"get_id", 1, kCredGetId}};
inline sComInterfaceDesc kCredDesc{&ITestCred::iid, 1, kCredMethods, nullptr};

inline const sComParamDesc kProbeCode[] = {{scom_param(kSComU32, kSComIn), nullptr}};
inline const sComParamDesc kProbeId[] = {{scom_param(kSComString, kSComOut), nullptr}};
inline const sComParamDesc kProbeCred[] = {{scom_param(kSComInterface, kSComOut), &ITestCred::iid}};
inline const sComParamDesc kProbeBack[] = {{scom_param(kSComInterface, kSComIn), &IProbe::iid}};
inline const sComMethodDesc kProbeMethods[] = {{"fail", 1, kProbeCode},
                                               {"ok", 0, nullptr},
                                               {"whoami", 1, kProbeId},
                                               {"make_cred", 1, kProbeCred},
                                               {"relay", 1, kProbeBack}};
inline sComInterfaceDesc kProbeDesc{&IProbe::iid, 5, kProbeMethods, nullptr};

inline void register_probe_interfaces() {
    sComAddInterface(&kCredDesc);
    sComAddInterface(&kProbeDesc);
    scom_bind_interface<ITestCred>();
    scom_bind_interface<IProbe>();
}

} // namespace vesk::testing

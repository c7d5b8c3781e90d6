#pragma once
// The interface of the nested-call test: each process served reports whom it
// serves, calls the next process acting for its own credentials, and
// reports whom it serves again after that call.
#include <cstdint>
#include <string>

#include "core/card/credentials/credentials.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/scom/scom.h"
#include "core/runtime/startup/startup.h"

namespace vesk::nest_test {

class INest : public IBase {
public:
    static constexpr IID iid = make_guid("5B0E7C2A-94D1-4F38-A6E2-1C7D9B3F0A45");
    // "<served at entry>/<what next reported>/<served after the call>".
    virtual std::uint32_t nest(INest* next, char** seen) = 0;

protected:
    ~INest() = default;
};

inline const sComParamDesc kNestParams[] = {
    {scom_param(kSComInterface, kSComIn), &INest::iid},
    {scom_param(kSComString, kSComOut), nullptr},
};
inline const sComMethodDesc kNestMethods[] = {{"nest", 2, kNestParams}};
inline sComInterfaceDesc kNestDesc{&INest::iid, 1, kNestMethods, nullptr};

inline void register_nest_interface() {
    sComAddInterface(&kNestDesc);
    scom_bind_interface<INest>();
    bind_card_proxy_types();
}

// The principal id of the credentials the calling thread acts for; "-" for
// none.
inline std::string acting_for() {
    Ref<ISecCredentials> c;
    if (VeskGetCredentials(c.put()) != 0 || !c) return "-";
    LibString id;
    if (c->get_id(id.put()) != 0) return "?";
    return id.c_str();
}

} // namespace vesk::nest_test

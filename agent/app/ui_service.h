#pragma once
// The user-interface service of a logon helper, as the agent calls it: the
// one operation by which a user session's agent gives a logon helper its
// dialogs. The wire descriptor is libvesk's.
#include <cstdint>

#include "core/runtime/base/object_model.h"
#include "core/runtime/load/interface_ids.h"
#include "core/security/logonhelper/logon_helper.h"

namespace vesk {

class IUiService : public IBase {
public:
    static constexpr IID iid = kIUiServiceIid;
    // Stores the logon helper for the caller's session, replacing an
    // earlier one; 0.
    virtual std::uint32_t register_logonhelper(IUiLogonHelper* helper) = 0;

protected:
    ~IUiService() = default;
};

} // namespace vesk

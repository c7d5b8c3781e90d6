#pragma once
// vesk::IUiService, the TDI helper's UI service as the client agents see
// it: the object published machine-wide as "TdiHelper". Its one operation
// after IBase's three is a wire contract (the descriptor libvesk registers
// at load).
#include "core/security/logonhelper/logon_helper.h"

namespace vesk {

class IUiService : public IBase {
public:
    static constexpr IID iid = make_guid("7D9113A2-42CD-4488-AE91-175B7579F980");

    // Registers the caller's logon helper for the caller's audit session.
    // Root may register for any process; another user only for a session
    // whose login user it is (501 otherwise).
    virtual std::uint32_t register_logonhelper(IUiLogonHelper* helper) = 0;

protected:
    ~IUiService() = default;
};

} // namespace vesk

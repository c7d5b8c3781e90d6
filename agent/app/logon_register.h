#pragma once
// The agent as the user-interface side of the logon helpers: every string
// value under Software\Qorvel\Vesk\LogonHelper of the machine hive names a
// user-interface service (a reference text or a published name), and the
// agent registers its process's logon helper with each.
#include <cstdint>

#include "core/runtime/base/object_model.h"
#include "core/security/logonhelper/logon_helper.h"

namespace vesk::agent {

class CAppRegister {
public:
    // 0; 1 when the key cannot be opened; or the error of VeskGetLogonHelper.
    [[nodiscard]] std::uint32_t ProcessRegList();

private:
    Ref<IUiLogonHelper> helper_;
};

} // namespace vesk::agent

// The session mechanisms of the authentication token protocol: the base
// does the work, these add the mode, the identifier and the name.
#include "core/security/mechanisms.h"

namespace vesk {
using mechanism_detail::copy_id;
using mechanism_detail::copy_name;

std::uint32_t CMutualAuthMech::query_interface(const IID& id, void** out) {
    return query_interfaces<ISecSessionMechanism>(this, id, out);
}
std::uint32_t CMutualAuthMech::get_id(Buffer& id) { return copy_id(oidHtAuth, id); }
std::uint32_t CMutualAuthMech::get_name(char** name) { return copy_name("Mutual-Authentication-Mechanism", name); }

std::uint32_t CClientAuthMech::query_interface(const IID& id, void** out) {
    return query_interfaces<ISecSessionMechanism>(this, id, out);
}
std::uint32_t CClientAuthMech::get_id(Buffer& id) { return copy_id(oidClientAuth, id); }
std::uint32_t CClientAuthMech::get_name(char** name) { return copy_name("Client-Authentication-Mechanism", name); }
} // namespace vesk

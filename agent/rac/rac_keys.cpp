#include "agent/rac/rac_keys.h"

#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"

namespace vesk::agent::rac {

namespace {
std::uint32_t hex_of(const Buffer& bytes, std::string& value) {
    char* hex = nullptr;
    if (std::uint32_t rc = VeskBufferToHex(bytes, &hex)) return rc;
    value = hex ? hex : "";
    VeskStringFree(hex);
    return 0;
}
std::string type_of(const std::string& name) { return name.substr(0, 4); }
} // namespace

std::uint32_t CRacPublicKeyObject::get_class(CRacObject&, std::string& value) {
    value = "publickey";
    return 0;
}
std::uint32_t CRacPublicKeyObject::get_value(CRacObject& self, std::string& value) {
    auto& me = static_cast<CRacPublicKeyObject&>(self);
    if (!me.key_) return VeskReportError(E_NOT_FOUND, "publickey %s: no key", me.name_.c_str());
    Buffer data;
    if (std::uint32_t rc = me.key_->get_data(data)) return rc;
    return hex_of(data, value);
}
std::uint32_t CRacPublicKeyObject::get_type(CRacObject& self, std::string& value) {
    value = type_of(static_cast<CRacPublicKeyObject&>(self).name_);
    return 0;
}
const RacMember* CRacPublicKeyObject::get_member_table() const {
    static const RacMember table[] = {
        {"class", &get_class, nullptr, nullptr},
        {"value", &get_value, nullptr, nullptr},
        {"type", &get_type, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr},
    };
    return table;
}

std::uint32_t CRacCertObject::get_class(CRacObject&, std::string& value) {
    value = "cert";
    return 0;
}
std::uint32_t CRacCertObject::get_value(CRacObject& self, std::string& value) {
    auto& me = static_cast<CRacCertObject&>(self);
    if (!me.cert_) return VeskReportError(E_NOT_FOUND, "cert %s: no certificate", me.name_.c_str());
    Buffer der;
    if (std::uint32_t rc = me.cert_->encode(der)) return rc;
    return hex_of(der, value);
}
std::uint32_t CRacCertObject::get_type(CRacObject& self, std::string& value) {
    value = type_of(static_cast<CRacCertObject&>(self).name_);
    return 0;
}
const RacMember* CRacCertObject::get_member_table() const {
    static const RacMember table[] = {
        {"class", &get_class, nullptr, nullptr},
        {"value", &get_value, nullptr, nullptr},
        {"type", &get_type, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr},
    };
    return table;
}

} // namespace vesk::agent::rac

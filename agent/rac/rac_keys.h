#pragma once
// The read-only children of a card object: one per public key and one per
// certificate that the card's credentials list, named after the credential
// object. Attributes class, value (upper-case hex) and type (the name's
// first four characters); no methods, no children.
#include <string>

#include "agent/rac/rac_object.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/alg/alg_interfaces.h"

namespace vesk::agent::rac {

class CRacPublicKeyObject final : public CRacObject {
public:
    explicit CRacPublicKeyObject(std::string name) : name_(std::move(name)) {}
    std::uint32_t set_object(IAlgPublicKey* key) {
        key_ = key;
        return 0;
    }
    const RacMember* get_member_table() const override;

private:
    ~CRacPublicKeyObject() override = default;
    static std::uint32_t get_class(CRacObject& self, std::string& value);
    static std::uint32_t get_value(CRacObject& self, std::string& value);
    static std::uint32_t get_type(CRacObject& self, std::string& value);

    std::string name_;
    sComMember<IAlgPublicKey> key_;
};

class CRacCertObject final : public CRacObject {
public:
    explicit CRacCertObject(std::string name) : name_(std::move(name)) {}
    std::uint32_t set_object(ICertCertificate* cert) {
        cert_ = cert;
        return 0;
    }
    const RacMember* get_member_table() const override;

private:
    ~CRacCertObject() override = default;
    static std::uint32_t get_class(CRacObject& self, std::string& value);
    static std::uint32_t get_value(CRacObject& self, std::string& value);
    static std::uint32_t get_type(CRacObject& self, std::string& value);

    std::string name_;
    sComMember<ICertCertificate> cert_;
};

} // namespace vesk::agent::rac

#pragma once
// CRL and revocation extensions: reason code, hold instruction code,
// invalidity date, CRL number, delta CRL indicator, OCSP no-check, no
// revocation available and the OCSP nonce.
#include <string>
#include <vector>

#include "core/cert/ext/ext_base.h"

namespace vesk {

// CRLReason ::= ENUMERATED
using ReasonCode = Asn1Integer<-1, 10>;
// HoldInstructionCode ::= OBJECT IDENTIFIER
using InstructionCode = Asn1ObjectIdentifier<6>;
// CRLNumber ::= INTEGER (0..MAX), up to 20 octets: kept and printed whole.
using CRLNumber = Asn1Integer<-1, 2>;
// BaseCRLNumber ::= CRLNumber
using DeltaCRLIndicator = Asn1Integer<-1, 2>;

// The OCSP nonce: the extension value's octets, unwrapped when they hold an
// OCTET STRING (04, L - 2, ...) and L > 3. Reads all the bytes it is given.
class OcspExtNonce : public Asn1Member {
public:
    static constexpr std::uint32_t asn1_tag = 0;
    static bool asn1_accepts(std::uint32_t) noexcept { return true; }
    std::uint32_t decode(Asn1Stream& s) override;
    std::uint32_t encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t omit) override;
    void set_absent() noexcept { nonce_.clear(); }

    bool wrapped() const noexcept { return wrapped_; }
    const Buffer& nonce() const noexcept { return nonce_; }
    [[nodiscard]] std::uint32_t set(bool wrapped, const Buffer& nonce) {
        wrapped_ = wrapped;
        return nonce_.assign(nonce.data, nonce.size) ? x509_detail::no_memory() : 0;
    }

private:
    bool wrapped_ = true;
    Buffer nonce_;
};

// Decimal text of INTEGER contents (two's complement, any length).
std::string integer_decimal(std::span<const std::uint8_t> contents);
// Minimal INTEGER contents of a decimal text of digits, or false.
bool decimal_integer(const std::string& digits, std::vector<std::uint8_t>* contents);

class CCertExtReasonCode final : public CCertExtension<CCertExtReasonCode, ReasonCode> {
public:
    static constexpr ExtensionRegistration registration{&oidCeReasonCode, "X.509-ce-reasonCode"};
    std::uint32_t to_string(char** out) override;
    std::uint32_t from_string(const char* text) override;
    std::uint32_t get_value(ISComAny** value) override;
    std::uint32_t set_value(ISComAny* value) override;
};

class CCertExtInstructionCode final : public CCertExtension<CCertExtInstructionCode, InstructionCode> {
public:
    static constexpr ExtensionRegistration registration{&oidCeInstructionCode, "X.509-ce-instructionCode"};
    std::uint32_t to_string(char** out) override { return x509_detail::out_string("", out); }
};

class CCertExtInvalidityDate final : public CCertExtension<CCertExtInvalidityDate, Asn1GeneralizedTime<24>> {
public:
    static constexpr ExtensionRegistration registration{&oidCeInvalidityDate, "X.509-ce-invalidityDate"};
    std::uint32_t to_string(char** out) override { return x509_detail::out_string("", out); }
};

class CCertExtCRLNumber final : public CCertExtension<CCertExtCRLNumber, CRLNumber> {
public:
    static constexpr ExtensionRegistration registration{&oidCeCRLNumber, "X.509-ce-cRLNumber"};
    std::uint32_t to_string(char** out) override;
    std::uint32_t from_string(const char* text) override;
    std::uint32_t get_value(ISComAny** value) override;
    std::uint32_t set_value(ISComAny* value) override;
};

class CCertExtDeltaCRLIndicator final : public CCertExtension<CCertExtDeltaCRLIndicator, DeltaCRLIndicator> {
public:
    static constexpr ExtensionRegistration registration{&oidCeDeltaCRLIndicator, "X.509-ce-deltaCRLIndicator"};
    std::uint32_t to_string(char** out) override { return x509_detail::out_string("", out); }
    std::uint32_t get_value(ISComAny** value) override;
};

class CCertExtPkixOcspNocheck final : public CCertExtension<CCertExtPkixOcspNocheck, Asn1Null<5>> {
public:
    static constexpr ExtensionRegistration registration{&oidPkixOcspNocheck, "PKIX-ocsp-nocheck"};
    std::uint32_t to_string(char** out) override { return x509_detail::out_string("", out); }
};

class CCertExtNoRevAvail final : public CCertExtension<CCertExtNoRevAvail, Asn1Null<5>> {
public:
    static constexpr ExtensionRegistration registration{&oidCeNoRevAvail, "X.509-ce-noRevAvail"};
    std::uint32_t to_string(char** out) override { return x509_detail::out_string("", out); }
};

class COcspExtNonce final : public CCertExtension<COcspExtNonce, OcspExtNonce> {
public:
    static constexpr ExtensionRegistration registration{&oidOcspExtNonce, "id-pkix-ocsp-nonce"};
    std::uint32_t to_string(char** out) override;
    std::uint32_t from_string(const char* text) override;
    std::uint32_t get_value(ISComAny** value) override;
    std::uint32_t set_value(ISComAny* value) override;
};

} // namespace vesk

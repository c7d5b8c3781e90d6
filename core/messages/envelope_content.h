#pragma once
// The interface of every PKCS#7 content object (data, signed, encrypted,
// enveloped). Its slot order is a contract with the classes that implement
// it and with the derived content interfaces: never reorder, insert or
// remove an operation.
//
// Every operation returns 0 or an error code; an out ISComAny* receives a new
// value (one reference), replacing what the caller held. A content object
// also answers IAsn1Type::iid with its ASN.1 part.
#include <cstdint>

#include "core/runtime/base/object_model.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/scom/scom.h"

namespace vesk {

class IEnvelopeContent : public IBase {
public:
    static constexpr IID iid = make_guid("2727D20E-F86B-4937-A7AD-78FC04854BC0");

    // The DER contents octets of the content-type OID.
    virtual std::uint32_t get_type(Buffer& oid) = 0;
    // The value kinds accepted are the class's own.
    virtual std::uint32_t set(ISComAny* value) = 0;
    virtual std::uint32_t get(ISComAny** value) = 0;
    // Option names compare without regard to case.
    virtual std::uint32_t get_info(const char* name, ISComAny** value) = 0;
    virtual std::uint32_t set_info(const char* name, ISComAny* value) = 0;
    // The DER encoding of the content itself (for signed data the SignedData
    // SEQUENCE), and its reverse.
    virtual std::uint32_t encode(Buffer& out) = 0;
    virtual std::uint32_t decode(const Buffer& in) = 0;
    // ContentInfo {own content type, [0] EXPLICIT the encode result}, and its
    // reverse (a ContentInfo of another type is refused).
    virtual std::uint32_t encode_content_info(Buffer& out) = 0;
    virtual std::uint32_t decode_content_info(const Buffer& in) = 0;

protected:
    ~IEnvelopeContent() = default;
};

} // namespace vesk

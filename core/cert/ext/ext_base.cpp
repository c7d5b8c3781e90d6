#include "core/cert/ext/ext_base.h"

namespace vesk::ext_detail {

std::uint32_t value_der(IAsn1Type& value, Buffer& out) {
    Asn1DerStream s;
    std::uint64_t n = 0;
    if (std::uint32_t rc = value.encode(s, &n, 0)) return rc;
    Buffer bytes;
    if (std::uint32_t rc = s.to_buffer(&bytes)) return rc;
    out = std::move(bytes);
    return 0;
}

std::uint32_t value_from_der(IAsn1Type& value, const Buffer& der) {
    Asn1DerStream s(der);
    if (std::uint32_t rc = value.decode(s)) return rc;
    // An extension value is one element: anything after it is not ours to drop.
    if (s.remaining())
        return VeskReportError(E_DATA_ERROR, "%llu bytes after the extension value",
                               static_cast<unsigned long long>(s.remaining()));
    return 0;
}

} // namespace vesk::ext_detail

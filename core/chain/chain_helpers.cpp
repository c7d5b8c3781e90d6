#include "core/chain/chain_helpers.h"

#include "core/cert/ext/cert_text.h"
#include "core/cert/ext/general_name.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/store/certdb/store.h"
#include "core/store/retrieval/locator.h"
#include "core/store/stream_time.h"
#include "core/verify/identity.h"

namespace vesk {

namespace {

bool is(ISComAny* v, const IID& type) {
    std::uint32_t yes = 0;
    return v && v->is_type(type, &yes) == 0 && yes;
}

// A listing iterator of a store, released unless the listing ended.
struct StoreIterator {
    IBase* it = nullptr;
    StoreIterator() = default;
    StoreIterator(const StoreIterator&) = delete;
    StoreIterator& operator=(const StoreIterator&) = delete;
    ~StoreIterator() {
        if (it) it->release();
    }
};

} // namespace

bool any_get_bool(ISComAny* value, std::uint32_t* flag) {
    if (!flag || !is(value, kAnyBoolean)) return false;
    std::uint8_t b = 0;
    if (value->read_u8(&b)) return false;
    *flag = b ? 1 : 0;
    return true;
}

bool any_get_time(ISComAny* value, TTime* out) {
    if (!out || !is(value, kAnyTime)) return false;
    // A value that ends before its eighth field is no time (stream_read_time
    // would give 0 for the missing fields).
    for (int i = 0; i < 8; ++i) {
        std::uint32_t field = 0;
        if (value->read_u32(&field)) return false;
    }
    std::uint32_t rewound = 0;
    if (value->is_type(kAnyTime, &rewound) || !rewound) return false;
    TTime t{};
    stream_read_time(*value, t);
    if (t.mindiff != 0) {
        std::int64_t count = 0;
        (void)to_time_t(t, &count);
        TTime utc{};
        if (to_time(count - std::int64_t(t.mindiff) * 60, &utc)) return false;
        utc.millisec = t.millisec;
        t = utc;
    }
    *out = t;
    return true;
}

std::uint32_t remove_cached_certificate(ICertCertificate* cert) {
    if (!cert) return VeskReportError(E_INVALID_PARAMETER, "No certificate");
    Ref<ICertCertificateStore> store;
    if (std::uint32_t rc = VeskOpenCertificateStore("CertificateCache", store.put())) {
        VESK_TRACE(TRC_MINOR_ERROR, "VESK: Failed to remove certificate from cache (%d)\n", int(rc));
        return rc;
    }
    StoreIterator walk;
    for (;;) {
        Ref<IBase> entry;
        const std::uint32_t rc = store->list(&walk.it, entry.put());
        if (rc == kIteratorEnd) break;
        if (rc) return rc;
        Ref<ICertCertificate> c = entry.query<ICertCertificate>();
        if (!c) continue;
        int same = 0;
        if (std::uint32_t crc = cert_same_identity(c.get(), cert, &same)) return crc;
        if (same) return store->del(walk.it);
    }
    return VeskReportError(102, "Failed to find cert in cache store");
}

} // namespace vesk

using namespace vesk;

extern "C" std::uint32_t VeskBuildCertificateChain(ICertCertificate* cert, const InfoAttrList& options,
                                                   CertificateList& chain) {
    VESK_TRACE(TRC_VERBOSE, "VESK: Building chain for certificate (%s)\n", to_string(cert).c_str());
    Ref<ICertChainBuilder> builder;
    if (std::uint32_t rc = VeskCreateCertChainBuilder(builder.put())) return rc;
    const std::uint32_t rc = builder->build_chain(cert, options, chain);
    VESK_TRACE(TRC_VERBOSE, "VESK: Building chain for certificate (%s) %s\n", to_string(cert).c_str(),
               rc == 0 ? "was successful" : "failed");
    return rc;
}

// libFuzzer target: OCSP requests and responses decoded from arbitrary
// input. The first byte picks request or response, the rest is the DER.
// Besides "no crash, no out-of-bounds read, no endless loop" it checks what
// callers rely on:
//   - a failed decode leaves the message as it was: it encodes as before;
//   - a decoded message can be walked (entries, CertIDs, statuses, times,
//     responder identifier, certificates) without harm.
#include <cstdint>
#include <cstring>

#include "core/verify/ocsp.h"
#include "testing/fuzz/fuzz_check.h"

namespace {
using namespace vesk;
using vesk::fuzz::broken;

bool same(const Buffer& a, const Buffer& b) {
    return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
}

// A message that holds something before the input is decoded into it.
template <class Message>
void expect_unchanged_after_failure(Message* m, const Buffer& in) {
    Buffer before, after;
    if (m->encode(before)) broken("the starting message does not encode");
    if (m->decode(in) == 0) return;
    if (m->encode(after) || !same(before, after)) broken("a failed decode changed the message");
}

void walk_request(IOcspOCSPRequest* req) {
    std::uint32_t version = 0;
    (void)req->get_version(&version);
    CertGeneralName name;
    (void)req->get_requestor_name(&name);
    int is_signed = 0;
    (void)req->is_signed(&is_signed);
    IBase* it = nullptr;
    for (int guard = 0;; ++guard) {
        if (guard > 100000) broken("request walk does not end");
        Ref<IOcspRequest> r;
        if (req->list_requests(&it, r.put())) break;
        Buffer a, p, n, k, s;
        (void)r->get_cert_id(a, p, n, k, s);
        Ref<ICertExtensionList> ext;
        (void)r->get_extensions(ext.put(), 0);
    }
    if (it) broken("iterator left after the end");
    Buffer enc;
    (void)req->encode(enc);
}

void walk_basic(IOcspBasicOCSPResponse* basic) {
    std::uint32_t version = 0;
    (void)basic->get_version(&version);
    Buffer id;
    int kind = 0;
    (void)basic->get_responder_id(id, &kind);
    TTime t{};
    (void)basic->get_produced_at(&t);
    IBase* it = nullptr;
    for (int guard = 0;; ++guard) {
        if (guard > 100000) broken("single response walk does not end");
        Ref<IOcspSingleResponse> s;
        if (basic->list_single_responses(&it, s.put())) break;
        int status = 0, reason = 0;
        (void)s->get_cert_status(&status, &t, &reason);
        (void)s->get_this_update(&t);
        (void)s->get_next_update(&t);
    }
    if (it) broken("iterator left after the end");
    for (int guard = 0;; ++guard) {
        if (guard > 100000) broken("certificate walk does not end");
        Ref<ICertCertificate> c;
        if (basic->list_certificates(&it, c.put())) break;
        int matches = 0;
        (void)basic->responder_matches(c.get(), &matches);
    }
    if (it) it->release();
}

void fuzz_request(const Buffer& in) {
    Ref<IOcspOCSPRequest> req;
    if (VeskCreateOcspRequest(req.put()) || req->set_version(2)) broken("request set-up");
    expect_unchanged_after_failure(req.get(), in);
    walk_request(req.get());
}

void fuzz_response(const Buffer& in) {
    Ref<IOcspOCSPResponse> r;
    if (VeskCreateOcspResponse(r.put()) || r->set_status(3)) broken("response set-up");
    expect_unchanged_after_failure(r.get(), in);
    int status = 0;
    (void)r->get_status(&status);
    Buffer type;
    Ref<IOcspPDU> pdu;
    if (r->get_response(type, pdu.put()) != 0) return;
    auto basic = pdu.query<IOcspBasicOCSPResponse>();
    if (!basic) broken("response bytes without a basic response");
    walk_basic(basic.get());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    Buffer in = vesk::fuzz::as_buffer(data + 1, size - 1);
    if (data[0] % 2) fuzz_response(in);
    else fuzz_request(in);
    return 0;
}

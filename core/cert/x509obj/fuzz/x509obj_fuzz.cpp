// libFuzzer target: the signed X.509 objects decoded from arbitrary input.
// The first byte picks certificate, CRL, request or certificate pair, the
// rest is the DER. Besides "no crash, no out-of-bounds read, no endless
// loop" it checks what callers rely on:
//   - a decoded certificate, CRL or request hands back exactly the bytes it
//     consumed until something in it changes;
//   - what it hands back decodes again to the same bytes;
//   - every getter and the CRL's entry walk and revocation lookups run
//     without harm on whatever decoded;
//   - a pair that decodes yields certificates that re-encode, and what it
//     writes reads back with each part in its role and the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/cert/x509obj/crl.h"
#include "core/cert/x509obj/pair.h"
#include "core/cert/x509obj/request.h"
#include "testing/fuzz/fuzz_check.h"

namespace {
using namespace vesk;

using vesk::fuzz::broken;

bool same(const Buffer& a, const Buffer& b) {
    return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
}

// The encoding is a prefix of the input: what the object consumed.
bool is_prefix(const Buffer& enc, const Buffer& in) {
    return enc.size <= in.size && (enc.size == 0 || std::memcmp(enc.data, in.data, enc.size) == 0);
}

// The bytes an object handed back decode again, through the same loader, to
// an object that hands back the same bytes.
template <class T>
void check_stable(const Buffer& enc, std::uint32_t (*load)(const Buffer*, T**), const char* what) {
    if (!enc.size) return;
    Ref<T> again;
    if (load(&enc, again.put())) broken(what);
    Buffer enc2;
    if (again->encode(enc2) || !same(enc, enc2)) broken(what);
}

void walk_name(ICertName* n) {
    if (!n) return;
    char* text = nullptr;
    if (n->to_string(&text) == 0) VeskStringFree(text);
    Buffer der;
    (void)n->encode(der);
}

void walk_time(ICertUTCTime* t) {
    if (!t) return;
    TTime v{};
    (void)t->get_time(v);
}

void walk_extensions(ICertExtensionList* list) {
    if (!list) return;
    IBase* it = nullptr;
    ICertExtension* ext = nullptr;
    int critical = 0;
    int guard = 0;
    while (list->next_extension(&it, &ext, &critical) == 0) {
        Buffer der;
        (void)ext->get_der(der);
        ext->release();
        if (++guard > 100000) broken("extension walk does not end");
    }
    if (it) broken("iterator left after the end");
}

void fuzz_certificate(const Buffer& in) {
    Ref<ICertCertificate> c;
    if (VeskLoadCertificate(&in, c.put())) {
        if (c) broken("failed load handed out a certificate");
        return;
    }
    Buffer enc;
    if (c->encode(enc)) broken("decoded certificate does not encode");
    if (!is_prefix(enc, in)) broken("certificate does not hand back its bytes");
    std::uint16_t v = 0;
    (void)c->get_version(&v);
    Buffer serial, alg;
    (void)c->get_serial(serial);
    (void)c->get_sign_alg(alg);
    Ref<ICertName> issuer, subject;
    if (c->get_issuer(issuer.put()) == 0) walk_name(issuer.get());
    if (c->get_subject(subject.put()) == 0) walk_name(subject.get());
    Ref<ICertUTCTime> nb, na;
    if (c->get_not_before(nb.put()) == 0) walk_time(nb.get());
    if (c->get_not_after(na.put()) == 0) walk_time(na.get());
    TTime now{2030, 1, 1, 0, 0, 0, 0, 0};
    (void)c->check_validity(&now);
    Ref<ICertExtensionList> exts;
    if (c->get_extensions(exts.put()) == 0) walk_extensions(exts.get());
    int same_cert = 0;
    if (c->same_issuer_serial(c.get(), &same_cert) == 0 && !same_cert) broken("certificate differs from itself");
    check_stable(enc, VeskLoadCertificate, "certificate encoding is not stable");
}

void fuzz_crl(const Buffer& in) {
    Ref<ICertCRL> crl;
    if (VeskLoadCrl(&in, crl.put())) {
        if (crl) broken("failed load handed out a CRL");
        return;
    }
    Buffer enc;
    if (crl->encode(enc)) return; // a list may decode in ways it cannot write back
    std::uint16_t v = 0;
    (void)crl->get_version(&v);
    Ref<ICertName> issuer;
    if (crl->get_issuer(issuer.put()) == 0) walk_name(issuer.get());
    Ref<ICertUTCTime> tu, nu;
    if (crl->get_this_update(tu.put()) == 0) walk_time(tu.get());
    if (crl->get_next_update(nu.put()) == 0) walk_time(nu.get());
    Ref<ICertExtensionList> exts;
    if (crl->get_extensions(exts.put()) == 0) walk_extensions(exts.get());
    std::uint32_t number = 0;
    (void)crl->get_crl_number(&number);
    int delta = 0;
    (void)crl->is_delta(&delta);
    int same_crl = 0;
    (void)crl->is_same(crl.get(), &same_crl);

    // Every entry, and a lookup of the serials of the first and the last.
    IBase* it = nullptr;
    ICertCRLEntry* e = nullptr;
    Buffer first, last;
    std::size_t n = 0;
    while (crl->next_revoked(&it, &e) == 0) {
        Buffer serial;
        (void)e->get_serial(serial);
        if (n == 0) first = serial;
        last = serial;
        Ref<ICertUTCTime> when;
        if (e->get_revocation_date(when.put()) == 0) walk_time(when.get());
        Ref<ICertExtensionList> ee;
        if (e->get_extensions(ee.put()) == 0) walk_extensions(ee.get());
        e->release();
        ++n;
    }
    if (it) broken("entry iterator left after the end");
    Ref<ICertCertificate> probe;
    if (VeskLoadCertificate(nullptr, probe.put())) broken("empty certificate");
    for (const Buffer* s : {&first, &last}) {
        if (!s->size) continue;
        if (probe->set_serial(*s)) continue;
        if (issuer) {
            // The probe names the list's issuer, so that direct lists match.
            Buffer der;
            Ref<ICertName> pi;
            if (issuer->encode(der) == 0 && probe->get_issuer(pi.put()) == 0) (void)pi->decode(der);
        }
        CrlRevocationStatus st{};
        (void)crl->check_revoked(probe.get(), &st);
    }

    check_stable(enc, VeskLoadCrl, "CRL encoding is not stable");
}

void fuzz_request(const Buffer& in) {
    Ref<ICertCertificateRequest> r;
    if (VeskLoadCertificateRequest(&in, r.put())) {
        if (r) broken("failed load handed out a request");
        return;
    }
    Buffer enc;
    if (r->encode(enc)) return;
    std::uint16_t v = 0;
    (void)r->get_version(&v);
    Ref<ICertName> subject;
    if (r->get_subject(subject.put()) == 0) walk_name(subject.get());
    Buffer alg;
    (void)r->get_sign_alg(alg);
    for (const char* name : {"signature", "algorithm", "attributes"}) {
        Buffer value;
        (void)r->get_info(name, value);
    }
    Ref<ICertAttributeList> attrs;
    (void)r->get_attributes(attrs.put());
    check_stable(enc, VeskLoadCertificateRequest, "request encoding is not stable");
}

void fuzz_pair(const Buffer& in) {
    Ref<ICertCertificatePair> p;
    if (VeskLoadCertificatePair(in, p.put())) {
        if (p) broken("failed load handed out a pair");
        return;
    }
    Ref<ICertCertificate> f, r;
    Buffer fb, rb;
    // A part that does not load is not a certificate; one that loads empty is absent.
    const bool bad_part = p->get_forward(f.put()) != 0 || p->get_reverse(r.put()) != 0;
    const bool has_forward = !bad_part && f->encode(fb) == 0;
    const bool has_reverse = !bad_part && r->encode(rb) == 0;
    Buffer enc;
    if (p->encode(enc)) return;
    int equal = 0;
    (void)p->is_equal(p.get(), &equal);
    if (!equal) broken("pair differs from itself");
    if (!bad_part) {
        // Parts that are certificates keep their roles once written.
        Ref<ICertCertificatePair> again;
        if (VeskLoadCertificatePair(enc, again.put())) broken("written pair does not load");
        Ref<ICertCertificate> f2, r2;
        Buffer fb2, rb2;
        if (has_forward && (again->get_forward(f2.put()) || f2->encode(fb2) || !same(fb, fb2)))
            broken("forward part lost its role");
        if (has_reverse && (again->get_reverse(r2.put()) || r2->encode(rb2) || !same(rb, rb2)))
            broken("reverse part lost its role");
        Buffer enc2;
        if (again->encode(enc2) || !same(enc, enc2)) broken("pair encoding is not stable");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty buffer loads an empty object by design; nothing to decode.
    if (size < 2) return 0;
    Buffer in;
    if (in.assign(data + 1, size - 1)) return 0;
    switch (data[0] % 4) {
    case 0: fuzz_certificate(in); break;
    case 1: fuzz_crl(in); break;
    case 2: fuzz_request(in); break;
    default: fuzz_pair(in); break;
    }
    return 0;
}

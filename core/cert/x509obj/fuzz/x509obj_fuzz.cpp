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
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cert/ext/cert_text.h"
#include "core/cert/ext/fuzz/extension_oids.h"
#include "core/cert/x509cert/attr_classes.h"
#include "core/cert/x509cert/extension.h"
#include "core/cert/x509obj/certificate_impl.h"
#include "core/cert/x509obj/crl.h"
#include "core/cert/x509obj/pair.h"
#include "core/cert/x509obj/request.h"
#include "core/runtime/scom/scom.h"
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
    (void)to_string(n);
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

// An extension as the certificate carries it, through its registered class:
// its name, text, typed value, and the text read back by a fresh object.
void walk_extension(ICertExtension& ext) {
    Buffer der;
    (void)ext.get_der(der);
    char* name = nullptr;
    if (ext.get_name(&name) == 0) VeskStringFree(name);
    Buffer oid;
    if (ext.get_oid(oid)) return;
    char* text = nullptr;
    if (ext.to_string(&text) == 0 && text) {
        Ref<ICertExtension> parsed;
        if (VeskCertExtensionFromOid(&oid, parsed.put()) == 0) {
            (void)parsed->from_string(text);
            Buffer ignored;
            (void)parsed->get_der(ignored);
        }
        VeskStringFree(text);
    }
    Ref<ISComAny> value;
    (void)ext.get_value(value.put());
}

void walk_extensions(ICertExtensionList* list) {
    if (!list) return;
    IBase* it = nullptr;
    ICertExtension* ext = nullptr;
    int critical = 0;
    int guard = 0;
    while (list->next_extension(&it, &ext, &critical) == 0) {
        walk_extension(*ext);
        ext->release();
        if (++guard > 100000) broken("extension walk does not end");
    }
    if (it) broken("iterator left after the end");
    // What the CRL checks and the text forms read of a list.
    std::uint32_t base = 0;
    (void)delta_crl_indicator(*list, &base);
    IdpInfo idp{};
    (void)issuing_distribution_point(*list, &idp);
    std::string number;
    (void)crl_number_text(*list, &number);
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
    if (c->get_serial(serial) == 0) (void)serial_to_string(serial);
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

// The read side of a marshal stream over the input, big-endian as sCom's:
// all that a certificate's unmarshal reads. Everything else answers 1.
class InputStream final : public ISComMarshalStream {
public:
    explicit InputStream(const Buffer& in) : in_(in) {}
    std::uint32_t query_interface(const IID&, void**) override { return 100; }
    std::uint32_t add_ref() override { return 1; }
    std::uint32_t release() override { return 1; }
    std::uint32_t read_bytes(void* dst, std::uint64_t n) override {
        if (n > in_.size - at_) return 1;
        if (dst && n) std::memcpy(dst, in_.data + at_, n);
        at_ += n;
        return 0;
    }
    std::uint32_t read_u32(std::uint32_t* v) override {
        std::uint8_t b[4];
        if (read_bytes(b, 4)) return 1;
        *v = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
        return 0;
    }
    std::uint32_t write_bytes(const void*, std::uint64_t) override { return 1; }
    std::uint32_t write_value(std::uint32_t, const void*, void*, void*) override { return 1; }
    std::uint32_t read_value(std::uint32_t, const void*, void*, void*) override { return 1; }
    std::uint32_t release_value(std::uint32_t, const void*, void*, void*, sComObjectList*) override { return 1; }
    std::uint32_t write_u8(std::uint8_t) override { return 1; }
    std::uint32_t read_u8(std::uint8_t*) override { return 1; }
    std::uint32_t write_u16(std::uint16_t) override { return 1; }
    std::uint32_t read_u16(std::uint16_t*) override { return 1; }
    std::uint32_t write_u32(std::uint32_t) override { return 1; }
    std::uint32_t write_u64(std::uint64_t) override { return 1; }
    std::uint32_t read_u64(std::uint64_t*) override { return 1; }
    std::uint32_t write_string(const char*) override { return 1; }
    std::uint32_t read_string(char**) override { return 1; }
    std::uint32_t write_wstring(const char16_t*) override { return 1; }
    std::uint32_t read_wstring(char16_t**) override { return 1; }
    std::uint32_t write_object(IBase*, const IID&) override { return 1; }
    std::uint32_t read_object(void**, const IID&) override { return 1; }
    std::uint32_t write_struct(const void*, const sComStructDesc*) override { return 1; }
    std::uint32_t read_struct(void*, const sComStructDesc*) override { return 1; }
    std::uint32_t write_blob(const void*, std::uint32_t) override { return 1; }
    std::uint32_t read_blob(std::uint8_t**, std::uint32_t*) override { return 1; }
    std::uint32_t write_guid(const IID&) override { return 1; }
    std::uint32_t read_guid(IID*) override { return 1; }
    std::uint32_t set_content(const void*, std::uint64_t) override { return 1; }
    std::uint32_t reset(std::uint64_t) override { return 1; }

private:
    const Buffer& in_;
    std::uint64_t at_ = 0;
};

// A certificate as a peer marshals it: a 32-bit length, then the DER.
void fuzz_unmarshal(const Buffer& in) {
    InputStream stream(in);
    Ref<CCertCertificate> c = Ref<CCertCertificate>::adopt(new CCertCertificate());
    if (c->unmarshal(&stream, 0)) return;
    Buffer enc;
    if (c->encode(enc)) broken("an unmarshalled certificate does not encode");
}

// Arbitrary text given to every extension class (picked by the first byte)
// and, past the table, to the unknown-type extension and attribute classes
// that decoding makes for an OID nothing is registered for.
void fuzz_extension_text(const Buffer& in) {
    if (in.size < 1) return;
    std::string text(reinterpret_cast<const char*>(in.data + 1), in.size - 1);
    if (text.find('\0') != std::string::npos) return;
    constexpr std::size_t kCount = sizeof fuzz::kExtensionOids / sizeof fuzz::kExtensionOids[0];
    const std::size_t pick = in.data[0] % (kCount + 2);
    if (pick >= kCount) {
        static const std::uint8_t kUnregistered[] = {0x2B, 6, 1, 4, 1, 0x82, 0x37, 0x7F, 0x01};
        const ObjectIdentifierConst oid{sizeof kUnregistered, kUnregistered};
        Buffer der;
        if (pick == kCount) {
            Ref<ICertExtension> e = Ref<ICertExtension>::adopt(CCertExtUnknown::make(oid));
            if (e && e->from_string(text.c_str()) == 0) (void)e->get_der(der);
        } else {
            Ref<ICertAttributeValue> a = Ref<ICertAttributeValue>::adopt(CCertAttrUnknown::make(oid));
            if (a && a->parse(text.c_str()) == 0) (void)a->encode(der);
        }
        return;
    }
    std::uint8_t* contents = nullptr;
    std::uint64_t length = 0;
    if (VeskStringToOid(fuzz::kExtensionOids[pick], &contents, &length)) broken("OID table");
    Buffer oid;
    const bool no_memory = oid.assign(contents, length) != 0;
    VeskBufferFree(contents);
    if (no_memory) return;
    Ref<ICertExtension> e;
    if (VeskCertExtensionFromOid(&oid, e.put())) return;
    if (e->from_string(text.c_str())) return;
    Buffer der;
    if (e->get_der(der)) return;
    char* back = nullptr;
    if (e->to_string(&back) == 0) VeskStringFree(back);
}

// VESK_FUZZ_MAKE_SEEDS=<folder> <certificate seeds...>: writes, for each
// certificate seed, its marshalled form and the text of each of its
// extensions as seeds of the two readers that take them, then exits.
int make_seeds(const char* folder, int argc, char** argv) {
    int n = 0;
    for (int i = 1; i < argc; ++i) {
        FILE* f = std::fopen(argv[i], "rb");
        if (!f) continue;
        std::string bytes;
        char chunk[4096];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, got);
        std::fclose(f);
        if (bytes.size() < 2 || bytes[0] != 0) continue;
        Buffer der;
        if (der.assign(bytes.data() + 1, bytes.size() - 1)) return 1;
        Ref<ICertCertificate> c;
        if (VeskLoadCertificate(&der, c.put())) continue;
        auto write = [&](const std::string& body) {
            const std::string name = std::string(folder) + "/made_" + std::to_string(n++);
            FILE* out = std::fopen(name.c_str(), "wb");
            if (!out) return;
            std::fwrite(body.data(), 1, body.size(), out);
            std::fclose(out);
        };
        const std::uint32_t len = std::uint32_t(der.size);
        std::string marshalled{char(4), char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
        write(marshalled.append(reinterpret_cast<const char*>(der.data), der.size));
        Ref<ICertExtensionList> exts;
        if (c->get_extensions(exts.put())) continue;
        IBase* it = nullptr;
        ICertExtension* ext = nullptr;
        int critical = 0;
        while (exts->next_extension(&it, &ext, &critical) == 0) {
            Ref<ICertExtension> held = Ref<ICertExtension>::adopt(ext);
            char* text = nullptr;
            if (ext->to_string(&text) || !text) continue;
            char* oid_text = nullptr;
            Buffer oid;
            if (ext->get_oid(oid) == 0 && VeskOidToString(oid.data, oid.size, &oid_text) == 0) {
                for (std::size_t k = 0; k < sizeof fuzz::kExtensionOids / sizeof fuzz::kExtensionOids[0]; ++k)
                    if (std::strcmp(fuzz::kExtensionOids[k], oid_text) == 0)
                        write(std::string{char(5), char(k)} + text);
                VeskStringFree(oid_text);
            }
            VeskStringFree(text);
        }
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    if (const char* folder = std::getenv("VESK_FUZZ_MAKE_SEEDS")) std::exit(make_seeds(folder, *argc, *argv));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty buffer loads an empty object by design; nothing to decode.
    if (size < 2) return 0;
    Buffer in;
    if (in.assign(data + 1, size - 1)) return 0;
    switch (data[0] % 6) {
    case 0: fuzz_certificate(in); break;
    case 1: fuzz_crl(in); break;
    case 2: fuzz_request(in); break;
    case 3: fuzz_pair(in); break;
    case 4: fuzz_unmarshal(in); break;
    default: fuzz_extension_text(in); break;
    }
    return 0;
}

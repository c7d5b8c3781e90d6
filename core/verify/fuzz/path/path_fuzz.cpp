// libFuzzer target: path validation and the CRL checker over certificates
// and CRLs from the input, against one fixed trust anchor (the PKITS root),
// with the algorithm plug-in built in, so that every certificate and CRL
// signature is really checked.
//
// The input is one byte of choices, then records of a kind byte (even: a
// certificate, odd: a CRL), a two-byte big-endian length and that many bytes
// of DER. The first certificate is the target. Choices:
//   bit 0  the chain is the certificates in input order with the anchor
//          last, else the chain builder builds it from "CertificateCache",
//          where the other certificates are;
//   bit 1  delta CRLs are not used;
//   bit 2  the certificates' distribution points are not used.
// The CRLs are handed out by the provider manager for every URL and every
// issuer name the CRL checker asks for; the checker runs when the path
// verified, as the revocation engine runs it.
//
// Besides "no crash, no leak, no endless loop" it checks what callers rely
// on: a path verifies only up to the trusted anchor, and the checker never
// says "not revoked" or "revoked" for a chain no CRL was handed out for.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "algorithms/plugin/module.h"
#include "core/cert/x509obj/crl_cache.h"
#include "core/chain/chain_builder.h"
#include "core/revocation/revocation_checker.h"
#include "core/store/retrieval/locator.h"
#include "core/runtime/base/errors.h"
#include "core/verify/fuzz/path/path_fuzz_world.h"
#include "core/verify/identity.h"
#include "core/verify/verifier.h"
#include "testing/fuzz/fuzz_check.h"

namespace {
using namespace vesk;
using vesk::fuzz::broken;

// Inside the validity of the PKITS certificates, after the expired ones.
constexpr TTime kWhen{2015, 6, 1, 12, 0, 0, 0, 0};

Ref<ISComAny> any_of(const IID& type) {
    Ref<ISComAny> a;
    if (sComCreateAny(a.put()) || a->set_type(type)) broken("typed value");
    return a;
}

Ref<ISComAny> boolean(bool v) {
    Ref<ISComAny> a = any_of(kAnyBoolean);
    if (a->write_u8(v ? 1 : 0)) broken("typed value");
    return a;
}

Ref<ISComAny> time_value(const TTime& t) {
    Ref<ISComAny> a = any_of(kAnyTime);
    for (std::int32_t f : {t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisec, t.mindiff})
        if (a->write_u32(std::uint32_t(f))) broken("typed value");
    return a;
}

Ref<ISComAny> object_value(IBase* object, const IID& iid) {
    Ref<ISComAny> a = any_of(iid);
    if (a->write_object(object, iid)) broken("typed value");
    return a;
}

bool same_identity(ICertCertificate* a, ICertCertificate* b) {
    int same = 0;
    return cert_same_identity(a, b, &same) == 0 && same;
}

struct Input {
    std::uint8_t choices = 0;
    CertificateList certs;
    std::vector<Buffer> crls;
};

Input read_input(const std::uint8_t* data, std::size_t size) {
    Input in;
    if (!size) return in;
    in.choices = data[0];
    std::size_t at = 1;
    while (size - at >= 3) {
        const std::uint8_t kind = data[at];
        const std::size_t n = std::size_t(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (n > size - at) break;
        Buffer der = vesk::fuzz::as_buffer(data + at, n);
        at += n;
        if (kind & 1) {
            in.crls.push_back(std::move(der));
        } else {
            Ref<ICertCertificate> c;
            if (VeskLoadCertificate(&der, c.put()) == 0 && c) in.certs.push_back(std::move(c));
        }
    }
    return in;
}

void run(const Input& in) {
    if (in.certs.empty()) return;
    fuzz::PathWorld& world = fuzz::path_world();
    Ref<ICertCertificate> anchor = world.anchor();
    Ref<ICertProviderManager> manager = world.manager(in.crls);

    InfoAttrList options{{"time", time_value(kWhen)},
                         {"providerManager", object_value(manager.get(), ICertProviderManager::iid)}};
    CertificateList chain;
    if (in.choices & 1) {
        chain = in.certs;
        chain.push_back(anchor);
    } else {
        world.fill_cache(CertificateList(in.certs.begin() + 1, in.certs.end()));
        Ref<ICertChainBuilder> builder;
        if (VeskCreateCertChainBuilder(builder.put())) broken("no chain builder");
        InfoAttrList build = options;
        build.push_back({"onlyCacheSearch", boolean(true)});
        if (builder->build_chain(in.certs.front().get(), build, chain)) return;
    }

    Ref<ICertCertificateVerifier> verifier;
    if (VeskCreateCertVerifier(verifier.put())) broken("no verifier");
    Ref<ICertVerificationStatusInternal> status;
    if (VeskCreateCertVerificationStatusInternal(status.put()) || !status) broken("no status");
    if (verifier->verify_chain(chain, options, status.get())) return;
    if (chain.empty() || !same_identity(chain.back().get(), anchor.get()))
        broken("a path verified up to a certificate that is not the trusted anchor");

    Ref<ICertRevocationChecker> checker;
    if (create_crl_revocation_checker(checker.put())) broken("no CRL checker");
    InfoAttrList check = options;
    check.push_back({"verifier", object_value(verifier.get(), ICertCertificateVerifier::iid)});
    check.push_back({"useDeltaCRLs", boolean(!(in.choices & 2))});
    check.push_back({"useCDP", boolean(!(in.choices & 4))});
    Ref<ICertVerificationStatusInternal> revocation;
    if (VeskCreateCertVerificationStatusInternal(revocation.put()) || !revocation) broken("no status");
    const std::uint32_t verdict = checker->check_chain(chain, check, revocation.get());
    const bool decided = verdict == 0 || verdict == E_VERIFY_REVOKED || verdict == E_VERIFY_ONHOLD;
    if (decided && !world.crls_handed_out())
        broken("a revocation verdict without a CRL handed out");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (VeskInitModule()) {
        std::fprintf(stderr, "the algorithm plug-in did not register\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Each input on its own: nothing cached from the one before.
    vesk::crl_cache_clear();
    vesk::fuzz::path_world().clear();
    run(read_input(data, size));
    vesk::fuzz::path_world().clear();
    return 0;
}

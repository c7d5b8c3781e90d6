// Distinguished names of 1,000 subjects made at run time with libcrypto
// (three to six RDNs, one multi-valued, UTF-8 common names): decoding and
// handing the bytes back, the text form, and parsing text into DER, against
// OpenSSL's X509_NAME on the same names.
#include <openssl/bio.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/cert/x509cert/name.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Measures three operations on the same 1,000 names, each written once with CCertName and once
// with X509_NAME. make_names prepares the DER and the text of the names before any timing; the
// lambdas in main then walk the whole list on each call, and main divides the time by the number
// of names. The lambdas add their output sizes to one shared sink, so that the results are used.
struct Sample {
    Bytes der;
    std::string text;    // our text form
    std::string subject; // the same name's entries for X509_NAME_add_entry_by_txt, first RDN first
};

// The first -1 has OpenSSL measure the value with strlen, the second puts the entry after those
// already there, so the order of the calls is the order of the entries.
void add(X509_NAME* n, const char* field, const std::string& v, int set) {
    X509_NAME_add_entry_by_txt(n, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1, set);
}

std::vector<Sample> make_names(int count) {
    std::vector<Sample> out;
    for (int i = 0; i < count; ++i) {
        X509_NAME* n = X509_NAME_new();
        const std::string org = "Org " + std::to_string(i % 17);
        // Every third name, starting with i = 0, carries a two-byte UTF-8 character: i = 3 gives
        // "User 3 Müller", i = 4 plain "User 4".
        const std::string cn = "User " + std::to_string(i) + (i % 3 ? "" : " M\xC3\xBCller");
        add(n, "C", "SE", 0);
        add(n, "O", org, 0);
        if (i % 2) add(n, "OU", "Unit " + std::to_string(i % 5), 0);
        add(n, "CN", cn, 0);
        add(n, "L", "Lund", 1); // joins the CN's RDN
        unsigned char* der = nullptr;
        // With der null, i2d allocates the buffer itself; the bytes are copied into the sample
        // before OPENSSL_free.
        const int len = i2d_X509_NAME(n, &der);
        Sample s;
        s.der.assign(der, der + len);
        OPENSSL_free(der);
        // The optional OU piece brings its own comma, so a name with an even i has no empty
        // component between its neighbours.
        s.text = "CN=" + cn + "+L=Lund," + (i % 2 ? "OU=Unit " + std::to_string(i % 5) + "," : "") + "O=" + org + ",C=SE";
        X509_NAME_free(n);
        out.push_back(std::move(s));
    }
    return out;
}

} // namespace

int main() {
    using namespace vesk;
    const std::vector<Sample> names = make_names(1000);
    std::size_t sink = 0;

    auto ours_decode = [&] {
        for (const Sample& s : names) {
            Ref<CCertName> n = Ref<CCertName>::adopt(new CCertName);
            Buffer in, out;
            (void)in.assign(s.der.data(), s.der.size());
            if (n->decode(in) || n->encode(out)) std::abort();
            sink += out.size;
        }
    };
    auto theirs_decode = [&] {
        for (const Sample& s : names) {
            // d2i advances the pointer it is given, so it gets a local one.
            const unsigned char* p = s.der.data();
            X509_NAME* n = d2i_X509_NAME(nullptr, &p, static_cast<long>(s.der.size()));
            unsigned char* out = nullptr;
            // An X509_NAME keeps the bytes it was decoded from; as this one is unmodified, i2d
            // copies them out instead of encoding again.
            sink += static_cast<std::size_t>(i2d_X509_NAME(n, &out));
            OPENSSL_free(out);
            X509_NAME_free(n);
        }
    };
    auto ours_text = [&] {
        for (const Sample& s : names) {
            Ref<CCertName> n = Ref<CCertName>::adopt(new CCertName);
            Buffer in;
            (void)in.assign(s.der.data(), s.der.size());
            LibString t;
            if (n->decode(in) || n->to_string(t.put())) std::abort();
            sink += std::strlen(t.c_str());
        }
    };
    auto theirs_text = [&] {
        for (const Sample& s : names) {
            const unsigned char* p = s.der.data();
            X509_NAME* n = d2i_X509_NAME(nullptr, &p, static_cast<long>(s.der.size()));
            BIO* bio = BIO_new(BIO_s_mem());
            // The RFC 2253 flags escape bytes above ASCII, ü becoming \C3\BC, so the text lengths
            // of the two sides need not agree; sink only adds them up.
            X509_NAME_print_ex(bio, n, 0, XN_FLAG_RFC2253);
            sink += static_cast<std::size_t>(BIO_pending(bio));
            BIO_free(bio);
            X509_NAME_free(n);
        }
    };
    auto ours_parse = [&] {
        for (const Sample& s : names) {
            Ref<CCertName> n = Ref<CCertName>::adopt(new CCertName);
            Buffer out;
            if (n->from_string(s.text.c_str()) || n->encode(out)) std::abort();
            sink += out.size;
        }
    };
    int i = 0;
    auto theirs_parse = [&] {
        // The lambda runs many times and i selects the strings; without this reset the second pass
        // would begin with "User 1000".
        i = 0;
        for (const Sample& s : names) {
            (void)s;
            X509_NAME* n = X509_NAME_new();
            const std::string org = "Org " + std::to_string(i % 17);
            const std::string cn = "User " + std::to_string(i) + (i % 3 ? "" : " M\xC3\xBCller");
            add(n, "C", "SE", 0);
            add(n, "O", org, 0);
            if (i % 2) add(n, "OU", "Unit " + std::to_string(i % 5), 0);
            add(n, "CN", cn, 0);
            add(n, "L", "Lund", 1);
            unsigned char* out = nullptr;
            sink += static_cast<std::size_t>(i2d_X509_NAME(n, &out));
            OPENSSL_free(out);
            X509_NAME_free(n);
            ++i;
        }
    };

    const double n = static_cast<double>(names.size());
    // One call covers the whole list: 0.0005 s per call over 1,000 names, times 1e9, is 500 ns per
    // name.
    bench::report("x509 name decode+encode", bench::seconds_per_call(ours_decode, 20) / n * 1e9, "ns/name",
                  "openssl", bench::seconds_per_call(theirs_decode, 20) / n * 1e9, true);
    bench::report("x509 name decode+text", bench::seconds_per_call(ours_text, 20) / n * 1e9, "ns/name", "openssl",
                  bench::seconds_per_call(theirs_text, 20) / n * 1e9, true);
    bench::report("x509 name parse+encode", bench::seconds_per_call(ours_parse, 20) / n * 1e9, "ns/name",
                  "openssl", bench::seconds_per_call(theirs_parse, 20) / n * 1e9, true);
    std::fprintf(stderr, "(%zu)\n", sink);
    return 0;
}

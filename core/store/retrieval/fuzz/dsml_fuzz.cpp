// libFuzzer target: the first byte chooses what reads the rest.
//   0: the DSML reply reader; every value it hands out has bytes.
//   1: the LDAP URL parser (bit 7 of the first byte: secure); a parsed URL
//      has a scope of 0 to 2.
//   2: percent decoding; it never makes the text longer.
//   3: a rendered document of an entry with the rest as a binary value reads
//      back without an XML error and gives that value back.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/store/retrieval/dsml_reader.h"
#include "core/store/retrieval/url_moniker.h"
#include "testing/fuzz/fuzz_check.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::uint8_t choice = data[0];
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (choice & 3) {
    case 0: {
        DsmlValues v;
        parse_dsml(rest, v);
        for (auto& [kind, der] : v.values)
            if (der.empty() || kind == UrlValueKind::none) fuzz::broken("empty or kindless value");
        break;
    }
    case 1: {
        LdapUrlParts u;
        if (parse_ldap_url(text, (choice & 0x80) != 0, u) == 0 && (u.scope < 0 || u.scope > 2))
            fuzz::broken("scope out of range");
        break;
    }
    case 2: {
        std::string out;
        if (percent_decode(text, out) == 0 && out.size() > text.size()) fuzz::broken("decoding grew the text");
        break;
    }
    case 3: {
        std::vector<std::uint8_t> value(rest.begin(), rest.end());
        // A value with a byte outside the text set is written as Base64.
        value.push_back(0x01);
        DsmlEntry e{"cn=fuzz", {{"userCertificate;binary", {value}}}};
        std::string doc = render_dsml({e});
        DsmlValues v;
        parse_dsml({reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()}, v);
        if (v.xml_error || v.values.size() != 1 || v.values[0].second != value) fuzz::broken("round trip");
        break;
    }
    }
    return 0;
}

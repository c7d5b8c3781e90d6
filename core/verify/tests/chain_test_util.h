#pragma once
// What the chain builder tests share: openssl verify -show_chain as the
// oracle of a chain, and a fixture with a builder over a PKI made once per
// test program.
#include <string>
#include <vector>

#include "core/chain/chain_builder.h"
#include "core/verify/tests/issuer_pki.h"
#include "core/verify/tests/option_values.h"

namespace vesk::x509obj_test {

class ChainOracleTest : public CertTest {
protected:
    // The subjects of the "depth=N: ..." lines of openssl verify -show_chain.
    static std::vector<std::string> depth_lines(const std::string& out) {
        std::vector<std::string> lines;
        std::size_t at = 0;
        while ((at = out.find("depth=", at)) != std::string::npos) {
            const std::size_t colon = out.find(": ", at), end = out.find('\n', at);
            std::string subject = out.substr(colon + 2, end - colon - 2);
            if (const std::size_t mark = subject.find(" ("); mark != std::string::npos) subject.resize(mark);
            lines.push_back(subject);
            at = end;
        }
        return lines;
    }
    // The same lines, as openssl prints them, for the certificates of a chain.
    std::vector<std::string> subjects(const CertificateList& chain) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < chain.size(); ++i) {
            const std::string leafname = "ours" + std::to_string(i) + ".der";
            Buffer b;
            EXPECT_EQ(chain[i]->encode(b), 0u);
            write(leafname, b);
            std::string line;
            EXPECT_TRUE(openssl("x509 -inform DER -in " + leafname + " -noout -subject -nameopt oneline", &line));
            if (line.rfind("subject=", 0) == 0) line = line.substr(8);
            while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
            out.push_back(line);
        }
        return out;
    }
};

// A builder and the (empty) trusted store of the test's VESK_ROOT over the
// certificates of the PKI P.
template <class P>
class BuilderTest : public ChainOracleTest {
protected:
    static P& pki() {
        static P* p = new P;
        return *p;
    }
    void SetUp() override {
        ChainOracleTest::SetUp();
        ASSERT_EQ(pki().failure, "");
        ASSERT_EQ(VeskCreateCertChainBuilder(builder_.put()), 0u);
        fill_store("TrustedCertificates", {});
    }
    Ref<ICertCertificate> cert(const std::string& name) { return load(read_file(pki().dir / (name + ".der"))); }

    Ref<ICertChainBuilder> builder_;
};

} // namespace vesk::x509obj_test

/*
 * Builds a throwaway PKI by running the openssl command line, then turns its output into library
 * objects for the tests to use. SetUp writes the extension file, creates the CA, has issue() sign
 * the other certificates with it, writes the index and loads everything into certs_. The accessors
 * pick from certs_ by position, so the load order is part of the contract. Requests are built in
 * leaf order, and expect_index_statuses expects the answers in that same order.
 */
#pragma once
// What the OCSP tests share: a small PKI made with the openssl CLI (a CA,
// three end-entity certificates, a delegated responder with
// id-kp-OCSPSigning and one without), an index file in openssl's format that
// says good, revoked and unknown, and short ways to the library's objects.
#include <cstring>
#include <string>
#include <vector>

#include "core/asn1/oid.h"
#include "core/cert/x509obj/tests/x509obj_test_util.h"
#include "core/verify/ocsp.h"

namespace vesk::x509obj_test {

inline Ref<IAlgHash> hash_named(const char* name) {
    Ref<IAlgHash> h;
    EXPECT_EQ(alg_from_name(name, AlgType::hash, h), 0u) << name << ": " << VeskGetErrorDesc();
    return h;
}

inline Ref<IAlgHash> hash_of_oid(const ObjectIdentifierConst& oid) {
    Ref<IAlgHash> h;
    EXPECT_EQ(alg_from_oid(oid, AlgType::hash, h), 0u) << VeskGetErrorDesc();
    return h;
}

inline Bytes oid_bytes(const ObjectIdentifierConst& oid) { return Bytes(oid.data, oid.data + oid.size); }

// Every element a list_* operation hands out, in order.
template <class I, class List>
std::vector<Ref<I>> collect(List list) {
    std::vector<Ref<I>> out;
    // The list call keeps its position in this pointer: null starts the walk, and the same
    // variable must go back in on each pass.
    IBase* it = nullptr;
    for (;;) {
        Ref<I> e;
        const std::uint32_t rc = list(&it, e.put());
        // The end code is nonzero too, so it is tested before the check that would report it as an
        // error.
        if (rc == kIteratorEnd) break;
        EXPECT_EQ(rc, 0u) << VeskGetErrorDesc();
        if (rc) break;
        out.push_back(e);
    }
    // The iterator belongs to this function and is released however the loop ended; it is still
    // null if no call set it.
    if (it) it->release();
    return out;
}

inline std::vector<Ref<IOcspSingleResponse>> singles_of(IOcspBasicOCSPResponse* basic) {
    return collect<IOcspSingleResponse>(
        [basic](IBase** it, IOcspSingleResponse** s) { return basic->list_single_responses(it, s); });
}

// The basic response of a decoded message.
inline Ref<IOcspBasicOCSPResponse> basic_of(IOcspOCSPResponse* response) {
    Buffer type;
    Ref<IOcspPDU> pdu;
    EXPECT_EQ(response->get_response(type, pdu.put()), 0u) << VeskGetErrorDesc();
    return pdu.query<IOcspBasicOCSPResponse>();
}

// The revocation time the index file gives the revoked certificate.
inline constexpr TTime kRevokedAt{2025, 1, 2, 3, 4, 5, 0, 0};
// CRLReason value from RFC 5280, matching the keyCompromise word in leaf2's index line.
inline constexpr int kKeyCompromise = 1;

class OcspPkiTest : public CertTest {
protected:
    void SetUp() override {
        CertTest::SetUp();
        std::FILE* f = std::fopen((dir_ / "ext.cnf").c_str(), "w");
        ASSERT_NE(f, nullptr);
        // issue() selects one of these sections by name, so the file must exist before the first
        // certificate is signed.
        std::fputs("[ocsp]\nextendedKeyUsage = OCSPSigning\n[plain]\nkeyUsage = digitalSignature\n", f);
        std::fclose(f);
        ASSERT_TRUE(openssl("req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj /CN=Vesk-OCSP-CA/O=Vesk "
                            "-days 30 -sha256 -addext basicConstraints=critical,CA:true "
                            "-addext keyUsage=critical,keyCertSign,cRLSign -out ca.pem"));
        issue("leaf1", "1001", "plain", "ec -pkeyopt ec_paramgen_curve:P-256");
        issue("leaf2", "1002", "plain", "ec -pkeyopt ec_paramgen_curve:P-256");
        issue("leaf3", "1003", "plain", "ec -pkeyopt ec_paramgen_curve:P-256");
        issue("delegate", "2001", "ocsp", "rsa:2048");
        issue("plainsigner", "2002", "plain", "rsa:2048");
        f = std::fopen((dir_ / "index.txt").c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Fields are separated by tabs, and the revocation field stays empty for a valid entry.
        // 250102030405Z is 2025-01-02 03:04:05, the same moment as kRevokedAt. Serial 1003 has no
        // line, which is what makes leaf3 unknown.
        std::fputs("V\t351231235959Z\t\t1001\tunknown\t/CN=leaf1\n"
                   "R\t351231235959Z\t250102030405Z,keyCompromise\t1002\tunknown\t/CN=leaf2\n",
                   f);
        std::fclose(f);
        // This order fixes the indexes: ca is 0, the leaves are 1 to 3, delegate is 4 and
        // plainsigner is 5.
        for (const char* leaf : {"ca", "leaf1", "leaf2", "leaf3", "delegate", "plainsigner"}) {
            ASSERT_TRUE(openssl(std::string("x509 -in ") + leaf + ".pem -outform DER -out " + leaf + ".der"));
            certs_.push_back(load(file(std::string(leaf) + ".der")));
            ASSERT_TRUE(certs_.back());
        }
    }

    ICertCertificate* ca() { return certs_[0].get(); }
    // Takes 1 to 3, as in the file names; 0 would give the CA. The pointer is borrowed from
    // certs_.
    ICertCertificate* leaf(int i) { return certs_[static_cast<std::size_t>(i)].get(); }
    ICertCertificate* delegate() { return certs_[4].get(); }
    ICertCertificate* plain_signer() { return certs_[5].get(); }
    std::string path(const std::string& leaf) { return (dir_ / leaf).string(); }

    // A request for leaf1 to leaf3 of the CA (RFC 6960 CertIDs).
    Ref<IOcspOCSPRequest> request_for_leaves(const char* hash = "sha1") {
        Ref<IOcspOCSPRequest> req;
        EXPECT_EQ(VeskCreateOcspRequest(req.put()), 0u);
        for (int i = 1; i <= 3; ++i) {
            Ref<IOcspRequest> one;
            EXPECT_EQ(req->add_request(one.put()), 0u);
            // A CertID holds hashes of the issuer's name and key plus the leaf's serial, hence
            // both certificates.
            EXPECT_EQ(one->set_cert_id_issuer(hash_named(hash).get(), leaf(i), ca()), 0u) << VeskGetErrorDesc();
        }
        return req;
    }

    std::vector<Ref<IOcspRequest>> requests_of(IOcspOCSPRequest* req) {
        return collect<IOcspRequest>([req](IBase** it, IOcspRequest** r) { return req->list_requests(it, r); });
    }

    // The statuses the index file gives leaf1 to leaf3, in this order.
    static void expect_index_statuses(const std::vector<Ref<IOcspSingleResponse>>& singles) {
        const int expected[] = {1, 2, 3};
        // Guards the indexing of expected below; a mismatch leaves this helper only, not the
        // calling test.
        ASSERT_EQ(singles.size(), 3u);
        for (std::size_t i = 0; i < singles.size(); ++i) {
            SCOPED_TRACE(i);
            int s = 0, reason = -1;
            TTime t{};
            ASSERT_EQ(singles[i]->get_cert_status(&s, &t, &reason), 0u);
            EXPECT_EQ(s, expected[i]);
            // Only a revoked status carries a time and a reason.
            if (s == 2) {
                EXPECT_EQ(VeskCompareTime(t, kRevokedAt), 0);
                EXPECT_EQ(reason, kKeyCompromise);
            }
        }
    }

    std::vector<Ref<ICertCertificate>> certs_;

private:
    void issue(const std::string& name, const std::string& serial, const std::string& ext, const std::string& key) {
        ASSERT_TRUE(openssl("req -newkey " + key + " -nodes -keyout " + name + ".key -subj /CN=" + name +
                            " -out " + name + ".csr"));
        // The 0x prefix makes openssl read the serial as hex, as it does in the index: 1002 means
        // 4098 in both places.
        ASSERT_TRUE(openssl("x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -set_serial 0x" + serial +
                            " -days 30 -sha256 -extfile ext.cnf -extensions " + ext + " -out " + name + ".pem"));
    }
};

} // namespace vesk::x509obj_test

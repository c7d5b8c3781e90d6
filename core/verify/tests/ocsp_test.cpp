// OCSP requests, responses and single responses against openssl's CLI (its
// CertIDs, its printer, its responder run on a file and its response
// checker), the edge cases of the messages, and the responder check.
#include <cstdio>
#include <filesystem>

#include "core/verify/tests/ocsp_test_util.h"

namespace vesk::x509obj_test {
namespace {

// Checks that DER written by the OCSP classes is understood by openssl and the reverse, and that
// refused input leaves the decoding object as it was. Request tests work on whole messages and
// their entries; single response tests copy a CertID out of a request entry with cert_id() and set
// it on a response entry. Response tests take their input from openssl's answer out of its index
// file, from messages built and signed here, or from hand-made DER. A message built here gets its
// responder, times, entries and signature algorithm before sign(), because later changes break the
// signature.
Bytes encoded(IOcspPDU* pdu) {
    Buffer out;
    EXPECT_EQ(pdu->encode(out), 0u) << VeskGetErrorDesc();
    return bytes(out);
}

// The parts of a CertID as the interface hands them over. The algorithm, hashes and serial are
// bare contents, which single_der() wraps in their tags again; params is a complete element such
// as 05 00, or empty when the field is absent.
struct CertIdParts {
    Buffer alg, params, name_hash, key_hash, serial;
};

CertIdParts cert_id(IOcspRequest* r) {
    CertIdParts p;
    EXPECT_EQ(r->get_cert_id(p.alg, p.params, p.name_hash, p.key_hash, p.serial), 0u) << VeskGetErrorDesc();
    return p;
}

// An empty string is contained in any text, which lets a table row leave its message unchecked.
bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// A DER element of any length (definite, minimal length octets).
Bytes der(std::uint8_t tag, const Bytes& contents) {
    Bytes length;
    // Octets are taken from the low end and put in front, giving a big-endian length without
    // leading zeros: 300 octets give 01 2C, and the header becomes the tag, 82, 01, 2C. Empty
    // contents skip the loop and take the short form below, which writes 00.
    for (std::size_t n = contents.size(); n; n >>= 8) length.insert(length.begin(), static_cast<std::uint8_t>(n));
    Bytes out = {tag};
    if (contents.size() < 0x80) out.push_back(static_cast<std::uint8_t>(contents.size()));
    else out = cat(cat(out, {static_cast<std::uint8_t>(0x80 | length.size())}), length);
    return cat(out, contents);
}

// --- requests ------------------------------------------------------------

class OcspRequestTest : public OcspPkiTest {};

TEST_F(OcspRequestTest, CertIdIsTheOneOpenSslComputes) {
    struct Row {
        const char* hash;
        const char* flag;
    } rows[] = {{"sha1", ""}, {"sha256", " -sha256"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.hash);
        // The digest flag stands before -cert because openssl applies it to the certificates that
        // follow it.
        ASSERT_TRUE(openssl(std::string("ocsp -issuer ca.pem") + row.flag + " -cert leaf2.pem -no_nonce -reqout theirs.der"));
        Ref<IOcspOCSPRequest> theirs;
        ASSERT_EQ(VeskCreateOcspRequest(theirs.put()), 0u);
        ASSERT_EQ(theirs->decode(buf(file("theirs.der"))), 0u) << VeskGetErrorDesc();
        auto entries = requests_of(theirs.get());
        ASSERT_EQ(entries.size(), 1u);
        const CertIdParts t = cert_id(entries[0].get());

        Ref<IOcspOCSPRequest> ours;
        ASSERT_EQ(VeskCreateOcspRequest(ours.put()), 0u);
        Ref<IOcspRequest> one;
        ASSERT_EQ(ours->add_request(one.put()), 0u);
        ASSERT_EQ(one->set_cert_id_issuer(hash_named(row.hash).get(), leaf(2), ca()), 0u) << VeskGetErrorDesc();
        const CertIdParts o = cert_id(one.get());
        EXPECT_EQ(bytes(o.alg), bytes(t.alg));
        EXPECT_EQ(bytes(o.name_hash), bytes(t.name_hash));
        EXPECT_EQ(bytes(o.key_hash), bytes(t.key_hash));
        EXPECT_EQ(bytes(o.serial), bytes(t.serial));
        // The parameters are the one part where the two sides differ, so they are checked apart
        // from the rest. Serial 1002 is hexadecimal, hence the two octets 10 02 expected below.
        EXPECT_EQ(bytes(t.params), (Bytes{0x05, 0x00})); // openssl writes NULL
        EXPECT_TRUE(o.params.empty());                     // the plug-in none
        EXPECT_EQ(bytes(t.serial), (Bytes{0x10, 0x02}));
    }
}

TEST_F(OcspRequestTest, OpenSslPrintsOurRequest) {
    auto req = request_for_leaves();
    // Writes the default version out explicitly, so openssl also has to accept a request that
    // carries it.
    ASSERT_EQ(req->set_version(0), 0u);
    write("ours.der", buf(encoded(req.get())));
    std::string out;
    ASSERT_TRUE(openssl("ocsp -reqin ours.der -req_text -noverify", &out));
    EXPECT_TRUE(contains(out, "Hash Algorithm: sha1")) << out;
    for (const char* serial : {"Serial Number: 1001", "Serial Number: 1002", "Serial Number: 1003"})
        EXPECT_TRUE(contains(out, serial)) << out;
    EXPECT_FALSE(contains(out, "Signature Algorithm")) << out;
}

// Return code 1 means that an optional field is absent, which is no error. For the version the
// default 0 is still stored, so the variable starts at 7 to show that it was written.
TEST_F(OcspRequestTest, EdgeCasesOfTheRequestMessage) {
    Ref<IOcspOCSPRequest> req;
    ASSERT_EQ(VeskCreateOcspRequest(req.put()), 0u);
    // Only an empty request list.
    EXPECT_EQ(encoded(req.get()), (Bytes{0x30, 0x04, 0x30, 0x02, 0x30, 0x00}));
    std::uint32_t version = 7;
    EXPECT_EQ(req->get_version(&version), 1u);
    EXPECT_EQ(version, 0u);
    ASSERT_EQ(req->set_version(1), 0u);
    // The second call reports success, yet the 1 from the first call stays, as the read below
    // expects.
    ASSERT_EQ(req->set_version(0), 0u);
    ASSERT_EQ(req->get_version(&version), 0u);
    EXPECT_EQ(version, 1u);
    int is_signed = 7;
    ASSERT_EQ(req->is_signed(&is_signed), 0u);
    EXPECT_EQ(is_signed, 0);
    Ref<ICertExtensionList> none;
    // With 0 as the last argument the list is only looked up. The tests that add a nonce pass 1,
    // which makes an empty list when there is none.
    EXPECT_EQ(req->get_request_extensions(none.put(), 0), 1u);
    EXPECT_EQ(req->reserved_op3(), E_NOT_SUPPORTED);
    void* other = nullptr;
    // The request converts to IOcspPDU in C++, as encoded() needs, but asking for that interface
    // by its identifier is refused.
    EXPECT_EQ(req->query_interface(IOcspPDU::iid, &other), 100u);

    Ref<IOcspRequest> a, b, got;
    ASSERT_EQ(req->add_request(a.put()), 0u);
    ASSERT_EQ(req->add_request(b.put()), 0u);
    // A null iterator starts the walk, and each call moves it on by one entry in the order of
    // adding. At the end the method returns kIteratorEnd and sets the iterator back to null, so
    // one more call would start again.
    IBase* it = nullptr;
    ASSERT_EQ(req->list_requests(&it, got.put()), 0u);
    EXPECT_EQ(got.get(), a.get());
    ASSERT_EQ(req->list_requests(&it, got.put()), 0u);
    EXPECT_EQ(got.get(), b.get());
    EXPECT_EQ(req->list_requests(&it, got.put()), kIteratorEnd);
    EXPECT_EQ(it, nullptr);

    // A CertID that was never set: no encoding, nothing to read.
    Buffer out;
    EXPECT_EQ(req->encode(out), kAsn1ErrMissing);
    CertIdParts p;
    EXPECT_EQ(a->get_cert_id(p.alg, p.params, p.name_hash, p.key_hash, p.serial), E_DATA_ERROR);
}

TEST_F(OcspRequestTest, RequestorNameAndExtensionsRoundTrip) {
    auto req = request_for_leaves();
    CertGeneralName name;
    // Choice 6 of an X.509 GeneralName is a uniform resource identifier, which is why the value is
    // plain text.
    name.type = 6;
    ASSERT_EQ(sComCreateAny(name.value.put()), 0u);
    ASSERT_EQ(name.value->set_type(kAnyText), 0u);
    ASSERT_EQ(name.value->write_string("http://127.0.0.1/requestor"), 0u);
    ASSERT_EQ(req->set_requestor_name(name), 0u) << VeskGetErrorDesc();
    Ref<ICertExtensionList> list;
    ASSERT_EQ(req->get_request_extensions(list.put(), 1), 0u);
    IBase* it = nullptr;
    Ref<ICertExtension> nonce;
    ASSERT_EQ(list->add_extension(&it, buf(oid_bytes(oidOcspExtNonce)), 0, nonce.put()), 0u) << VeskGetErrorDesc();
    // The value is the DER of an OCTET STRING: tag 04, length 02, then AB CD. The text form read
    // back at the end shows just the two content octets.
    ASSERT_EQ(nonce->set_der(buf({0x04, 0x02, 0xAB, 0xCD})), 0u) << VeskGetErrorDesc();
    const Bytes der = encoded(req.get());

    Ref<IOcspOCSPRequest> back;
    ASSERT_EQ(VeskCreateOcspRequest(back.put()), 0u);
    ASSERT_EQ(back->decode(buf(der)), 0u) << VeskGetErrorDesc();
    // Encoding the decoded copy again must give identical bytes, which covers the fields that are
    // not read back one by one below.
    EXPECT_EQ(encoded(back.get()), der);
    CertGeneralName got;
    ASSERT_EQ(back->get_requestor_name(&got), 0u);
    EXPECT_EQ(got.type, 6u);
    EXPECT_TRUE(got == name);
    Ref<ICertExtensionList> back_list;
    ASSERT_EQ(back->get_request_extensions(back_list.put(), 0), 0u);
    Ref<ICertExtension> back_nonce;
    ASSERT_EQ(back_list->find_extension(buf(oid_bytes(oidOcspExtNonce)), back_nonce.put()), 0u);
    LibString text;
    ASSERT_EQ(back_nonce->to_string(text.put()), 0u);
    EXPECT_STREQ(text.get(), "ocsp-nonce ABCD");
    ASSERT_EQ(requests_of(back.get()).size(), 3u);
}

// The text form drops the OCTET STRING header for the two-octet nonce, but prints 04 01 AB whole
// although it is well formed too. A value that is no OCTET STRING, 0A 1B, is printed as it stands.
// In each case get_der() returns exactly what set_der() was given.
TEST_F(OcspRequestTest, NonceValuesAsTheirEdgeCasesSay) {
    struct Row {
        Bytes value;
        const char* text;
        Bytes encodes_to;
    } rows[] = {
        {{0x04, 0x02, 0xAB, 0xCD}, "ocsp-nonce ABCD", {0x04, 0x02, 0xAB, 0xCD}},
        {{0x04, 0x01, 0xAB}, "ocsp-nonce 0401AB", {0x04, 0x01, 0xAB}},
        {{0x0A, 0x1B}, "ocsp-nonce 0A1B", {0x0A, 0x1B}},
    };
    Ref<ICertExtensionList> list;
    Ref<IOcspOCSPRequest> req;
    ASSERT_EQ(VeskCreateOcspRequest(req.put()), 0u);
    ASSERT_EQ(req->get_request_extensions(list.put(), 1), 0u);
    IBase* it = nullptr;
    Ref<ICertExtension> nonce;
    ASSERT_EQ(list->add_extension(&it, buf(oid_bytes(oidOcspExtNonce)), 0, nonce.put()), 0u);
    LibString name;
    ASSERT_EQ(nonce->get_name(name.put()), 0u);
    EXPECT_STREQ(name.get(), "id-pkix-ocsp-nonce");
    // The same extension object serves each row, so every set_der() must fully replace the value
    // before it.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        ASSERT_EQ(nonce->set_der(buf(row.value)), 0u) << VeskGetErrorDesc();
        LibString text;
        ASSERT_EQ(nonce->to_string(text.put()), 0u);
        EXPECT_STREQ(text.get(), row.text);
        Buffer der;
        ASSERT_EQ(nonce->get_der(der), 0u);
        EXPECT_EQ(bytes(der), row.encodes_to);
    }
    // A plain buffer always makes it wrapped.
    Ref<ISComAny> plain;
    ASSERT_EQ(sComCreateAny(plain.put()), 0u);
    ASSERT_EQ(plain->set_type(kAnyBytes), 0u);
    // The length goes into the value ahead of the bytes themselves, the order in which set_value()
    // expects to read them.
    ASSERT_EQ(plain->write_u32(2), 0u);
    ASSERT_EQ(plain->write_bytes("\x0A\x1B", 2), 0u);
    ASSERT_EQ(nonce->set_value(plain.get()), 0u) << VeskGetErrorDesc();
    Buffer der;
    ASSERT_EQ(nonce->get_der(der), 0u);
    // The same 0A 1B that set_der() kept bare is wrapped here as 04 02 0A 1B, since set_value()
    // takes the nonce itself and not its encoding.
    EXPECT_EQ(bytes(der), (Bytes{0x04, 0x02, 0x0A, 0x1B}));
    EXPECT_EQ(nonce->from_string("0A1B"), E_NOT_SUPPORTED);
}

// Accepted are a plain length (03 before three octets), an indefinite length closed by 00 00, a
// long form that is not minimal (81 03) and a tag number spread over further octets (1F 81 01,
// then length 01 and AA). Refused are empty or cut headers, a length one above or one below the
// octets that follow, and an indefinite length without its closing zeros.
TEST(OcspDerHeader, StripsOnlyAnElementWhoseLengthAgrees) {
    struct Row {
        Bytes in;
        std::uint32_t rc;
        Bytes out;
    } rows[] = {
        {{0x30, 0x03, 0x02, 0x01, 0x05}, 0, {0x02, 0x01, 0x05}},
        {{0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00}, 0, {0x02, 0x01, 0x05}},
        {{0x30, 0x81, 0x03, 0x02, 0x01, 0x05}, 0, {0x02, 0x01, 0x05}},
        {{0x1F, 0x81, 0x01, 0x01, 0xAA}, 0, {0xAA}},
        {{0x30}, E_DATA_ERROR, {}},
        {{}, E_DATA_ERROR, {}},
        {{0x30, 0x04, 0x02, 0x01, 0x05}, E_DATA_ERROR, {}},
        {{0x30, 0x02, 0x02, 0x01, 0x05}, E_DATA_ERROR, {}},
        {{0x30, 0x80, 0x02, 0x01, 0x05}, E_DATA_ERROR, {}},
        {{0x30, 0x82, 0x00}, E_DATA_ERROR, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.in));
        Buffer out;
        EXPECT_EQ(strip_der_header(buf(row.in), out), row.rc);
        // The output is compared on success alone; after a refusal the test makes no demand on it
        // and looks at the error text.
        if (row.rc == 0) EXPECT_EQ(bytes(out), row.out);
        else EXPECT_NE(std::string(VeskGetErrorDesc()).find("invalid length"), std::string::npos);
    }
}

TEST_F(OcspRequestTest, FailedDecodeLeavesTheRequestAsItWas) {
    auto req = request_for_leaves();
    const Bytes before = encoded(req.get());
    Bytes broken = before;
    // With three octets gone the outer length promises more than there is, so decoding must fail.
    // The request has to keep its three entries, which means decode() may take over new contents
    // only once the whole input has been read.
    broken.resize(broken.size() - 3);
    EXPECT_NE(req->decode(buf(broken)), 0u);
    EXPECT_EQ(encoded(req.get()), before);
    EXPECT_EQ(requests_of(req.get()).size(), 3u);
}

// --- single responses ---------------------------------------------------------

class OcspSingleTest : public OcspPkiTest {
protected:
    // Makes an entry inside a new basic response. The two fixture fields hold its parents, so a
    // test can encode basic_ after changing the entry; a second call replaces both.
    Ref<IOcspSingleResponse> fresh_single() {
        EXPECT_EQ(VeskCreateOcspResponse(response_.put()), 0u);
        EXPECT_EQ(response_->create_response(buf(oid_bytes(oidPkixOcspBasic)), basic_.put()), 0u);
        Ref<IOcspSingleResponse> s;
        EXPECT_EQ(basic_->add_single_response(s.put()), 0u);
        return s;
    }
    Ref<IOcspOCSPResponse> response_;
    Ref<IOcspBasicOCSPResponse> basic_;
};

// The issuer form takes the key hash from the CA's key, the own-key form from the certificate
// itself, and the matching methods come in the same two forms. Each row needs a second certificate
// that must not match.
TEST_F(OcspSingleTest, MatchesTheRequestAndCertificateItWasMadeFor) {
    // The own-key form hashes the contents of the key's DER: an RSA key.
    struct Row {
        const char* hash;
        bool rfc_form;
        ICertCertificate* cert;
        ICertCertificate* other;
    } rows[] = {{"sha1", true, leaf(1), leaf(2)},
                {"sha256", true, leaf(1), leaf(2)},
                {"sha1", false, delegate(), plain_signer()}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.hash) + (row.rfc_form ? " issuer key" : " own key"));
        auto hash = hash_named(row.hash);
        Ref<IOcspOCSPRequest> req;
        ASSERT_EQ(VeskCreateOcspRequest(req.put()), 0u);
        Ref<IOcspRequest> entry;
        ASSERT_EQ(req->add_request(entry.put()), 0u);
        ASSERT_EQ(row.rfc_form ? entry->set_cert_id_issuer(hash.get(), row.cert, ca())
                               : entry->set_cert_id(hash.get(), row.cert),
                  0u)
            << VeskGetErrorDesc();
        CertIdParts p = cert_id(entry.get());
        auto single = fresh_single();
        // The entry's CertID is copied part by part, so the match below compares values that went
        // through both classes.
        ASSERT_EQ(single->set_cert_id(p.alg, p.params, p.name_hash, p.key_hash, p.serial), 0u);
        EXPECT_EQ(single->match_request(entry.get()), 0u);
        auto match = [&](IAlgHash* h, ICertCertificate* c) {
            return row.rfc_form ? single->match_certificate_issuer(h, c, ca()) : single->match_certificate(h, c);
        };
        EXPECT_EQ(match(hash.get(), row.cert), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(match(hash.get(), row.other), E_DATA_ERROR);
        EXPECT_NE(std::string(VeskGetErrorDesc()).find("missmatched ocsp response"), std::string::npos);
        // Picks the digest the row does not use. The certificate is the right one, so the refusal
        // comes from the digest alone.
        auto other = hash_named(std::string(row.hash) == "sha1" ? "sha256" : "sha1");
        EXPECT_EQ(match(other.get(), row.cert), E_DATA_ERROR);
        // One octet of the serial changed: neither check matches.
        p.serial.data[p.serial.size - 1] ^= 1;
        // Just the response gets the changed serial; the request entry keeps its own, so comparing
        // the two must now fail.
        ASSERT_EQ(single->set_cert_id(p.alg, p.params, p.name_hash, p.key_hash, p.serial), 0u);
        EXPECT_EQ(single->match_request(entry.get()), E_DATA_ERROR);
        EXPECT_EQ(match(hash.get(), row.cert), E_DATA_ERROR);
    }
}

TEST_F(OcspSingleTest, StatusTimesAndTheirAbsence) {
    auto single = fresh_single();
    int status = 9, reason = 9;
    TTime t{};
    // Nothing set: nothing to read, nothing to encode.
    EXPECT_EQ(single->get_this_update(&t), E_DATA_ERROR);
    EXPECT_EQ(single->get_cert_status(&status, &t, &reason), E_DATA_ERROR);
    // The next update is optional, so its absence is code 1, whereas a missing this-update or
    // status is E_DATA_ERROR because the message cannot do without them.
    EXPECT_EQ(single->get_next_update(&t), 1u);
    Buffer out;
    EXPECT_EQ(basic_->encode(out), kAsn1ErrMissing);

    ASSERT_EQ(single->set_cert_status(2, kRevokedAt, kKeyCompromise), 0u);
    ASSERT_EQ(single->get_cert_status(&status, &t, &reason), 0u);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(reason, kKeyCompromise);
    EXPECT_EQ(VeskCompareTime(t, kRevokedAt), 0);
    // A status of 4 is accepted without an error, but the entry still reads as 2 afterwards.
    ASSERT_EQ(single->set_cert_status(4, kRevokedAt, 0), 0u);
    ASSERT_EQ(single->get_cert_status(&status, &t, &reason), 0u);
    EXPECT_EQ(status, 2);
    ASSERT_EQ(single->set_cert_status(1, kRevokedAt, 0), 0u);
    // Seeded again so that the check below can show that a status of 1 leaves the caller's reason
    // untouched.
    reason = 9;
    ASSERT_EQ(single->get_cert_status(&status, &t, &reason), 0u);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(reason, 9);
    // The 250 milliseconds do not survive: the time read back compares equal to the one without
    // them.
    TTime with_ms = kRevokedAt;
    with_ms.millisec = 250;
    ASSERT_EQ(single->set_next_update(with_ms), 0u);
    ASSERT_EQ(single->get_next_update(&t), 0u);
    EXPECT_EQ(VeskCompareTime(t, kRevokedAt), 0);
}

// --- responses ------------------------------------------------------------------

class OcspResponseTest : public OcspPkiTest {
protected:
    // Hands back the object after a failed decode too, so a caller that expects an error can still
    // look at it.
    Ref<IOcspOCSPResponse> decoded(const Bytes& der, std::uint32_t expect = 0) {
        Ref<IOcspOCSPResponse> r;
        EXPECT_EQ(VeskCreateOcspResponse(r.put()), 0u);
        EXPECT_EQ(r->decode(buf(der)), expect) << VeskGetErrorDesc();
        return r;
    }
    // openssl's answer from the index file to our request for the leaves.
    Bytes openssl_answer(const std::string& signer, const std::string& extra = "") {
        // The request is written first because the openssl command reads it from the directory and
        // leaves its answer there as resp.der. The file is overwritten by each call.
        write("req.der", buf(encoded(request_for_leaves().get())));
        // The extra text is joined directly to the last argument, so it must begin with a space,
        // as in " -resp_key_id".
        EXPECT_TRUE(openssl("ocsp -index index.txt -CA ca.pem -rsigner " + signer + ".pem -rkey " + signer +
                            ".key -reqin req.der -respout resp.der -ndays 1" + extra));
        return file("resp.der");
    }
    // The caller passes in the outer response and keeps it, since the basic response is filled in
    // through one object and the finished message is encoded through the other.
    Ref<IOcspBasicOCSPResponse> built_basic(Ref<IOcspOCSPResponse>& response) {
        Ref<IOcspBasicOCSPResponse> basic;
        EXPECT_EQ(VeskCreateOcspResponse(response.put()), 0u);
        EXPECT_EQ(response->set_status(0), 0u);
        EXPECT_EQ(response->create_response(buf(oid_bytes(oidPkixOcspBasic)), basic.put()), 0u);
        return basic;
    }
    // Hand-made DER: a good SingleResponse for leaf1, a ResponseData by the
    // CA's name around single responses (and extensions), a
    // BasicOCSPResponse with a sha256WithRSAEncryption signature, and the
    // successful OCSPResponse around it.
    Bytes single_der() {
        auto req = request_for_leaves();
        // The first entry of the request is the one for leaf1, and its CertID is reused so that
        // the hand-made response speaks of a real certificate.
        const CertIdParts id = cert_id(requests_of(req.get())[0].get());
        auto der_of = [](std::uint8_t tag, const Buffer& b) { return der(tag, bytes(b)); };
        const Bytes cert_id_der = der(
            0x30, cat(cat(cat(der(0x30, cat(der(0x06, bytes(id.alg)), {0x05, 0x00})), der_of(0x04, id.name_hash)),
                          der_of(0x04, id.key_hash)),
                      der_of(0x02, id.serial)));
        // 80 00 is the status good, an empty element with context tag 0. The time after it is the
        // this-update; the optional next update is left out.
        return der(0x30, cat(cat(cert_id_der, {0x80, 0x00}), generalized_time()));
    }
    static Bytes generalized_time() {
        // A fixed time in the fifteen-character form that ends in Z, so the hand-made DER does not
        // change from run to run.
        return der(0x18, Bytes{'2', '0', '2', '5', '0', '1', '0', '2', '0', '3', '0', '4', '0', '5', 'Z'});
    }
    Bytes response_data(const Bytes& responses, const Bytes& extensions) {
        Ref<ICertName> subject;
        EXPECT_EQ(ca()->get_subject(subject.put()), 0u);
        Buffer name;
        EXPECT_EQ(subject->encode(name), 0u);
        // Tag A1 marks a responder given by name. The version is omitted, as its default allows,
        // and an empty extensions argument leaves that field out altogether.
        return der(0x30, cat(cat(cat(der(0xA1, bytes(name)), generalized_time()), responses), extensions));
    }
    static Bytes basic_response(const Bytes& tbs, const Bytes& signature, const Bytes& certs = {}) {
        // The 00 in front of the signature is the count of unused bits that a BIT STRING starts
        // with. The certificates must arrive with their A0 tag already on, or empty to leave the
        // field out.
        return der(0x30, cat(cat(cat(tbs, der(0x30, cat(der(0x06, oid_bytes(oidSha256Rsa)), {0x05, 0x00}))),
                                 der(0x03, cat({0x00}, signature))),
                             certs));
    }
    static Bytes outer(const Bytes& basic) {
        // 0A 01 00 is the status successful. The basic response is carried as the contents of an
        // OCTET STRING next to its type identifier, so damage inside it leaves the outer message
        // well formed.
        return der(0x30, cat({0x0A, 0x01, 0x00},
                             der(0xA0, der(0x30, cat(der(0x06, oid_bytes(oidPkixOcspBasic)), der(0x04, basic))))));
    }
    Ref<IAlgPublicKey> key_of(ICertCertificate* c) {
        Ref<IAlgPublicKey> k;
        EXPECT_EQ(c->get_public_key(k.put()), 0u) << VeskGetErrorDesc();
        return k;
    }
};

TEST_F(OcspResponseTest, EdgeCasesOfTheOuterMessage) {
    Ref<IOcspOCSPResponse> r;
    ASSERT_EQ(VeskCreateOcspResponse(r.put()), 0u);
    int status = 5;
    ASSERT_EQ(r->get_status(&status), 0u);
    // A new response has no status, which reads as -1 with a success code, while encoding it fails
    // because the field is mandatory.
    EXPECT_EQ(status, -1);
    Buffer out;
    EXPECT_EQ(r->encode(out), kAsn1ErrMissing);
    ASSERT_EQ(r->set_status(3), 0u);
    // Setting -1 succeeds but does not clear the field; the 3 set before is still encoded as 0A 01
    // 03.
    ASSERT_EQ(r->set_status(-1), 0u);
    const Bytes der = encoded(r.get());
    EXPECT_EQ(der, (Bytes{0x30, 0x03, 0x0A, 0x01, 0x03}));
    auto back = decoded(der);
    ASSERT_EQ(back->get_status(&status), 0u);
    EXPECT_EQ(status, 3);
    Buffer type;
    Ref<IOcspPDU> pdu;
    EXPECT_EQ(back->get_response(type, pdu.put()), 1u);
    Ref<IOcspBasicOCSPResponse> basic;
    EXPECT_EQ(r->create_response(buf({0x2B, 0x06, 0x01}), basic.put()), E_NOT_SUPPORTED);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find("response type"), std::string::npos);
    // Releasing response bytes that were never there is no error. Neither this call nor the
    // refused creation above may change the encoding.
    EXPECT_EQ(r->release_response_bytes(), 0u);
    EXPECT_EQ(encoded(r.get()), der);
}

TEST_F(OcspResponseTest, ResponderIdentifiersByNameAndByKey) {
    Ref<IOcspOCSPResponse> response;
    auto basic = built_basic(response);
    Buffer value;
    int kind = 0, matches = 9;
    EXPECT_EQ(basic->get_responder_id(value, &kind), E_DATA_ERROR);
    EXPECT_EQ(basic->responder_matches(ca(), &matches), E_DATA_ERROR);
    // Kinds 1 (by name) and 2 (by key hash) are used below; 3 is refused before the certificate
    // plays a part.
    EXPECT_EQ(basic->set_responder_id(ca(), 3), E_INVALID_PARAMETER);

    ASSERT_EQ(basic->set_responder_id(delegate(), 2), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(basic->get_responder_id(value, &kind), 0u);
    EXPECT_EQ(kind, 2);
    Buffer key_sha1;
    ASSERT_EQ(delegate()->get_info("keySHA1Hash", key_sha1), 0u);
    // In the key form the identifier is the SHA-1 of the responder's public key, which the
    // certificate offers under keySHA1Hash.
    EXPECT_EQ(bytes(value), bytes(key_sha1));
    ASSERT_EQ(basic->responder_matches(delegate(), &matches), 0u);
    EXPECT_EQ(matches, 1);
    ASSERT_EQ(basic->responder_matches(ca(), &matches), 0u);
    EXPECT_EQ(matches, 0);
    // [2] EXPLICIT around a 20-octet OCTET STRING.
    ASSERT_EQ(basic->set_produced_at(kRevokedAt), 0u);
    ASSERT_EQ(basic->set_signature_algorithm(buf(oid_bytes(oidSha256Rsa)), buf({0x05, 0x00})), 0u);
    auto key = rsa_private("ca.key");
    ASSERT_TRUE(key);
    // The signature is needed here to complete the message, because encode() fails while a
    // mandatory field is missing.
    ASSERT_EQ(basic->sign(key.get()), 0u) << VeskGetErrorDesc();
    const Bytes der = encoded(basic.get());
    // 16 is 22 in decimal, the 20 hash octets plus the two-octet header 04 14 in front of them.
    const Bytes marker = cat({0xA2, 0x16, 0x04, 0x14}, bytes(key_sha1));
    EXPECT_NE(std::search(der.begin(), der.end(), marker.begin(), marker.end()), der.end());
    // Once set, even the default version is written out, as A0 03 02 01 00. The signature no
    // longer covers these bytes, which does not matter as just the encoding is searched.
    ASSERT_EQ(basic->set_version(0), 0u);
    const Bytes v0 = encoded(basic.get());
    const Bytes version = {0xA0, 0x03, 0x02, 0x01, 0x00};
    EXPECT_NE(std::search(v0.begin(), v0.end(), version.begin(), version.end()), v0.end());

    // Switches the same response from the key form to the name form; the new identifier must
    // replace the old one entirely.
    ASSERT_EQ(basic->set_responder_id(ca(), 1), 0u);
    ASSERT_EQ(basic->get_responder_id(value, &kind), 0u);
    EXPECT_EQ(kind, 1);
    Ref<ICertName> subject;
    ASSERT_EQ(ca()->get_subject(subject.put()), 0u);
    Buffer name;
    ASSERT_EQ(subject->encode(name), 0u);
    EXPECT_EQ(bytes(value), bytes(name));
    ASSERT_EQ(basic->responder_matches(ca(), &matches), 0u);
    EXPECT_EQ(matches, 1);
}

TEST_F(OcspResponseTest, SignedHereVerifiesUntilChanged) {
    Ref<IOcspOCSPResponse> response;
    auto basic = built_basic(response);
    auto key = rsa_private("ca.key");
    ASSERT_TRUE(key);
    ASSERT_EQ(basic->set_responder_id(ca(), 1), 0u);
    ASSERT_EQ(basic->set_produced_at(kRevokedAt), 0u);
    EXPECT_EQ(basic->sign(key.get()), E_DATA_ERROR); // no algorithm yet
    ASSERT_EQ(basic->set_signature_algorithm(buf(oid_bytes(oidSha256Rsa)), buf({0x05, 0x00})), 0u);
    ASSERT_EQ(basic->sign(key.get()), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(basic->verify(key_of(ca()).get()), 0u) << VeskGetErrorDesc();
    EXPECT_NE(basic->verify(key_of(delegate()).get()), 0u);
    TTime later = kRevokedAt;
    // The production time is part of the signed data, so moving it by a year must make the earlier
    // signature fail.
    later.year += 1;
    ASSERT_EQ(basic->set_produced_at(later), 0u);
    EXPECT_NE(basic->verify(key_of(ca()).get()), 0u);
}

// One leaf with the status number given to set_cert_status() and the line that openssl prints for
// it: 1 is good, 2 revoked, 3 unknown.
struct BuiltStatus {
    const char* leaf;
    int status;
    const char* openssl_says;
};

TEST_F(OcspResponseTest, OpenSslAcceptsAResponseBuiltAndSignedHere) {
    const BuiltStatus rows[] = {
        {"leaf1", 1, "leaf1.pem: good"},
        {"leaf2", 2, "leaf2.pem: revoked"},
        {"leaf3", 3, "leaf3.pem: unknown"},
    };
    auto key = rsa_private("ca.key");
    ASSERT_TRUE(key);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.leaf);
        Ref<IOcspOCSPResponse> response;
        auto basic = built_basic(response);
        ASSERT_EQ(basic->set_responder_id(ca(), 1), 0u);
        TTime now{};
        // The current time is used because openssl compares the this-update with the clock and
        // complains when it lies in the future.
        ASSERT_EQ(VeskGetCurrentTime(now), 0u);
        ASSERT_EQ(basic->set_produced_at(now), 0u);
        Ref<IOcspOCSPRequest> req;
        ASSERT_EQ(VeskCreateOcspRequest(req.put()), 0u);
        Ref<IOcspRequest> entry;
        ASSERT_EQ(req->add_request(entry.put()), 0u);
        auto cert = load(file(std::string(row.leaf) + ".der"));
        // SHA-1 is the digest openssl uses for the CertID of -cert unless told otherwise, so its
        // lookup finds this entry.
        ASSERT_EQ(entry->set_cert_id_issuer(hash_named("sha1").get(), cert.get(), ca()), 0u);
        CertIdParts p = cert_id(entry.get());
        Ref<IOcspSingleResponse> single;
        ASSERT_EQ(basic->add_single_response(single.put()), 0u);
        // The parameters are given as an explicit NULL, the form openssl writes, instead of
        // p.params, which our request leaves empty.
        ASSERT_EQ(single->set_cert_id(p.alg, buf({0x05, 0x00}), p.name_hash, p.key_hash, p.serial), 0u);
        ASSERT_EQ(single->set_cert_status(row.status, kRevokedAt, kKeyCompromise), 0u);
        ASSERT_EQ(single->set_this_update(now), 0u);
        ASSERT_EQ(basic->set_signature_algorithm(buf(oid_bytes(oidSha256Rsa)), buf({0x05, 0x00})), 0u);
        // Signing comes after the entry is complete, since the entry is part of the signed data.
        // The outer response is encoded after that.
        ASSERT_EQ(basic->sign(key.get()), 0u) << VeskGetErrorDesc();
        write("built.der", buf(encoded(response.get())));
        std::string out;
        // No certificate is put into this response, so openssl has to take the signer from
        // -VAfile, which also makes it trusted for this answer.
        ASSERT_TRUE(openssl(std::string("ocsp -respin built.der -VAfile ca.pem -issuer ca.pem -cert ") + row.leaf +
                                ".pem -no_nonce",
                            &out));
        EXPECT_TRUE(contains(out, "Response verify OK")) << out;
        EXPECT_TRUE(contains(out, row.openssl_says)) << out;
        if (row.status == 2) { EXPECT_TRUE(contains(out, "Reason: keyCompromise")) << out; }
    }
}

TEST_F(OcspResponseTest, ReadsOpenSslsAnswerFromItsIndex) {
    const Bytes der = openssl_answer("ca");
    auto response = decoded(der);
    int status = -1;
    ASSERT_EQ(response->get_status(&status), 0u);
    EXPECT_EQ(status, 0);
    auto basic = basic_of(response.get());
    ASSERT_TRUE(basic);
    EXPECT_EQ(basic->verify(key_of(ca()).get()), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(ocsp_check_responder(basic.get(), ca()), 0u) << VeskGetErrorDesc();
    auto singles = singles_of(basic.get());
    expect_index_statuses(singles);
    ASSERT_EQ(singles.size(), 3u);
    // The answer keeps the order of the request, so entry i belongs to leaf i + 1. Each has a next
    // update because openssl_answer() passes -ndays 1.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto& single = singles[static_cast<std::size_t>(i)];
        EXPECT_EQ(single->match_certificate_issuer(hash_named("sha1").get(), leaf(i + 1), ca()), 0u)
            << VeskGetErrorDesc();
        TTime next{};
        EXPECT_EQ(single->get_next_update(&next), 0u);
    }
    // Re-encoded unchanged it is openssl's answer byte for byte.
    EXPECT_EQ(encoded(response.get()), der);
    // A changed single response is signed bytes no more.
    TTime t{};
    // The old time is read first and moved by a year, so the new value is sure to differ from the
    // one openssl signed.
    ASSERT_EQ(singles[0]->get_this_update(&t), 0u);
    t.year += 1;
    ASSERT_EQ(singles[0]->set_this_update(t), 0u);
    EXPECT_NE(basic->verify(key_of(ca()).get()), 0u);
}

// A responder that writes a DEFAULT value out (critical FALSE in an
// extension) signs bytes that our encoder would write otherwise: the
// signature holds over the bytes as they came.
TEST_F(OcspResponseTest, VerifiesTheSignedBytesAsReceived) {
    // 01 01 00 is the critical flag written out as FALSE. DER leaves a default value out, so an
    // encoder that follows it drops these three octets and the bytes change.
    const Bytes nonce = der(0x30, cat(cat(der(0x06, oid_bytes(oidOcspExtNonce)), {0x01, 0x01, 0x00}),
                                      der(0x04, {0x04, 0x02, 0xAB, 0xCD})));
    const Bytes tbs = response_data(der(0x30, single_der()), der(0xA1, der(0x30, nonce)));
    // Signed by libcrypto with the CA's key.
    auto key = openssl_key("ca.key");
    ASSERT_TRUE(key);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t n = 0;
    ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()), 1);
    // The first call, without an output buffer, yields the largest size the signature can have.
    // The second signs and sets n to the size actually used, to which the buffer is cut
    // afterwards.
    ASSERT_EQ(EVP_DigestSign(ctx, nullptr, &n, tbs.data(), tbs.size()), 1);
    Bytes sig(n);
    ASSERT_EQ(EVP_DigestSign(ctx, sig.data(), &n, tbs.data(), tbs.size()), 1);
    EVP_MD_CTX_free(ctx);
    sig.resize(n);
    const Bytes basic_der = basic_response(tbs, sig);
    auto response = decoded(outer(basic_der));
    auto basic = basic_of(response.get());
    ASSERT_TRUE(basic);
    EXPECT_NE(encoded(basic.get()), basic_der); // written anew it differs
    // Succeeds only if verify() works on the received octets of the signed part; a digest over a
    // new encoding would lack the critical flag and not match.
    EXPECT_EQ(basic->verify(key_of(ca()).get()), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(ocsp_check_responder(basic.get(), ca()), 0u) << VeskGetErrorDesc();
}

TEST_F(OcspResponseTest, RefusesABrokenOrOversizedBasicResponseAndKeepsTheOldOne) {
    const Bytes answer = openssl_answer("ca");
    auto response = decoded(answer);
    const Bytes one = single_der();
    Bytes many_singles, many_certs;
    // The loops run up to and including their bounds, giving 1025 single responses, one more than
    // the 1024 decoded at the end of this test, and 65 certificates.
    for (int i = 0; i <= 1024; ++i) many_singles = cat(many_singles, one);
    for (int i = 0; i <= 64; ++i) many_certs = cat(many_certs, file("leaf1.der"));
    // Filler in place of a signature. Decoding does not check it, as the last step shows by
    // accepting the same filler.
    const Bytes no_sig(64, 0x5A);
    struct Row {
        const char* what;
        Bytes basic;
        std::uint32_t rc;
        const char* text;
    } rows[] = {
        {"basic response cut short", {0x30, 0x03, 0x02, 0x01}, kAsn1ErrMalformed, ""},
        {"more single responses than allowed",
         basic_response(response_data(der(0x30, many_singles), {}), no_sig), E_DATA_ERROR, "Too many single responses"},
        {"more certificates than allowed",
         basic_response(response_data(der(0x30, one), {}), no_sig, der(0xA0, der(0x30, many_certs))),
         E_DATA_ERROR, "Too many certificates"},
    };
    // One response object goes through the rows, each starting from openssl's answer. After a
    // refusal it must still encode to the same bytes, hold three entries and verify. The first
    // row's basic response claims three octets of contents and has two.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(response->decode(buf(outer(row.basic))), row.rc) << VeskGetErrorDesc();
        EXPECT_TRUE(contains(VeskGetErrorDesc(), row.text)) << VeskGetErrorDesc();
        EXPECT_EQ(encoded(response.get()), answer);
        auto basic = basic_of(response.get());
        ASSERT_TRUE(basic);
        EXPECT_EQ(singles_of(basic.get()).size(), 3u);
        EXPECT_EQ(basic->verify(key_of(ca()).get()), 0u);
    }
    // Within the bounds the same shapes decode.
    Bytes enough;
    // Exactly 1024 entries, the largest count tried that must pass. This decode succeeds and so
    // replaces the openssl answer that the rows above left in place.
    for (int i = 0; i < 1024; ++i) enough = cat(enough, one);
    EXPECT_EQ(response->decode(buf(outer(basic_response(response_data(der(0x30, enough), {}), no_sig)))), 0u)
        << VeskGetErrorDesc();
}

TEST_F(OcspResponseTest, ResponderCheckTakesTheIssuerOrItsOcspSigningDelegate) {
    struct Row {
        const char* signer;
        const char* extra;
        std::uint32_t rc;
    } rows[] = {
        {"ca", "", 0},
        {"ca", " -resp_key_id", 0},
        {"delegate", "", 0},
        {"delegate", " -resp_key_id", 0},
        {"plainsigner", "", E_VERIFY_REVSTATUS_UNDETERMINED_FAILED_AUTH},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.signer) + row.extra);
        auto response = decoded(openssl_answer(row.signer, row.extra));
        auto basic = basic_of(response.get());
        ASSERT_TRUE(basic);
        // Both the CA itself and its delegate pass, whether named by subject or by key hash, so
        // the way of naming the responder must not change the verdict. The answer by plainsigner
        // is refused.
        EXPECT_EQ(ocsp_check_responder(basic.get(), ca()), row.rc) << VeskGetErrorDesc();
    }
    // A delegate of another issuer is no responder for this one.
    auto response = decoded(openssl_answer("delegate"));
    auto basic = basic_of(response.get());
    // The delegate's answer is unchanged and leaf1 is passed in the issuer's place. As leaf1 did
    // not issue the delegate, the result is the same code as for a signer without the role.
    EXPECT_EQ(ocsp_check_responder(basic.get(), leaf(1)), E_VERIFY_REVSTATUS_UNDETERMINED_FAILED_AUTH);
}

// The two inputs fail for different reasons. Without its last five octets the outer length no
// longer fits, which is a malformed message; with a mebibyte of zeros behind it the input is over
// the size bound whatever the length of the answer, and gives E_DATA_ERROR.
TEST_F(OcspResponseTest, FailedDecodesLeaveTheResponseAsItWasAndBoundTheSize) {
    const Bytes der = openssl_answer("ca");
    auto response = decoded(der);
    struct Row {
        const char* what;
        Bytes input;
        std::uint32_t rc;
    } rows[] = {
        {"cut short", Bytes(der.begin(), der.end() - 5), kAsn1ErrMalformed},
        {"above 1 MiB", cat(der, Bytes(1024 * 1024, 0)), E_DATA_ERROR},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(response->decode(buf(row.input)), row.rc) << VeskGetErrorDesc();
        EXPECT_EQ(encoded(response.get()), der);
        auto basic = basic_of(response.get());
        ASSERT_TRUE(basic);
        EXPECT_EQ(singles_of(basic.get()).size(), 3u);
    }
}

// The files of python3-cryptography-vectors: each decodes, or fails with the
// code the messages give.
TEST(OcspVectors, DecodeOrFailWithTheirCode) {
    const std::filesystem::path dir = "/usr/lib/python3/dist-packages/cryptography_vectors/x509/ocsp";
    // The vectors come from an installed package; without it the test fails at once and names the
    // package instead of passing with nothing read.
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir << " (python3-cryptography-vectors)";
    struct Row {
        const char* file;
        std::uint32_t rc;
        int status;      // responses: the response status read back
        int singles;     // responses: single responses, -1 without bytes
    } rows[] = {
        {"req-sha1.der", 0, 0, 1},
        {"req-multi-sha1.der", 0, 0, 2},
        {"req-ext-nonce.der", 0, 0, 1},
        {"req-ext-unknown-oid.der", 0, 0, 1},
        {"req-invalid-hash-alg.der", 0, 0, 1},
        {"req-duplicate-ext.der", E_DATA_ERROR, 0, 0},
        {"ocsp-army.valid-req.der", 0, 0, 1},
        {"ocsp-army.revoked-req.der", 0, 0, 1},
        {"ocsp-army.inapplicable-req.der", 0, 0, 1},
        {"resp-sha256.der", 0, 0, 1},
        {"resp-revoked.der", 0, 0, 1},
        {"resp-revoked-reason.der", 0, 0, 1},
        {"resp-revoked-no-next-update.der", 0, 0, 1},
        {"resp-responder-key-hash.der", 0, 0, 1},
        {"resp-delegate-unknown-cert.der", 0, 0, 1},
        {"resp-invalid-signature-oid.der", 0, 0, 1},
        {"resp-unknown-hash-alg.der", 0, 0, 1},
        {"resp-unknown-extension.der", 0, 0, 1},
        {"resp-single-extension-reason.der", 0, 0, 1},
        {"resp-sct-extension.der", 0, 0, 1},
        {"resp-unknown-response-status.der", 0, 7, -1},
        {"resp-response-type-unknown-oid.der", E_NOT_SUPPORTED, 0, 0},
        {"resp-successful-no-response-bytes.der", 0, 0, -1},
        {"resp-unauthorized.der", 0, 6, -1},
        {"ocsp-army.deps.mil-resp.der", 0, 0, 20},
    };
    std::size_t listed = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const Bytes der = testing::read_file(dir / row.file);
        ASSERT_FALSE(der.empty());
        ++listed;
        // The file name decides which class decodes it: the request files contain "req" and the
        // response files do not. For requests just the return code is compared, so the other two
        // columns have no effect there.
        if (std::string(row.file).find("req") != std::string::npos) {
            Ref<IOcspOCSPRequest> req;
            ASSERT_EQ(VeskCreateOcspRequest(req.put()), 0u);
            EXPECT_EQ(req->decode(buf(der)), row.rc) << VeskGetErrorDesc();
            continue;
        }
        Ref<IOcspOCSPResponse> r;
        ASSERT_EQ(VeskCreateOcspResponse(r.put()), 0u);
        const std::uint32_t rc = r->decode(buf(der));
        EXPECT_EQ(rc, row.rc) << VeskGetErrorDesc();
        // A refused response has nothing to read back, so its row ends with the return code.
        if (rc) continue;
        int status = -1;
        ASSERT_EQ(r->get_status(&status), 0u);
        // Marks a message without response bytes. Here the status is compared with the row, 7 for
        // the unknown status for example, and asking for the inner response must give 1, the code
        // for an absent field.
        if (row.singles == -1) {
            EXPECT_EQ(status, row.status);
            Buffer type;
            Ref<IOcspPDU> pdu;
            EXPECT_EQ(r->get_response(type, pdu.put()), 1u);
            continue;
        }
        auto basic = basic_of(r.get());
        ASSERT_TRUE(basic);
        EXPECT_EQ(singles_of(basic.get()).size(), static_cast<std::size_t>(row.singles));
    }
    // Every file of the folder has its row.
    std::size_t present = 0;
    // The comparison yields 0 or 1, so the sum is the number of .der files. A file added to the
    // folder without a row makes the counts differ and fails the test.
    for (const auto& e : std::filesystem::directory_iterator(dir)) present += e.path().extension() == ".der";
    EXPECT_EQ(present, listed);
}

} // namespace
} // namespace vesk::x509obj_test

// Certificates in memory and files: what QOAPI_WriteCertToFile writes is
// checked by openssl, reads of plain, wrapped and broken files as a table,
// the multi-file read behind the open dialog, and the print form.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "clientapi/certs/cert_files.h"
#include "clientapi/certs/qoapi_cert.h"
#include "clientapi/certs/tests/cert_maker.h"
#include "clientapi/routines/routines.h"
#include "core/cert/x509obj/crl.h"
#include "platform/ui/script/scripted_host.h"

namespace vesk::kvapi {
namespace {

using namespace vesk::ui;
using namespace vesk::ui::step;
using vesk::kvapi::testing::CertMaker;

// Gives each test the loaded algorithm plugin and a CertMaker of its own, whose folder holds the
// issued files and the ones the tests write.
class KvapiCertFiles : public vesk::testing::PluginTest {
protected:
    // The scripted hosts are locals of the test bodies and are gone by now, so the pointer to them
    // is dropped here, also after an assertion has ended a test early.
    void TearDown() override { set_current_host(nullptr); }
    static std::string text_of(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before the next call reads it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    std::streamsize(bytes.size()));
    }
    CertMaker certs_;
};

// Checks the PEM file in two ways: openssl must decode it to the issued DER, and its text must
// have the exact line layout.
TEST_F(KvapiCertFiles, PemIsOpensslsInLinesOf72AndDerIsItsDer) {
    // A long subject makes the last PEM line a short one.
    const std::string ou = "/OU=" + std::string(60, 'x');
    // A line of 72 Base64 characters holds 54 bytes, so the 240 letters in the four OU parts alone
    // fill more than four lines.
    const std::string leaf = certs_.issue("long", "5", "subjectKeyIdentifier=hash", "/CN=Long" + ou + ou + ou + ou);
    Ref<ICertCertificate> cert = certs_.load(leaf);
    ASSERT_TRUE(cert);
    // The upper-case extension also checks that ".pem" is recognised in any case.
    const std::string pem = certs_.path("out.PEM"), der = certs_.path("out.der");
    ASSERT_EQ(QOAPI_WriteCertToFile(pem.c_str(), cert.get(), 2), 0u) << VeskGetErrorDesc();
    ASSERT_EQ(QOAPI_WriteCertToFile(der.c_str(), cert.get(), 2), 0u);

    certs_.sh("openssl x509 -in out.PEM -outform DER -out from_pem.der");
    EXPECT_EQ(certs_.bytes("from_pem.der"), certs_.bytes("long.der"));
    EXPECT_EQ(certs_.bytes("out.der"), certs_.bytes("long.der"));

    std::istringstream lines(text_of(pem));
    std::vector<std::string> body;
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "-----BEGIN CERTIFICATE-----");
    while (std::getline(lines, line) && line != "-----END CERTIFICATE-----") body.push_back(line);
    EXPECT_EQ(line, "-----END CERTIFICATE-----");
    ASSERT_GE(body.size(), 2u);
    // Each line but the last must be full. Writing k + 1 on the left avoids a subtraction from an
    // unsigned size.
    for (std::size_t k = 0; k + 1 < body.size(); ++k) EXPECT_EQ(body[k].size(), 72u) << k;
    // The last line holds 1 to 72 characters; a body that fills its lines exactly must not be
    // followed by an empty one.
    EXPECT_GT(body.back().size(), 0u);
    EXPECT_LE(body.back().size(), 72u);
    EXPECT_EQ(text_of(pem).back(), '\n');
}

TEST_F(KvapiCertFiles, WriteRefusals) {
    Ref<ICertCertificate> cert = certs_.load(certs_.path("ca.der"));
    EXPECT_EQ(QOAPI_WriteCertToFile(certs_.path("x.der").c_str(), nullptr, 1), kQoapiNoCertificate);
    // The folder does not exist, so the file cannot be opened for writing.
    EXPECT_EQ(QOAPI_WriteCertToFile(certs_.path("no/such/dir.der").c_str(), cert.get(), 1), kQoapiFileWriteFailed);
    // Kind 9 is not defined, and without a path the kind is needed for the save dialog. No host is
    // set yet, so the refusal has to come without one.
    EXPECT_EQ(QOAPI_WriteCertToFile(nullptr, cert.get(), 9), kQoapiFailed);
    // An empty list of paths plays the user cancelling the dialog.
    ScriptedUiHost host({expect_file_dialog({})});
    set_current_host(&host);
    EXPECT_EQ(QOAPI_WriteCertToFile(nullptr, cert.get(), 1), kQoapiCanceled);
    EXPECT_EQ(host.verdict(), "");
    EXPECT_TRUE(host.last_file_dialog().save);
    // The title follows from the kind, here 1.
    EXPECT_EQ(host.last_file_dialog().title, "Save CA certificate");
}

TEST_F(KvapiCertFiles, SaveDialogOffersTheUsersFilterAndAddsItsExtension) {
    ASSERT_EQ(WriteFileFilterSettings(u"*.pem;*.crt", 2), 0u);
    Ref<ICertCertificate> cert = certs_.load(certs_.path("ca.der"));
    // The chosen name has no extension, so one has to come from the custom filter "*.pem;*.crt",
    // whose first pattern gives ".pem".
    ScriptedUiHost host({expect_file_dialog({certs_.path("chosen")})});
    set_current_host(&host);
    ASSERT_EQ(QOAPI_WriteCertToFile(nullptr, cert.get(), 2), 0u);
    EXPECT_EQ(host.verdict(), "");
    const FileDialogRequest& asked = host.last_file_dialog();
    EXPECT_EQ(asked.title, "Save authentication certificate");
    // The user's filter comes first, before the built-in ones, and the last filter accepts all
    // files.
    ASSERT_EQ(asked.filters.size(), 4u);
    EXPECT_EQ(asked.filters[0].name, "Custom files");
    EXPECT_EQ(asked.filters[0].patterns, "*.pem;*.crt");
    EXPECT_EQ(asked.filters[1].name, "Certificate files (*.crt,*.cer)");
    EXPECT_EQ(asked.filters[1].patterns, "*.crt;*.cer");
    EXPECT_EQ(asked.filters[3].patterns, "*.*");
    // The custom filter's extension made it a PEM file.
    certs_.sh("openssl x509 -in chosen.pem -noout");
    // Saving leaves the remembered filter and its index as they were.
    const FileFilterSettings kept = ReadFileFilterSettings();
    EXPECT_EQ(kept.filter, u"*.pem;*.crt");
    EXPECT_EQ(kept.index, 2u);
}

TEST_F(KvapiCertFiles, ReadsPlainWrappedAndRefusesBrokenFiles) {
    const std::vector<std::uint8_t> der = certs_.bytes("ca.der");
    // With a size from 256 to 65535 the DER length takes exactly two bytes, which is the form
    // wrapped() builds.
    ASSERT_GT(der.size(), 255u);
    ASSERT_LT(der.size(), 65536u);
    // Builds an OCTET STRING: tag 04, then 82 for two length bytes, high byte first, so 0x0312
    // becomes 03 12. The claimed length is separate from the content so that a case can make the
    // two disagree.
    auto wrapped = [&](std::size_t claimed, std::vector<std::uint8_t> content) {
        std::vector<std::uint8_t> out = {0x04, 0x82, std::uint8_t(claimed >> 8), std::uint8_t(claimed)};
        out.insert(out.end(), content.begin(), content.end());
        return out;
    };
    // Here the wrapper's length is right, but its content is two DER elements and not one.
    std::vector<std::uint8_t> doubled = der;
    doubled.insert(doubled.end(), der.begin(), der.end());
    // Again the wrapper can be right: the certificate inside claims ten bytes more than are there.
    std::vector<std::uint8_t> cut(der.begin(), der.end() - 10);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint32_t rc; // 0: reads the CA certificate
    };
    // In the hand-written rows, 85 announces five length bytes, and 04 05 promises five content
    // bytes of which none follow. Files below two bytes count as not opened, not as bad data.
    const std::vector<Case> cases = {
        {"plain DER", der, 0},
        {"long-form wrapper", wrapped(der.size(), der), 0},
        {"wrapper claiming more than the file", wrapped(der.size() + 100, der), E_DATA_ERROR},
        {"wrapper claiming less than the file", wrapped(der.size() - 1, der), E_DATA_ERROR},
        {"wrapper with two certificates inside", wrapped(doubled.size(), doubled), E_DATA_ERROR},
        {"wrapper with a cut certificate", wrapped(cut.size(), cut), E_DATA_ERROR},
        {"wrapper with a five-byte length", {0x04, 0x85, 0, 0, 0, 0, 1, 0x30}, E_DATA_ERROR},
        {"short wrapper header only", {0x04, 0x05}, E_DATA_ERROR},
        {"one byte", {0x30}, kQoapiFileOpenFailed},
        {"empty", {}, kQoapiFileOpenFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = certs_.path("case.bin");
        write(file, c.bytes);
        // An exact-size heap copy would show a read past the end; the file
        // itself is read no further than its size.
        ICertCertificate* cert = nullptr;
        char* name = nullptr;
        char* path = nullptr;
        // Kind 0 accepts any certificate, so only the file's form decides the result.
        const std::uint32_t rc = QOAPI_ReadCertFromFile(file.c_str(), 0, &cert, &name, &path, nullptr);
        EXPECT_EQ(rc, c.rc) << VeskGetErrorDesc();
        if (c.rc == 0) {
            ASSERT_NE(cert, nullptr);
            Buffer back;
            EXPECT_EQ(cert->encode(back), 0u);
            // The wrapped file must give the same bytes as the plain one, so the wrapper is gone
            // from the certificate.
            EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.end()), der);
            EXPECT_STREQ(name, "case");
            EXPECT_EQ(path, file);
        } else {
            EXPECT_EQ(cert, nullptr);
            EXPECT_EQ(name, nullptr);
        }
        // In the failing cases these pointers are null, and the free functions must accept that
        // with 0.
        EXPECT_EQ(QOAPI_FreeCert(cert), 0u);
        EXPECT_EQ(QOAPI_FreeString(name), 0u);
        EXPECT_EQ(QOAPI_FreeString(path), 0u);
    }
    ICertCertificate* cert = nullptr;
    EXPECT_EQ(QOAPI_ReadCertFromFile(certs_.path("missing.der").c_str(), 0, &cert, nullptr, nullptr, nullptr),
              kQoapiFileOpenFailed);
    // A CA certificate is no authentication certificate.
    EXPECT_EQ(QOAPI_ReadCertFromFile(certs_.path("ca.der").c_str(), 2, &cert, nullptr, nullptr, nullptr),
              kQoapiWrongCertKind);
    // A certificate that decodes but has the wrong kind is not handed out.
    EXPECT_EQ(cert, nullptr);
}

// The first call opens the dialog and the later ones go on with its list; the script holds a
// single dialog, so a second one would not match it.
TEST_F(KvapiCertFiles, MultiFileSelectionGivesEachCertificateOfTheKind) {
    const std::string a = certs_.issue("first", "11", "keyUsage=digitalSignature");
    const std::string b = certs_.issue("second", "12", "keyUsage=digitalSignature");
    // The CA certificate stands between the two matching files and again at the end, so skipping
    // is tried both in the middle and on the last file.
    ScriptedUiHost host({expect_file_dialog({a, certs_.path("ca.der"), b, certs_.path("ca.der")})});
    set_current_host(&host);
    QoapiCertFileList* list = nullptr;
    std::vector<std::string> names;
    // Three calls are expected: "first", "second" and the end. The fourth round only bounds the
    // loop.
    for (int call = 0; call < 4; ++call) {
        ICertCertificate* cert = nullptr;
        char* name = nullptr;
        char* path = nullptr;
        ASSERT_EQ(QOAPI_ReadCertFromFile(nullptr, 2, &cert, &name, &path, &list), 0u) << call;
        // The end is no error: the code is 0, and the certificate, name and list are null.
        if (!cert) {
            EXPECT_EQ(name, nullptr);
            EXPECT_EQ(list, nullptr);
            break;
        }
        names.push_back(name);
        // After "second" only the CA certificate is left, yet the list stays; the next call is the
        // one that finds nothing more.
        EXPECT_NE(list, nullptr);
        EXPECT_EQ(QOAPI_FreeCert(cert), 0u);
        EXPECT_EQ(QOAPI_FreeString(name), 0u);
        EXPECT_EQ(QOAPI_FreeString(path), 0u);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(host.verdict(), "");
    EXPECT_TRUE(host.last_file_dialog().multi_select);
    EXPECT_EQ(host.last_file_dialog().title, "Read authentication certificate");

    // Only certificates of another kind: refused once the list is used up.
    ScriptedUiHost again({expect_file_dialog({certs_.path("ca.der")})});
    set_current_host(&again);
    ICertCertificate* cert = nullptr;
    // Unlike the end of a list that gave something, a selection without a single match is an
    // error, and the list is released all the same.
    EXPECT_EQ(QOAPI_ReadCertFromFile(nullptr, 3, &cert, nullptr, nullptr, &list), kQoapiWrongCertKind);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(again.verdict(), "");
}

TEST_F(KvapiCertFiles, PrintCertSerialsAndFingerprint) {
    struct Case {
        const char* serial;
        const char* printed;
    };
    // Up to four bytes print as a decimal number, so 0x0100 gives 256; five bytes switch to hex
    // groups with a blank in front.
    const std::vector<Case> cases = {
        {"0x0A", "10"},
        {"0x0100", "256"},
        {"0x7F010203", "2130772483"},
        {"0x0102030405", " 0102 0304 05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        const std::string file = certs_.issue("s", c.serial, "keyUsage=digitalSignature\nbasicConstraints=CA:FALSE");
        Ref<ICertCertificate> cert = certs_.load(file);
        char* text = nullptr;
        ASSERT_EQ(QOAPI_PrintCert(cert.get(), &text), 0u) << VeskGetErrorDesc();
        const std::string printed = text;
        EXPECT_EQ(QOAPI_FreeString(text), 0u);
        // The newline after the value makes this an exact match and not just a matching beginning.
        EXPECT_NE(printed.find(std::string("Serial:\t\t") + c.printed + "\n"), std::string::npos) << printed;
        EXPECT_NE(printed.find("Version:\t\t3\n"), std::string::npos) << printed;
        // A name prints one part a line, and the lines after the first have two tabs in place of
        // the label.
        EXPECT_NE(printed.find("Issuer:\t\tC=SE\n\t\tO=Qorvel\n\t\tCN=Kvapi Test CA\n"), std::string::npos) << printed;
        EXPECT_NE(printed.find("Extension:\tX.509-ce-keyUsage"), std::string::npos) << printed;
        // openssl's SHA-1 fingerprint, in pairs of bytes.
        std::string fp = certs_.sh("openssl x509 -inform DER -in s.der -noout -fingerprint -sha1");
        // openssl prints a label, "=" and pairs of digits with colons; only the pairs are kept.
        fp = fp.substr(fp.find('=') + 1);
        fp.erase(fp.find_last_not_of("\n") + 1);
        std::string grouped;
        int bytes = 0;
        // A step of three skips the colon after each pair, and every second byte is followed by a
        // blank: "AB:CD:EF" becomes "ABCD EF". With 20 bytes the text ends in a blank, as the
        // printed one does.
        for (std::size_t k = 0; k < fp.size(); k += 3) {
            grouped += fp.substr(k, 2);
            if (++bytes % 2 == 0) grouped += ' ';
        }
        EXPECT_NE(printed.find("Fingerprint:\t" + grouped + "\n"), std::string::npos) << printed;
    }
}

TEST_F(KvapiCertFiles, NamesInTheirForms) {
    const std::string file = certs_.issue("n", "3", "", "/CN=Anna Berg/OU=Labs/O=Qorvel/C=SE");
    Ref<ICertCertificate> cert = certs_.load(file);
    char* text = nullptr;
    ASSERT_EQ(QOAPI_PrintCertSubjectName(cert.get(), 2, &text), 0u);
    const std::string plain = text;
    EXPECT_EQ(QOAPI_FreeString(text), 0u);
    EXPECT_NE(plain.find("CN=Anna Berg"), std::string::npos) << plain;
    ASSERT_EQ(QOAPI_PrintCertIssuerName(cert.get(), 3, &text), 0u);
    // Form 3 puts a tab before each part and a newline after it.
    EXPECT_NE(std::string(text).find("\tCN=Kvapi Test CA\n"), std::string::npos) << text;
    EXPECT_EQ(QOAPI_FreeString(text), 0u);
    // The pointer starts as a non-null value that must not be used, so the check below proves that
    // an unknown form sets it to null although the call returns 0.
    text = reinterpret_cast<char*>(1);
    EXPECT_EQ(QOAPI_PrintCertSubjectName(cert.get(), 4, &text), 0u);
    EXPECT_EQ(text, nullptr);
}

TEST_F(KvapiCertFiles, LoadAndFreeCertificatesAndCrls) {
    const std::vector<std::uint8_t> der = certs_.bytes("ca.der");
    ICertCertificate* cert = nullptr;
    ASSERT_EQ(QOAPI_LoadCert(der.data(), std::uint32_t(der.size()), &cert), 0u);
    EXPECT_EQ(QOAPI_FreeCert(cert), 0u);
    // The first 20 bytes are a cut certificate whose outer length reaches past them. cert still
    // held the freed pointer, so the null check shows that it was cleared.
    EXPECT_NE(QOAPI_LoadCert(der.data(), 20, &cert), 0u);
    EXPECT_EQ(cert, nullptr);
    // The empty index gives a list without revoked entries, signed with the test CA's key.
    certs_.sh("printf '' > index.txt && printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\n"
              "default_md=sha256\\ndefault_crl_days=30\\n' > crl.cnf && "
              "openssl ca -gencrl -config crl.cnf -keyfile key.pem -cert ca.pem -out crl.pem && "
              "openssl crl -in crl.pem -outform DER -out crl.der");
    const std::vector<std::uint8_t> crl_der = certs_.bytes("crl.der");
    ICertCRL* crl = nullptr;
    ASSERT_EQ(QOAPI_LoadCrl(crl_der.data(), std::uint32_t(crl_der.size()), &crl), 0u) << VeskGetErrorDesc();
    ASSERT_NE(crl, nullptr);
    std::uint16_t version = 9;
    // Only the getter's result is checked, as a sign that the decoded object can be used.
    EXPECT_EQ(crl->get_version(&version), 0u);
    EXPECT_EQ(QOAPI_FreeCrl(crl), 0u);
    EXPECT_EQ(QOAPI_FreeCrl(nullptr), 0u);
    // A null pointer with a length above zero is refused as a bad parameter; it is not taken as
    // the request for an empty object.
    EXPECT_EQ(QOAPI_LoadCrl(nullptr, 4, &crl), E_INVALID_PARAMETER);
}

} // namespace
} // namespace vesk::kvapi

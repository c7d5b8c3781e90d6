#pragma once
// The certificate view dialog and the texts it shares with the print form
// of a certificate.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/cert/x509obj/certificate.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "platform/ui/model/model.h"

namespace vesk::kvapi {

inline constexpr int kIddShowCertificate = 3313;
inline constexpr int kIdcCertFields = 1056;

inline constexpr std::u16string_view kStrCertContents = u"Contents of the certificate"; // 7094
inline constexpr std::u16string_view kStrAttributeColumn = u"Attribute:";             // 7092
inline constexpr std::u16string_view kStrValueColumn = u"Value:";                     // 7093
// The value of a row whose field could not be read.
inline constexpr std::string_view kUnreadableField = "(cannot be read)";

// The serial number: up to `max_decimal` bytes as one big-endian number in
// decimal (signed 32-bit when `as_signed`), more as upper-case hex with a
// blank before every byte of even index.
std::string SerialText(const Buffer& serial, std::size_t max_decimal, bool as_signed);
// Upper-case hex with a blank after every byte of odd index.
std::string FingerprintText(const Buffer& digest);
// The SHA-1 hash: 0, the registry's code, or 0xE2000014 when the
// algorithm is no hash.
[[nodiscard]] std::uint32_t CreateSha1(Ref<IAlgHash>& out);

// The fields of one certificate as rows of attribute and value. A field
// that cannot be read gets its row with a mark in place of the value, and
// the rows after it still come.
class CShowCertificateDlg final : public ui::Dialog {
public:
    CShowCertificateDlg(std::u16string_view title, ICertCertificate* cert);

    struct Row {
        std::string label;
        std::string value;
    };
    // The rows as the list shows them.
    std::vector<Row> rows() const;

protected:
    void on_init() override;

private:
    void FillCertificateList();
    void AddAttributeRow(std::u16string_view label, std::string_view value);
    void AddNameRows(std::u16string_view label, ICertCertificate* cert, bool subject);
    void AddTimeRow(std::u16string_view label, std::uint32_t rc, ICertUTCTime* time);
    std::u16string title_;
    sComMember<ICertCertificate> cert_;
    sComMember<IAlgHash> hash_;
    std::vector<ui::Item> items_;
};

} // namespace vesk::kvapi

// Opening the PKCS#15 application of a card: life cycle, EF.DIR, TokenInfo,
// unused space, the caches and the directories EF.ODF lists.
#include <strings.h>

#include "cardserver/pkcs15/asn1/token_info.h"
#include "cardserver/pkcs15/certificate_cache.h"
#include "cardserver/pkcs15/pkcs15_cache.h"
#include "cardserver/pkcs15/pkcs15_card.h"
#include "cardserver/pkcs15/unused_space.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

constexpr std::uint8_t kPkcs15Aid[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
constexpr std::uint8_t kEfDir[] = {0x2F, 0x00};
constexpr std::uint32_t kNotApplicable = 102;

// Cards of these makers list their certificates without their files being
// read at open.
bool earlier_maker(const char* id) {
    static const char* const kMakers[] = {"TOLM AB", "Ambrelis AB", "Morvik AB"};
    for (const char* m : kMakers)
        if (strcasecmp(id, m) == 0) return true;
    return false;
}

template <class O>
std::uint32_t copy_octets(const O& v, Buffer* out) {
    auto c = v.contents();
    return out->assign(c.data(), c.size()) ? VeskReportError(E_NO_MEMORY, "Out of memory") : 0;
}

} // namespace

std::uint32_t Pkcs15Card::open(ICardReaderDevice* reader, ICardCardDevice* device) {
    m_readerDevice = reader;
    m_cardDevice = device;
    Lock lock(*this);
    if (std::uint32_t rc = lock.result()) return rc;
    bool clear_cache = false;
    const std::uint32_t rc = open_locked(&clear_cache);
    if (rc && clear_cache && m_cache) m_cache->RemoveAll();
    return rc;
}

std::uint32_t Pkcs15Card::open_locked(bool* clear_cache) {
    const std::uint32_t life = check_life_cycle();
    if (m_lifeCycle == 0 || m_lifeCycle == 4) return life;
    if (m_lifeCycle == 1) return 0;

    *clear_cache = true;
    if (std::uint32_t rc = read_dir_file()) return rc;
    m_tokenInfo = std::make_unique<CTokenInfo>(m_tokenInfoPath);
    if (std::uint32_t rc = m_tokenInfo->Read(*this)) return rc;
    m_erasedIsFF = m_tokenInfo->GetVersion() != 0 ? 1 : 0;

    m_unusedSpace.reset();
    if (!m_unusedSpacePath.empty()) {
        m_unusedSpace = std::make_unique<CUnusedSpace>(m_unusedSpacePath, this);
        if (m_unusedSpace->ReadFile()) m_unusedSpace.reset();
    } else {
        VESK_TRACE(TRC_ERROR, "VESK: No PKCS#15 UnusedSpace file.\n");
    }

    m_cache = std::make_unique<Pkcs15Cache>(m_tokenInfo.get());
    (void)m_cache->Open();
    m_certificateCache = std::make_unique<Pkcs15CertificateCache>();
    m_certificateCache->Open(*m_tokenInfo);

    LibString maker;
    if (std::uint32_t rc = m_tokenInfo->GetManufacturerId(maker.put())) return rc;
    if (*maker.c_str() && earlier_maker(maker.c_str())) m_certificatePreload = 0;

    if (!(m_cache->IsValid() && m_cache->GetValue(m_odfPath, &m_odfContent) == 0)) {
        if (std::uint32_t rc = read_file(m_odfPath, &m_odfContent, kAppPkcs15)) return rc;
        if (std::uint32_t rc = m_cache->SetValue(m_odfPath, m_odfContent)) return rc;
    }

    *clear_cache = false;
    if (!m_odfContent.empty()) {
        Asn1DerStream s(m_odfContent);
        for (;;) {
            PKCS15Objects entry;
            if (std::uint32_t rc = entry.decode(s)) return rc;
            const std::uint32_t rc = process_odf_entry(entry);
            if (rc != 0 && rc != kNotApplicable) return rc;
            if (s.remaining() == 0 || s.data()[0] == 0x00 || s.data()[0] == 0xFF) break;
        }
    }
    return m_cache->Commit();
}

std::uint32_t Pkcs15Card::read_dir_file() {
    std::int32_t caps = 0;
    if (std::uint32_t rc = capabilities(&caps)) return rc;
    if (!(caps & static_cast<std::int32_t>(kFeatureReadEfDir))) return 0;
    Buffer dir_path, content;
    if (dir_path.assign(kEfDir, sizeof kEfDir)) return VeskReportError(E_NO_MEMORY, "Out of memory");
    if (std::uint32_t rc = read_file(dir_path, &content, kAppMasterFile)) return rc;
    Asn1DerStream s(content);
    while (s.remaining() > 0) {
        DIRRecord record;
        if (record.decode(s)) return VeskChainError(E_NOT_SUPPORTED, "Failed to decode the dir file 2F00");
        const auto aid = record.m_aid.contents();
        if (aid.size() == sizeof kPkcs15Aid && std::equal(aid.begin(), aid.end(), kPkcs15Aid)) {
            if (std::uint32_t rc = copy_octets(record.m_path, &m_applicationPath)) return rc;
            const bool ddo = record.m_ddo.present();
            if (ddo && record.m_ddo.m_odfPath.present()) {
                if (std::uint32_t rc = copy_octets(record.m_ddo.m_odfPath, &m_odfPath)) return rc;
            }
            if (ddo && record.m_ddo.m_tokenInfoPath.present()) {
                if (std::uint32_t rc = copy_octets(record.m_ddo.m_tokenInfoPath, &m_tokenInfoPath)) return rc;
            }
            if (ddo && record.m_ddo.m_unusedSpacePath.present()) {
                if (std::uint32_t rc = copy_octets(record.m_ddo.m_unusedSpacePath, &m_unusedSpacePath)) return rc;
            } else {
                m_unusedSpacePath.clear();
            }
        }
        if (s.remaining() < 4) break;
        const std::uint8_t next = s.data()[0];
        if (next == 0x00 || next == 0xCC || next == 0xFF) break;
    }
    return 0;
}

std::uint32_t Pkcs15Card::process_odf_entry(PKCS15Objects& entry) {
    // A directory that fails to load takes its card objects with it.
    auto keep = [this](auto dir, const auto& record) -> std::uint32_t {
        if (std::uint32_t rc = dir->Load(record)) {
            drop_card_objects_of(*dir);
            return rc;
        }
        m_directories.push_back(std::move(dir));
        return 0;
    };
    switch (entry.selection()) {
    case 128:
        VESK_TRACE(TRC_LOGIC, "VESK: Processing PKCS#15 privatekeys\n");
        return keep(std::make_unique<CPKCS15PrivateKeyObjects>(this), entry.m_privateKeys);
    case 129: VESK_TRACE(TRC_LOGIC, "VESK: Processing PKCS#15 publickeys\n"); return 0;
    case 130: VESK_TRACE(TRC_LOGIC, "VESK: Processing PKCS#15 trustedpublickeys\n"); return 0;
    case 131: VESK_TRACE(TRC_LOGIC, "VESK: Processing PKCS#15 secretkeys\n"); return 0;
    case 132:
        VESK_TRACE(TRC_LOGIC, "VESK: Processing PKCS#15 certificates\n");
        return keep(std::make_unique<CPKCS15Certificates>(this, kDirCertificates), entry.m_certificates);
    case 133:
        VESK_TRACE(TRC_LOGIC, "VESK: Processing PKCS#15 trusted certificates\n");
        return keep(std::make_unique<CPKCS15Certificates>(this, kDirTrustedCertificates), entry.m_trustedCertificates);
    case 134:
        VESK_TRACE(TRC_LOGIC, "VESK: Processing PKCS#15 useful certificates\n");
        return keep(std::make_unique<CPKCS15Certificates>(this, kDirUsefulCertificates), entry.m_usefulCertificates);
    case 135: VESK_TRACE(TRC_LOGIC, "VESK: Processing PKCS#15 data objects\n"); return 0;
    case 136:
        VESK_TRACE(TRC_LOGIC, "VESK: Processing PKCS#15 authobjects\n");
        return keep(std::make_unique<CPKCS15AuthenticationObjects>(this), entry.m_authObjects);
    default: VESK_TRACE(TRC_ERROR, "VESK: Unknown type of PKCS#15 object\n"); return 0;
    }
}

} // namespace vesk

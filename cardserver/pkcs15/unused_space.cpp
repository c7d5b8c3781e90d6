// Unused space management and the card object's deletion.
#include "cardserver/pkcs15/unused_space.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "cardserver/pkcs15/asn1/values.h"
#include "cardserver/pkcs15/pkcs15_card.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {


// Keeps the list of free file stretches in memory: ReadFile decodes the records into m_blocks,
// FindUnusedSpace cuts space off the front of a block, AddUnusedSpace appends a freed stretch and
// merges neighbours, and Write encodes the list back. ReadFile has to come before Write, because
// it sets m_highWater, the length of old records that a shorter list must cover. Write does
// nothing until m_dirty is set. A block whose index and length are both zero is spent, and merging
// and writing pass over it. CCardObject::Delete feeds the list with the area of a deleted object.
std::uint32_t index_of(const PKCS15UnusedSpace& b) { return pkcs15::integer_ulong(b.m_path.m_index); }
std::uint32_t length_of(const PKCS15UnusedSpace& b) { return pkcs15::integer_ulong(b.m_path.m_length); }
bool empty_block(const PKCS15UnusedSpace& b) { return index_of(b) == 0 && length_of(b) == 0; }
void set_range(PKCS15UnusedSpace& b, std::uint32_t index, std::uint32_t length) {
    b.m_path.m_index.set_ulong(index);
    b.m_path.m_length.set_ulong(length);
}

// A path relative to the PKCS#15 application: without a leading 3F 00 and
// then without the application's own identifier, so that 44 01, 50 15 44 01
// and 3F 00 50 15 44 01 are one file while 50 16 44 01 stays another.
std::span<const std::uint8_t> relative(std::span<const std::uint8_t> p, const Buffer& app) {
    if (p.size() >= 2 && p[0] == 0x3F && p[1] == 0x00) p = p.subspan(2);
    // The path must be longer than the application's identifier, so a path that names just the
    // application directory keeps its bytes instead of shrinking to nothing.
    if (app.size && p.size() > app.size && std::equal(app.begin(), app.end(), p.begin())) p = p.subspan(app.size);
    return p;
}

bool same_file(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, const Buffer& app) {
    // Two empty paths do not count as the same file, so blocks without a path are not merged with
    // one another.
    if (a.empty() || b.empty()) return false;
    auto x = relative(a, app), y = relative(b, app);
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
}

// A rule that grants read under an authentication object, or execute.
bool protected_block(const PKCS15UnusedSpace& b) {
    for (std::size_t i = 0; i < b.m_accessControlRules.size(); ++i) {
        const PKCS15AccessControlRule* rule = b.m_accessControlRules.at(i);
        const std::uint32_t mode = pkcs15::bit_flags(rule->m_accessMode);
        if ((mode & pkcs15::named_bit(2))) return true;
        // Read counts as protected only if the condition's selected alternative is an
        // authentication identifier and that identifier has bytes.
        if ((mode & pkcs15::named_bit(0)) && rule->m_securityCondition.m_authId.contents().size() > 0 &&
            rule->m_securityCondition.selection() ==
                static_cast<std::int32_t>(decltype(rule->m_securityCondition.m_authId)::asn1_tag))
            return true;
    }
    return false;
}

} // namespace

CUnusedSpace::CUnusedSpace(const Buffer& path, Pkcs15Card* card)
    : m_present(path.empty() ? 0 : 1), m_card(card), m_path(path) {}

std::uint32_t CUnusedSpace::ReadFile() {
    if (!m_present) return 0;
    if (std::uint32_t rc = m_card->read_file(m_path, &m_content, kAppPkcs15)) return rc;
    if (m_content.empty() || m_content.data[0] == 0x00 || m_content.data[0] == 0xFF)
        return VeskReportError(E_DATA_ERROR, "The unused space file holds no records");
    Asn1BerStream s(m_content);
    std::uint64_t used = 0;
    // Records lie back to back and start with 0x30. The first other byte, such as the filler Write
    // puts behind a shortened list, ends the loop.
    while (used < m_content.size && m_content.data[used] == 0x30) {
        auto block = std::make_unique<PKCS15UnusedSpace>();
        if (std::uint32_t rc = block->decode(s)) {
            VESK_TRACE(TRC_ERROR, "PKCS15:CUnusedSpace:ReadFile: Failed to decode unusedspace entry\n");
            return rc;
        }
        m_blocks.push_back(std::move(block));
        used = m_content.size - s.remaining();
    }
    m_highWater = used;
    return 0;
}

std::uint32_t CUnusedSpace::FindUnusedSpace(Buffer* path, std::uint16_t size16, std::uint16_t* index,
                                            std::int32_t flags) {
    *index = 0;
    if (!m_present) return 0;
    std::int32_t caps = 0;
    if (std::uint32_t rc = m_card->capabilities(&caps)) return rc;
    std::uint32_t size = size16;
    if (caps & 1) size = pkcs15_round_up4(size);
    for (auto& b : m_blocks) {
        if ((flags & 1) && protected_block(*b)) continue;
        const std::uint32_t at = index_of(*b), len = length_of(*b);
        if (len < size) continue;
        if (!path->empty() && !same_file(path->span(), b->m_path.m_path.contents(), m_card->m_pkcs15Dir)) continue;
        if (at + size > kPkcs15MaxOffset) return VeskReportError(E_INVALID_PARAMETER, "Unused space beyond 16 bits");
        // An empty path means any file will do, and the caller gets back the chosen one. This
        // comes before the block is changed, so a failed copy leaves it whole.
        if (path->empty() && b->m_path.m_path.get_buffer(path)) return VeskReportError(E_NO_MEMORY, "Out of memory");
        m_dirty = 1;
        *index = static_cast<std::uint16_t>(at);
        // Space is taken from the front: 12 bytes out of a block at 100 with length 50 return
        // index 100 and leave 38 bytes at 112. An exact fit leaves length 0 at a nonzero index,
        // which empty_block does not match.
        set_range(*b, at + size, len - size);
        return 0;
    }
    return VeskReportError(E_CARD_ERROR, "Can't find any unused space");
}

std::uint32_t CUnusedSpace::AddUnusedSpace(const Buffer& path, std::uint32_t index, std::uint32_t length) {
    std::int32_t caps = 0;
    if (std::uint32_t rc = m_card->capabilities(&caps)) return rc;
    // Rounding comes before the range check, so the limits apply to the length that is really
    // recorded.
    if (caps & 1) length = pkcs15_round_up4(length);
    // Stretches are addressed with 16 bits on the card.
    if (index > kPkcs15MaxOffset || length > kPkcs15MaxOffset || index + length > kPkcs15MaxOffset + 1)
        return VeskReportError(E_INVALID_PARAMETER, "Stretch of %u bytes at %u does not fit a file", length, index);
    m_dirty = 1;
    auto block = std::make_unique<PKCS15UnusedSpace>();
    if (block->m_path.m_path.set_buffer(path)) return VeskReportError(E_NO_MEMORY, "Out of memory");
    set_range(*block, index, length);
    m_blocks.push_back(std::move(block));
    return CompactUnusedSpace();
}

// Grows each block p by the blocks of the same file that touch it on either side. Absorbed blocks
// are set to zero rather than erased, which keeps the outer loop's iterator valid.
std::uint32_t CUnusedSpace::CompactUnusedSpace() {
    for (auto& p : m_blocks) {
        if (empty_block(*p)) continue;
        for (std::size_t i = 0; i < m_blocks.size();) {
            PKCS15UnusedSpace& e = *m_blocks[i];
            if (empty_block(*p)) break;
            if (!same_file(p->m_path.m_path.contents(), e.m_path.m_path.contents(), m_card->m_pkcs15Dir) ||
                empty_block(e)) {
                ++i;
                continue;
            }
            const std::uint32_t pi = index_of(*p), pl = length_of(*p), ei = index_of(e), el = length_of(e);
            if (ei + el == pi) {
                VESK_TRACE(TRC_ERROR, "PKCS15:CUnusedSpace:CompactUnusedSpace: Found a unused block that we can remove!\n");
                // A block meets itself in the inner loop and can match there only with length 0,
                // as in 112 + 0 == 112. That is the remainder of an exact fit, so it is blanked
                // instead of merged.
                if (&e == p.get()) {
                    set_range(*p, 0, 0);
                    break;
                }
                set_range(*p, ei, pl + el);
                set_range(e, 0, 0);
                // The grown block may now touch one that was passed over earlier, so the scan
                // starts again from the front.
                i = 0;
            } else if (pi + pl == ei) {
                VESK_TRACE(TRC_ERROR, "PKCS15:CUnusedSpace:CompactUnusedSpace: Found a unused block that we can remove!\n");
                set_range(*p, pi, pl + el);
                set_range(e, 0, 0);
                i = 0;
            } else {
                ++i;
            }
        }
    }
    return 0;
}

std::uint32_t CUnusedSpace::Write() {
    if (!m_dirty) return 0;
    Asn1DerStream s;
    for (auto& b : m_blocks) {
        if (empty_block(*b)) {
            VESK_TRACE(TRC_LOGIC, "PKCS15:CUnusedSpace:Write: Skiping empty unusedspace block!\n");
            continue;
        }
        std::uint64_t n = 0;
        if (std::uint32_t rc = b->encode(s, &n, 0))
            return rc ? VeskChainError(E_INTERNAL, "PKCS15:CUnusedSpace:Write: Failed to encode unusedspace struct") : 0;
    }
    Buffer out;
    if (std::uint32_t rc = s.to_buffer(&out)) return rc;
    const std::uint64_t unpadded = out.size;
    // A shorter list would leave old records readable behind it. If 60 bytes were in use and the
    // new list takes 40, the last 20 are overwritten with the card's erased value, where ReadFile
    // stops.
    if (out.size < m_highWater) {
        if (out.resize(m_highWater)) return VeskReportError(E_NO_MEMORY, "Out of memory");
        std::memset(out.data + unpadded, m_card->m_erasedIsFF ? 0xFF : 0x00, m_highWater - unpadded);
    }
    if (out.empty()) return 0;
    if (std::uint32_t rc = m_card->write_file(m_path, out, 0, kWriteExisting, kAppPkcs15)) return rc;
    if (unpadded > m_highWater) m_highWater = unpadded;
    return 0;
}

std::uint32_t CCardObject::Delete() {
    // A URL reference names nothing on the card: deleting it would drop the
    // entry and report success while the data stays where it is.
    if (m_location == kLocationUrl)
        return VeskReportError(E_NOT_SUPPORTED, "A card object referenced by URL cannot be deleted from the card");
    // The freed area is noted in memory here, and the card's own list changes when
    // CUnusedSpace::Write runs. Without a card or an unused space list the object is merely
    // marked.
    m_deleted = 1;
    if (m_card && m_card->m_unusedSpace) {
        if (std::uint32_t rc = m_card->m_unusedSpace->AddUnusedSpace(m_path, m_index, m_length)) return rc;
    }
    if (m_parent) m_parent->MarkDeleted();
    return 0;
}

} // namespace vesk

#pragma once
// CUnusedSpace: the free stretches of a card's files as EF.UnusedSpace lists
// them; hands out space to new objects, takes back that of deleted ones,
// merges neighbours and writes the list back.
#include <cstdint>
#include <memory>
#include <vector>

#include "cardserver/pkcs15/asn1/card_files.h"
#include "core/runtime/base/strings.h"

namespace vesk {

class Pkcs15Card;

class CUnusedSpace {
public:
    CUnusedSpace(const Buffer& path, Pkcs15Card* card);
    CUnusedSpace(const CUnusedSpace&) = delete;
    CUnusedSpace& operator=(const CUnusedSpace&) = delete;

    [[nodiscard]] std::uint32_t ReadFile();
    // Flags bit 0 skips stretches that only an authenticated reader may read.
    [[nodiscard]] std::uint32_t FindUnusedSpace(Buffer* path, std::uint16_t size, std::uint16_t* index,
                                                std::int32_t flags);
    [[nodiscard]] std::uint32_t AddUnusedSpace(const Buffer& path, std::uint32_t index, std::uint32_t length);
    [[nodiscard]] std::uint32_t CompactUnusedSpace();
    [[nodiscard]] std::uint32_t Write();

    std::int32_t m_dirty = 0;
    std::int32_t m_present = 0;
    Pkcs15Card* m_card;
    std::vector<std::unique_ptr<PKCS15UnusedSpace>> m_blocks;
    Buffer m_path;
    std::uint64_t m_highWater = 0;
    Buffer m_content;
};

} // namespace vesk

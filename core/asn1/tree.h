#pragma once
// Asn1Tree: any BER/DER element as a generic tree: a primitive keeps its value
// block, a constructed element its children (any tag, any nesting up to
// kAsn1MaxDepth). Used to walk, check or re-encode data of no known type.
//
// After a successful decode from a DER stream the tree re-encodes to exactly
// the bytes it was decoded from. From a BER stream, indefinite lengths and
// long-form lengths come out definite and minimal.
#include <cstdint>
#include <vector>

#include "core/asn1/type.h"

namespace vesk {

class VESK_EXPORT Asn1Tree : public Asn1Member {
public:
    static constexpr std::uint32_t asn1_tag = 0;
    static bool asn1_accepts(std::uint32_t) noexcept { return true; }

    Asn1Tree() = default;
    Asn1Tree(const Asn1Tree&) = delete;
    Asn1Tree& operator=(const Asn1Tree&) = delete;
    Asn1Tree(Asn1Tree&& o) noexcept;
    Asn1Tree& operator=(Asn1Tree&& o) noexcept;
    ~Asn1Tree();

    std::uint32_t decode(Asn1Stream& s) override;
    std::uint32_t encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t omit) override;

    void set_absent() noexcept;
    bool present() const noexcept { return present_; }
    std::uint32_t tag() const noexcept { return tag_; }
    bool constructed() const noexcept { return constructed_; }
    // Primitive: the contents (empty for a constructed element).
    std::span<const std::uint8_t> contents() const noexcept;
    const std::vector<Asn1Tree, Asn1Alloc<Asn1Tree>>& children() const noexcept { return children_; }
    // Number of elements in the tree, this one included.
    std::uint64_t count() const noexcept;

private:
    std::uint32_t tag_ = 0;
    bool constructed_ = false;
    bool present_ = false;
    std::uint8_t* block_ = nullptr;
    std::vector<Asn1Tree, Asn1Alloc<Asn1Tree>> children_;
};

} // namespace vesk

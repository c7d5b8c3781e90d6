/*
 * Forwards each call to one of eight hashes picked at run time and held in a std::variant. The
 * variant's index doubles as the HashKind value, and that value less one is the position in the
 * table of sizes, so the enum, the alternatives and the table must keep the same order. A
 * computation runs select, init, any updates, then final; hash_digest does all of it for one
 * buffer.
 */
#include "algorithms/crypto/hash.h"

#include <type_traits>

#include "core/runtime/os/secure_buffer.h"

namespace vesk::crypto {
namespace {

template <class H>
constexpr HashInfo info_of(HashKind k, std::string_view name) {
    return {k, name, H::digest_size, H::block_size, H::state_size};
}

// Indexed by the kind's value less one: sha256 is 5, so its row is kInfo[4]. A row out of order
// would report the sizes of another hash.
constexpr HashInfo kInfo[] = {
    info_of<Sha1>(HashKind::sha1, "sha1"),
    info_of<Md2>(HashKind::md2, "md2"),
    info_of<Md4>(HashKind::md4, "md4"),
    info_of<Md5>(HashKind::md5, "md5"),
    info_of<Sha256>(HashKind::sha256, "sha256"),
    info_of<Sha384>(HashKind::sha384, "sha384"),
    info_of<Sha512>(HashKind::sha512, "sha512"),
    info_of<Md5Sha1>(HashKind::md5_sha1, "ssl-hash-md5-sha1"),
};

static_assert(Sha512::state_size == kMaxHashStateSize && Sha512::digest_size == kMaxDigestSize);

template <class T>
constexpr bool is_empty_v = std::is_same_v<std::remove_cvref_t<T>, std::monostate>;

// Calls f(hash) for the selected algorithm; nothing for an empty context.
template <class V, class F>
void with_algorithm(V& ctx, F&& f) {
    std::visit(
        [&](auto& h) {
            if constexpr (!is_empty_v<decltype(h)>) f(h);
        },
        ctx);
}

} // namespace

const HashInfo* hash_info(HashKind kind) noexcept {
    auto v = static_cast<std::uint32_t>(kind);
    // Zero, the kind an empty context reports, is refused as well; without the lower bound v - 1
    // would wrap.
    if (v < 1 || v > 8) return nullptr;
    return &kInfo[v - 1];
}

std::uint32_t HashContext::select(HashKind kind) noexcept {
    // The old hash is cleared while the variant still holds it, since emplace need not clear the
    // bytes it replaces.
    wipe();
    switch (kind) {
    case HashKind::sha1: ctx_.emplace<Sha1>(); break;
    case HashKind::md2: ctx_.emplace<Md2>(); break;
    case HashKind::md4: ctx_.emplace<Md4>(); break;
    case HashKind::md5: ctx_.emplace<Md5>(); break;
    case HashKind::sha256: ctx_.emplace<Sha256>(); break;
    case HashKind::sha384: ctx_.emplace<Sha384>(); break;
    case HashKind::sha512: ctx_.emplace<Sha512>(); break;
    case HashKind::md5_sha1: ctx_.emplace<Md5Sha1>(); break;
    default: ctx_.emplace<std::monostate>(); return kHashErrBadKind;
    }
    return kHashOk;
}

HashKind HashContext::kind() const noexcept { return static_cast<HashKind>(ctx_.index()); }

std::size_t HashContext::digest_size() const noexcept {
    const HashInfo* i = hash_info(kind());
    return i ? i->digest_size : 0;
}
std::size_t HashContext::block_size() const noexcept {
    const HashInfo* i = hash_info(kind());
    return i ? i->block_size : 0;
}
std::size_t HashContext::state_size() const noexcept {
    const HashInfo* i = hash_info(kind());
    return i ? i->state_size : 0;
}

void HashContext::init() noexcept {
    with_algorithm(ctx_, [](auto& h) { h.init(); });
}
void HashContext::update(const void* data, std::size_t n) noexcept {
    with_algorithm(ctx_, [&](auto& h) { h.update(data, n); });
}
void HashContext::final(std::uint8_t* out) noexcept {
    with_algorithm(ctx_, [&](auto& h) { h.final(out); });
}
void HashContext::get_state(std::uint8_t* out) const noexcept {
    with_algorithm(ctx_, [&](const auto& h) { h.get_state(out); });
}
std::uint32_t HashContext::set_state(const std::uint8_t* in, std::size_t n) noexcept {
    // Stays the result for an empty context, because the lambda then does not run.
    std::uint32_t rc = kHashErrBadKind;
    with_algorithm(ctx_, [&](auto& h) { rc = h.set_state(in, n); });
    return rc;
}
// Clears the hash object but not the choice: kind() answers as before, and init can start another
// message.
void HashContext::wipe() noexcept {
    with_algorithm(ctx_, [](auto& h) { h.wipe(); });
}

std::uint32_t hash_digest(HashKind kind, const void* data, std::size_t n, std::uint8_t* out,
                          std::size_t out_size) noexcept {
    HashContext h;
    if (std::uint32_t rc = h.select(kind)) return rc;
    // Checked after select, as digest_size() is 0 until a kind is chosen and any buffer would seem
    // large enough.
    if (!out || out_size < h.digest_size()) return kHashErrBadArgument;
    h.init();
    h.update(data, n);
    h.final(out);
    return kHashOk;
}

} // namespace vesk::crypto

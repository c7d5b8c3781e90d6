/*
 * Keeps a per-thread list of signatures already found good, so that a repeated check can be
 * answered by comparing bytes. The outermost SignatureMemoScope creates the list and frees it at
 * its end, while nested scopes only count depth and share it. remember_good_signature adds the
 * entries that signature_known_good later looks for. Without a list the lookup answers false and
 * remembering does nothing, so callers need no separate test.
 */
#include "core/cert/x509obj/signature_memo.h"

#include <cstring>
#include <new>
#include <vector>

namespace vesk {

namespace {

struct Pair {
    std::vector<std::uint8_t> signed_der, signature, issuer_der;
};

// A verification links a few certificates and CRLs: a handful of pairs,
// kept whole and compared byte for byte.
constexpr std::size_t kMaxPairs = 32;

thread_local int t_depth = 0;
thread_local std::vector<Pair>* t_pairs = nullptr;

bool same(const std::vector<std::uint8_t>& kept, MemoBytes b) {
    return kept.size() == b.size() && (b.empty() || std::memcmp(kept.data(), b.data(), b.size()) == 0);
}

} // namespace

SignatureMemoScope::SignatureMemoScope() {
    // If the allocation fails, t_pairs stays null and the scope simply runs without a memo.
    if (t_depth++ == 0) t_pairs = new (std::nothrow) std::vector<Pair>;
}

SignatureMemoScope::~SignatureMemoScope() {
    if (--t_depth) return;
    delete t_pairs;
    t_pairs = nullptr;
}

bool signature_memo_active() { return t_pairs != nullptr; }

bool signature_known_good(MemoBytes signed_der, MemoBytes signature, MemoBytes issuer_der) {
    if (!t_pairs || signed_der.empty() || issuer_der.empty()) return false;
    for (const Pair& p : *t_pairs)
        if (same(p.signature, signature) && same(p.issuer_der, issuer_der) && same(p.signed_der, signed_der))
            return true;
    return false;
}

void remember_good_signature(MemoBytes signed_der, MemoBytes signature, MemoBytes issuer_der) {
    // Once 32 entries are held, new ones are turned away and the old ones stay until the outermost
    // scope ends.
    if (!t_pairs || t_pairs->size() >= kMaxPairs || signed_der.empty() || issuer_der.empty()) return;
    auto copy = [](MemoBytes b) { return std::vector<std::uint8_t>(b.begin(), b.end()); };
    try {
        t_pairs->push_back({copy(signed_der), copy(signature), copy(issuer_der)});
    } catch (const std::bad_alloc&) {
        // only a memo
    }
}

} // namespace vesk

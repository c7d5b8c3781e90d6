#pragma once
// One verification checks a link of its chain from several places (the
// chain builder, the path check, the CRL checker's issuer chains). Inside a
// SignatureMemoScope of a thread a certificate's signature that was found
// good is not computed again for the same signed bytes, signature and
// issuer bytes; outside one every check computes it.
#include <cstdint>
#include <span>

#include "core/runtime/base/strings.h"

namespace vesk {

class SignatureMemoScope {
public:
    SignatureMemoScope();
    ~SignatureMemoScope();
    SignatureMemoScope(const SignatureMemoScope&) = delete;
    SignatureMemoScope& operator=(const SignatureMemoScope&) = delete;
};

// Whether this thread is inside a scope.
bool signature_memo_active();
// Whether this thread's scope holds the signature over signed_der (the
// signature value apart, or empty when signed_der holds it) by the issuer
// as good; never outside a scope.
using MemoBytes = std::span<const std::uint8_t>;
bool signature_known_good(MemoBytes signed_der, MemoBytes signature, MemoBytes issuer_der);
// Remembers a good one in this thread's scope; nothing outside one.
void remember_good_signature(MemoBytes signed_der, MemoBytes signature, MemoBytes issuer_der);

} // namespace vesk

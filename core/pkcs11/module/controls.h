#pragma once
// The operation controls of the card tokens (private to this folder): digest,
// RSA encryption and decryption, signature, signature with recovery,
// verification and verification with recovery. Each computes its result once
// per operation; a result asked for with a NULL or too small buffer is handed
// over at the next call.
#include <p11-kit/pkcs11.h>

#include "core/pkcs11/module/mechanisms.h"
#include "core/pkcs11/module/tokens.h"

namespace vesk::p11 {

[[nodiscard]] CK_RV MakeDigestControl(CToken* token, CMech* mech, sComMember<COperationControl>& out);
[[nodiscard]] CK_RV MakeRsaEncryptControl(CToken* token, const CK_MECHANISM* mechanism, CObj* key,
                                          sComMember<COperationControl>& out);
[[nodiscard]] CK_RV MakeRsaDecryptControl(CToken* token, const CK_MECHANISM* mechanism, CObj* key,
                                          sComMember<COperationControl>& out);
// The symmetric cipher controls (secret-key objects, computed in software).
[[nodiscard]] CK_RV MakeCipherControl(bool encrypt, CToken* token, const CK_MECHANISM* mechanism, CObj* key,
                                      sComMember<COperationControl>& out);
// The cipher key of a key object's CKA_VALUE for the mechanism; a value of
// the wrong size for the key type is refused.
[[nodiscard]] std::uint32_t CreateKeyObject(CK_MECHANISM_TYPE type, CObj* key, sComMember<IAlgCipherKey>& out);
// kind: sign, sign_recover, verify or verify_recover.
[[nodiscard]] CK_RV MakeSignatureControl(OperationKind kind, CToken* token, CMech* mech,
                                         const CK_MECHANISM* mechanism, CObj* key,
                                         sComMember<COperationControl>& out);

} // namespace vesk::p11

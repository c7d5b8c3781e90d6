#pragma once
// The local agent of smart-card logon to local accounts: the machine
// credential "qoagent" (Software\Qorvel\Vesk\Credentials\qoagent), whose
// self-signed certificate for "CN=LocalAgent" is published in the local
// directory and trusted machine-wide. Its private key is stored sealed for
// the machine scope (root only); the core library's credential loading
// opens it.
#include <cstdint>
#include <string_view>

#include "core/cert/x509obj/certificate.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/object_model.h"
#include "clientapi/qoapi.h"
#include "core/store/directory/directory.h"

extern "C" {
// The smart-card logon initialisation on the directory (the local one:
// "local:///"), with its result unchanged.
[[nodiscard]] QOAPI_EXPORT std::uint32_t QOAPI_LogonInit(vesk::IDsContainer* directory);
} // extern "C"

namespace vesk::kvapi {

inline constexpr const char* kAgentCredential = "qoagent";
inline constexpr const char* kAgentSubject = "CN=LocalAgent";
inline constexpr std::u16string_view kTrustedStore = u"TrustedCertificates";
inline constexpr std::uint32_t kAgentKeyBits = 2048;
inline constexpr std::int32_t kAgentValidityYears = 5;
inline constexpr std::uint32_t kRegistryWriteFailed = 0xE2000014;

// Creates, publishes and trusts the local agent unless its credential is
// there already (then nothing is touched and the result is 0). Any failure
// takes back what this call made: the credential and the directory entry.
[[nodiscard]] std::uint32_t ScLogonInit(IDsContainer* directory);

// The key pair, the signed certificate for `subject` and the credential in
// the machine hive; a failure leaves no credential behind.
[[nodiscard]] std::uint32_t CreateAgentCert(const char* subject, Ref<ICertCertificate>* out);

// The unsigned version 3 certificate of issuer and subject over the key:
// serial 0x01, valid from now for five calendar years, basicConstraints
// cA FALSE (not critical).
[[nodiscard]] std::uint32_t CreateSelfSignedCertificate(const char* issuer, const char* subject,
                                                        IAlgPublicKey* key, Ref<ICertCertificate>* out);

// Registry value writers: Software\Qorvel\<path>\<key>[\<sub1>[\<sub2>]] in
// the machine hive, or in the current user's when `path` begins with '%'.
// Strings are stored with their NUL. 0 or 0xE2000014.
[[nodiscard]] std::uint32_t WriteHtinstString(const char* path, const char* key, const char* sub1,
                                              const char* sub2, const char* name, const char* value);
[[nodiscard]] std::uint32_t WriteHtinstDword(const char* path, const char* key, const char* sub1,
                                             const char* sub2, const char* name, std::uint32_t value);
[[nodiscard]] std::uint32_t WriteHtinstBinary(const char* path, const char* key, const char* sub1,
                                              const char* sub2, const char* name, const Buffer& value);

// Removes the local agent's credential (absent is fine): 0 or 0xE2000014.
[[nodiscard]] std::uint32_t DeleteAgentCredential();

} // namespace vesk::kvapi

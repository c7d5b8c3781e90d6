#pragma once
// The internal calls of the directory exports that other parts of the
// library use.
#include <cstdint>
#include <string>

#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/object_model.h"
#include "core/store/directory/directory.h"

namespace vesk::kvapi {

// The account bound to (unbound from) the user through the agent service;
// the object is only held for the call and the agent name only traced.
[[nodiscard]] std::uint32_t QOAPI_BindUser(IDsObject* object, const char* user_dn, const char* agent,
                                           const char* account);
[[nodiscard]] std::uint32_t QOAPI_UnbindUser(IDsObject* object, const char* user_dn, const char* agent,
                                             const char* account);
// The certificate of the next person entry ("htPerson") below the
// directory; at the end both the iterator and the certificate are null.
[[nodiscard]] std::uint32_t FindPersonByCertificate(IDsContainer* directory, Ref<IDsSearch>* iterator,
                                                    Ref<ICertCertificate>* out);
// True when the value holds a string, copied to out.
bool KvapiAnyGetString(ISComAny* any, std::string* out);

} // namespace vesk::kvapi

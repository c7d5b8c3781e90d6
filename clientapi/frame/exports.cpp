// The small exports of the library that belong to no other area.
#include "clientapi/frame/message_table.h"
#include "clientapi/qoapi.h"
#include "clientapi/routines/routines.h"
#include "clientapi/routines/text.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"

// The four-part product version the build was given ("" for none).
#ifndef KVAPI_PRODUCT_VERSION
#define KVAPI_PRODUCT_VERSION ""
#endif

extern "C" {

QOAPI_EXPORT std::uint32_t QOAPI_GetErrorText(std::uint32_t code, char** text) {
    if (!text) return VeskReportError(vesk::E_INVALID_PARAMETER, "QOAPI_GetErrorText: no out pointer");
    *text = VeskStringDup(vesk::kvapi::to_utf8(vesk::kvapi::error_text(code)).c_str());
    return *text ? 0 : VeskReportError(vesk::E_NO_MEMORY, "QOAPI_GetErrorText");
}

QOAPI_EXPORT std::uint32_t QOAPI_FreeString(char* text) {
    VeskStringFree(text);
    return 0;
}

QOAPI_EXPORT std::uint32_t QOAPI_GetVersion(QoapiVersion* version) {
    if (!version) return VeskReportError(vesk::E_INVALID_PARAMETER, "QOAPI_GetVersion: no record");
    const vesk::kvapi::VersionTriple v = vesk::kvapi::GetFileVersionTriple(KVAPI_PRODUCT_VERSION);
    *version = {v.major, v.minor, v.build};
    return 0;
}

QOAPI_EXPORT int QOAPI_VistaOrLater() { return 1; }

} // extern "C"

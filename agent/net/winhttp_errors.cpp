#include "agent/net/winhttp_errors.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include "core/runtime/os/trace.h"
#include "platform/ui/model/host.h"

namespace vesk::agent::net {

const WinHttpError* find_winhttp_error(std::uint32_t code) {
    for (const auto& row : kWinHttpErrors)
        if (row.code == code) return &row;
    return nullptr;
}

std::uint32_t winhttp_code_of_curl(int curl_code, long verify_result) {
    switch (curl_code) {
    case CURLE_OPERATION_TIMEDOUT: return ERROR_WINHTTP_TIMEOUT;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return ERROR_WINHTTP_INVALID_URL;
    case CURLE_COULDNT_RESOLVE_HOST: return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT: return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_SEND_ERROR: return ERROR_WINHTTP_RESEND_REQUEST;
    case CURLE_PEER_FAILED_VERIFICATION:
        switch (verify_result) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID: return ERROR_WINHTTP_SECURE_CERT_DATE_INVALID;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_CERT_UNTRUSTED: return ERROR_WINHTTP_SECURE_INVALID_CA;
        default: return ERROR_WINHTTP_SECURE_FAILURE;
        }
    case CURLE_SSL_CONNECT_ERROR: return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    default: return ERROR_WINHTTP_INTERNAL_ERROR;
    }
}

std::uint32_t ShowWinHttpError(std::uint32_t code) {
    const WinHttpError* row = find_winhttp_error(code);
    if (!row) return 1;
    VESK_TRACE(TRC_INFO, "WinHttp ERROR -> %s\n", row->constant);
    // No host (a program without dialogs): the trace line above is all.
    if (ui::IUiHost* host = ui::current_host()) {
        ui::MessageBoxRequest request;
        request.text = row->message;
        request.caption = kWinHttpErrorCaption;
        request.buttons = ui::Buttons::Ok;
        (void)host->message_box(request);
    }
    return 0;
}

} // namespace vesk::agent::net

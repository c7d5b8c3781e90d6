// The sCom descriptors of the interfaces the core library describes: one
// static record per interface, method and parameter list, in slot order
// (method i is slot i + 3). The names are the wire's: "query " and
// "select_sign_cred " end in a blank, and a card has two methods named
// "write". A derived interface repeats its base's methods first.
#include <array>
#include <cstddef>
#include <iterator>

#include "core/cert/x509obj/certificate.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/load/descriptors_internal.h"
#include "core/card/credentials/credentials.h"
#include "core/runtime/load/interface_ids.h"
#include "core/runtime/load/load.h"
#include "core/runtime/scom/scom.h"
#include "core/runtime/startup/startup.h"
#include "core/security/logonhelper/logon_helper.h"
#include "core/security/tdi/ui_service_interface.h"

namespace vesk {
namespace {

constexpr sComMemberDesc kSessionUserContextMembers[] = {
    {"id", scom_member(offsetof(SessionUserContext, id), kSComString), nullptr},
    {"key", scom_member(offsetof(SessionUserContext, key), kSComBlobLenPtr), nullptr},
};
static_assert(sizeof(SessionUserContext) == 24);
constexpr sComStructDesc kSessionUserContextDesc{std::size(kSessionUserContextMembers), kSessionUserContextMembers,
                                                 sizeof(SessionUserContext), nullptr, nullptr};

// A derived interface's methods: its base's, then its own.
template <std::size_t N, std::size_t M>
constexpr std::array<sComMethodDesc, N + M> extend(const sComMethodDesc (&base)[N], const sComMethodDesc (&own)[M]) {
    std::array<sComMethodDesc, N + M> all{};
    for (std::size_t i = 0; i < N; ++i) all[i] = base[i];
    for (std::size_t i = 0; i < M; ++i) all[N + i] = own[i];
    return all;
}

// Parameter lists, shared by every method with the same signature.
constexpr sComParamDesc kInCardCallback[] = {{scom_param(kSComInterface, kSComIn), &ICardCallback::iid}};
constexpr sComParamDesc kOutI16[] = {{scom_param(kSComI16, kSComOut), nullptr}};
constexpr sComParamDesc kInOutBaseOutI32OutString[] = {
    {scom_param(kSComInterface, kSComInOut), &IBase::iid},
    {scom_param(kSComI32, kSComOut), nullptr},
    {scom_param(kSComString, kSComOut), nullptr},
};
constexpr sComParamDesc kInStringInI32OutCardReader[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComI32, kSComIn), nullptr},
    {scom_param(kSComInterface, kSComOut), &ICardReader::iid},
};
constexpr sComParamDesc kInStringOutCardReader[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComInterface, kSComOut), &ICardReader::iid},
};
constexpr sComParamDesc kInI32[] = {{scom_param(kSComI32, kSComIn), nullptr}};
constexpr sComParamDesc kInString[] = {{scom_param(kSComString, kSComIn), nullptr}};
constexpr sComParamDesc kInStringInI32[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComI32, kSComIn), nullptr},
};
constexpr sComParamDesc kOutI32[] = {{scom_param(kSComI32, kSComOut), nullptr}};
constexpr sComParamDesc kOutString[] = {{scom_param(kSComString, kSComOut), nullptr}};
constexpr sComParamDesc kOutCardCard[] = {{scom_param(kSComInterface, kSComOut), &ICardCard::iid}};
constexpr sComParamDesc kOutCardCardServer[] = {{scom_param(kSComInterface, kSComOut), &ICardCardServer::iid}};
constexpr sComParamDesc kInI32OutBuffer[] = {
    {scom_param(kSComI32, kSComIn), nullptr},
    {scom_param(kSComStruct, kSComOut), &scom_desc::TBuffer},
};
constexpr sComParamDesc kOutCardReader[] = {{scom_param(kSComInterface, kSComOut), &ICardReader::iid}};
constexpr sComParamDesc kOutSecCredentials[] = {{scom_param(kSComInterface, kSComOut), &kISecCredentialsIid}};
constexpr sComParamDesc kInI8OutU16[] = {
    {scom_param(kSComI8, kSComIn), nullptr},
    {scom_param(kSComU16, kSComOut), nullptr},
};
constexpr sComParamDesc kInI8OutI32[] = {
    {scom_param(kSComI8, kSComIn), nullptr},
    {scom_param(kSComI32, kSComOut), nullptr},
};
constexpr sComParamDesc kInU32OutI32OutI32[] = {
    {scom_param(kSComU32, kSComIn), nullptr},
    {scom_param(kSComI32, kSComOut), nullptr},
    {scom_param(kSComI32, kSComOut), nullptr},
};
constexpr sComParamDesc kInI8OutU16OutU16[] = {
    {scom_param(kSComI8, kSComIn), nullptr},
    {scom_param(kSComU16, kSComOut), nullptr},
    {scom_param(kSComU16, kSComOut), nullptr},
};
constexpr sComParamDesc kOutU16[] = {{scom_param(kSComU16, kSComOut), nullptr}};
constexpr sComParamDesc kInI8OutTime[] = {
    {scom_param(kSComI8, kSComIn), nullptr},
    {scom_param(kSComStruct, kSComOut), &scom_desc::TTime},
};
constexpr sComParamDesc kInStringInI8[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComI8, kSComIn), nullptr},
};
constexpr sComParamDesc kInStringInStringInI8[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComI8, kSComIn), nullptr},
};
constexpr sComParamDesc kInI32OutBase[] = {
    {scom_param(kSComI32, kSComIn), nullptr},
    {scom_param(kSComInterface, kSComOut), &IBase::iid},
};
constexpr sComParamDesc kInStringInI32InBase[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComI32, kSComIn), nullptr},
    {scom_param(kSComInterface, kSComIn), &IBase::iid},
};
constexpr sComParamDesc kOutIssuer[] = {{scom_param(kSComInterface, kSComOut), &kICardIssuerIid}};
constexpr sComParamDesc kOutCardCardDevice[] = {{scom_param(kSComInterface, kSComOut), &kICardCardDeviceIid}};
constexpr sComParamDesc kOutBuffer[] = {{scom_param(kSComStruct, kSComOut), &scom_desc::TBuffer}};
constexpr sComParamDesc kInI8OutBuffer[] = {
    {scom_param(kSComI8, kSComIn), nullptr},
    {scom_param(kSComStruct, kSComOut), &scom_desc::TBuffer},
};
constexpr sComParamDesc kInI8[] = {{scom_param(kSComI8, kSComIn), nullptr}};
constexpr sComParamDesc kOutAlgAlgorithm[] = {{scom_param(kSComInterface, kSComOut), &IAlgAlgorithm::iid}};
constexpr sComParamDesc kOutAlgKey[] = {{scom_param(kSComInterface, kSComOut), &IAlgKey::iid}};
constexpr sComParamDesc kInStringInI32OutI32[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComI32, kSComIn), nullptr},
    {scom_param(kSComI32, kSComOut), nullptr},
};
constexpr sComParamDesc kInStringInI32InAny[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComI32, kSComIn), nullptr},
    {scom_param(kSComAnyValue, kSComIn), nullptr},
};
constexpr sComParamDesc kOutAlgPublicKey[] = {{scom_param(kSComInterface, kSComOut), &IAlgPublicKey::iid}};
constexpr sComParamDesc kInBufferInBufferOutAlgSign[] = {
    {scom_param(kSComStruct, kSComIn), &scom_desc::TBuffer},
    {scom_param(kSComStruct, kSComIn), &scom_desc::TBuffer},
    {scom_param(kSComInterface, kSComOut), &IAlgSign::iid},
};
constexpr sComParamDesc kInBufferOutBuffer[] = {
    {scom_param(kSComStruct, kSComIn), &scom_desc::TBuffer},
    {scom_param(kSComStruct, kSComOut), &scom_desc::TBuffer},
};
constexpr sComParamDesc kInStringOutBuffer[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComStruct, kSComOut), &scom_desc::TBuffer},
};
constexpr sComParamDesc kInStringInBuffer[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComStruct, kSComIn), &scom_desc::TBuffer},
};
constexpr sComParamDesc kInBuffer[] = {{scom_param(kSComStruct, kSComIn), &scom_desc::TBuffer}};
constexpr sComParamDesc kInAlgPrivateKey[] = {{scom_param(kSComInterface, kSComIn), &IAlgPrivateKey::iid}};
constexpr sComParamDesc kInAlgPublicKey[] = {{scom_param(kSComInterface, kSComIn), &IAlgPublicKey::iid}};
constexpr sComParamDesc kOutI32OutI32[] = {
    {scom_param(kSComI32, kSComOut), nullptr},
    {scom_param(kSComI32, kSComOut), nullptr},
};
constexpr sComParamDesc kInStringInI32OutBase[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComI32, kSComIn), nullptr},
    {scom_param(kSComInterface, kSComOut), &IBase::iid},
};
constexpr sComParamDesc kInOutBaseOutStringOutI32[] = {
    {scom_param(kSComInterface, kSComInOut), &IBase::iid},
    {scom_param(kSComString, kSComOut), nullptr},
    {scom_param(kSComI32, kSComOut), nullptr},
};
constexpr sComParamDesc kInStringInSecCredentialProvider[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComInterface, kSComIn), &ISecCredentialProvider::iid},
};
constexpr sComParamDesc kInStringInString[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComString, kSComIn), nullptr},
};
constexpr sComParamDesc kInOutBaseOutString[] = {
    {scom_param(kSComInterface, kSComInOut), &IBase::iid},
    {scom_param(kSComString, kSComOut), nullptr},
};
constexpr sComParamDesc kInStringOutSecCredentialProvider[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComInterface, kSComOut), &ISecCredentialProvider::iid},
};
constexpr sComParamDesc kInOutBaseOutStringOutI32OutI32[] = {
    {scom_param(kSComInterface, kSComInOut), &IBase::iid},
    {scom_param(kSComString, kSComOut), nullptr},
    {scom_param(kSComI32, kSComOut), nullptr},
    {scom_param(kSComI32, kSComOut), nullptr},
};
constexpr sComParamDesc kOutStringOutBase[] = {
    {scom_param(kSComString, kSComOut), nullptr},
    {scom_param(kSComInterface, kSComOut), &IBase::iid},
};
constexpr sComParamDesc kInAny[] = {{scom_param(kSComAnyValue, kSComIn), nullptr}};
constexpr sComParamDesc kInU32OutU16[] = {
    {scom_param(kSComU32, kSComIn), nullptr},
    {scom_param(kSComU16, kSComOut), nullptr},
};
constexpr sComParamDesc kInSecCredentials[] = {{scom_param(kSComInterface, kSComIn), &kISecCredentialsIid}};
constexpr sComParamDesc kInAnyOutSecCredentials[] = {
    {scom_param(kSComAnyValue, kSComIn), nullptr},
    {scom_param(kSComInterface, kSComOut), &kISecCredentialsIid},
};
constexpr sComParamDesc kOutUserContext[] = {{scom_param(kSComStruct, kSComOut), &kSessionUserContextDesc}};
constexpr sComParamDesc kInBase[] = {{scom_param(kSComInterface, kSComIn), &IBase::iid}};
constexpr sComParamDesc kInOutBaseOutStringOutI32OutSecCredentials[] = {
    {scom_param(kSComInterface, kSComInOut), &IBase::iid},
    {scom_param(kSComString, kSComOut), nullptr},
    {scom_param(kSComI32, kSComOut), nullptr},
    {scom_param(kSComInterface, kSComOut), &kISecCredentialsIid},
};
constexpr sComParamDesc kOutCertCertificate[] = {{scom_param(kSComInterface, kSComOut), &ICertCertificate::iid}};
constexpr sComParamDesc kInSecCredentialsInI32[] = {
    {scom_param(kSComInterface, kSComIn), &kISecCredentialsIid},
    {scom_param(kSComI32, kSComIn), nullptr},
};
constexpr sComParamDesc kInStringInI32OutString[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComI32, kSComIn), nullptr},
    {scom_param(kSComString, kSComOut), nullptr},
};
constexpr sComParamDesc kInStringInI32OutSecCredentialsInI32InCredCallback[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComI32, kSComIn), nullptr},
    {scom_param(kSComInterface, kSComOut), &kISecCredentialsIid},
    {scom_param(kSComI32, kSComIn), nullptr},
    {scom_param(kSComInterface, kSComIn), &ICredCallback::iid},
};
constexpr sComParamDesc kInStringInI32OutSecCredentials[] = {
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComI32, kSComIn), nullptr},
    {scom_param(kSComInterface, kSComOut), &kISecCredentialsIid},
};
constexpr sComParamDesc kInSecCredentialsInStringInI32InCredCallback[] = {
    {scom_param(kSComInterface, kSComIn), &kISecCredentialsIid},
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComI32, kSComIn), nullptr},
    {scom_param(kSComInterface, kSComIn), &ICredCallback::iid},
};
constexpr sComParamDesc kInSecCredentialsInI16InI32InCredCallback[] = {
    {scom_param(kSComInterface, kSComIn), &kISecCredentialsIid},
    {scom_param(kSComI16, kSComIn), nullptr},
    {scom_param(kSComI32, kSComIn), nullptr},
    {scom_param(kSComInterface, kSComIn), &ICredCallback::iid},
};
constexpr sComParamDesc kInI32InStringInStringInI32[] = {
    {scom_param(kSComI32, kSComIn), nullptr},
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComString, kSComIn), nullptr},
    {scom_param(kSComI32, kSComIn), nullptr},
};
constexpr sComParamDesc kInI16[] = {{scom_param(kSComI16, kSComIn), nullptr}};
constexpr sComParamDesc kInI32InI32[] = {
    {scom_param(kSComI32, kSComIn), nullptr},
    {scom_param(kSComI32, kSComIn), nullptr},
};
constexpr sComParamDesc kInI32OutString[] = {
    {scom_param(kSComI32, kSComIn), nullptr},
    {scom_param(kSComString, kSComOut), nullptr},
};
constexpr sComParamDesc kInCredCallback[] = {{scom_param(kSComInterface, kSComIn), &ICredCallback::iid}};
constexpr sComParamDesc kInUiLogonHelper[] = {{scom_param(kSComInterface, kSComIn), &IUiLogonHelper::iid}};

constexpr sComMethodDesc kICardCardServerMethods[] = {
    {"connect_manager", 1, kInCardCallback},
    {"disconnect_manager", 1, kInCardCallback},
    {"get_reader_count", 1, kOutI16},
    {"list_readers", 3, kInOutBaseOutI32OutString},
    {"open_reader", 3, kInStringInI32OutCardReader},
    {"open_reader_excl", 2, kInStringOutCardReader},
    {"open_reader_with_card", 3, kInStringInI32OutCardReader},
    {"refresh_readers", 1, kInI32},
    {"stop_readers", 0, nullptr},
    {"start_readers", 0, nullptr},
};
sComInterfaceDesc g_CardCardServer{&ICardCardServer::iid, std::size(kICardCardServerMethods),
                                   kICardCardServerMethods, nullptr};

constexpr sComMethodDesc kICardCallbackMethods[] = {
    {"reader_in", 1, kInString},
    {"reader_out", 1, kInString},
    {"reader_event", 2, kInStringInI32},
    {"card_in", 1, kInString},
    {"card_out", 1, kInString},
};
sComInterfaceDesc g_CardCallback{&ICardCallback::iid, std::size(kICardCallbackMethods),
                                 kICardCallbackMethods, nullptr};

constexpr sComMethodDesc kICardReaderMethods[] = {
    {"reader_type", 1, kOutI32},
    {"get_name", 1, kOutString},
    {"card_present", 1, kOutI32},
    {"open_card", 1, kOutCardCard},
    {"get_server", 1, kOutCardCardServer},
    {"driver_name", 1, kOutString},
    {"locked", 1, kOutI32},
    {"get_info", 2, kInI32OutBuffer},
};
sComInterfaceDesc g_CardReader{&ICardReader::iid, std::size(kICardReaderMethods), kICardReaderMethods, nullptr};

constexpr sComMethodDesc kICardCardMethods[] = {
    {"get_in_reader", 1, kOutString},
    {"get_card_name", 1, kOutString},
    {"get_card_life_cycle", 1, kOutI32},
    {"get_card_status", 1, kOutI32},
    {"present", 1, kOutI32},
    {"get_reader", 1, kOutCardReader},
    {"get_card_number", 1, kOutString},
    {"identify", 1, kOutSecCredentials},
    {"pin_remain", 2, kInI8OutU16},
    {"pin_unblock_remain", 2, kInI8OutU16},
    {"pin_needed", 2, kInI8OutI32},
    {"pin_needed_ex", 3, kInU32OutI32OutI32},
    {"pin_length", 3, kInI8OutU16OutU16},
    {"pin_files", 1, kOutU16},
    {"pin_change_status", 2, kInI8OutI32},
    {"pin_change_date", 2, kInI8OutTime},
    {"verify_pin", 2, kInStringInI8},
    {"change_pin", 3, kInStringInStringInI8},
    {"unblock_pin", 3, kInStringInStringInI8},
    {"create_object", 2, kInI32OutBase},
    {"add_object", 3, kInStringInI32InBase},
    {"delete_object", 2, kInStringInI32},
    {"write", 0, nullptr},
    {"write", 1, kOutIssuer},
    {"get_card_device", 1, kOutCardCardDevice},
    {"read_nadrix_file", 1, kOutBuffer},
    {"read_encrypted_pin", 2, kInI8OutBuffer},
    {"read_mothercard_publickey", 1, kOutBuffer},
    {"set_pin_change_status", 2, kInI8OutI32},
    {"verify_pin_pinpad", 1, kInI8},
};
sComInterfaceDesc g_CardCard{&ICardCard::iid, std::size(kICardCardMethods), kICardCardMethods, nullptr};

constexpr sComMethodDesc kIAlgKeyMethods[] = {
    {"get_alg", 1, kOutAlgAlgorithm},
    {"clone", 1, kOutAlgKey},
};
sComInterfaceDesc g_AlgKey{&IAlgKey::iid, std::size(kIAlgKeyMethods), kIAlgKeyMethods, nullptr};

constexpr sComMethodDesc kISecCredentialExternalAuthMethods[] = {
    {"query ", 3, kInStringInI32OutI32},
    {"external_auth", 3, kInStringInI32InAny},
};
sComInterfaceDesc g_SecCredentialExternalAuth{&ISecCredentialExternalAuth::iid,
                                              std::size(kISecCredentialExternalAuthMethods),
                                              kISecCredentialExternalAuthMethods, nullptr};

// After the 2 methods of IAlgKey.
constexpr sComMethodDesc kIAlgPrivateKeyOwn[] = {
    {"get_keysize", 1, kOutI32},
    {"get_data", 1, kOutBuffer},
    {"get_public_key", 1, kOutAlgPublicKey},
    {"sign", 3, kInBufferInBufferOutAlgSign},
    {"unwrap", 2, kInBufferOutBuffer},
    {"encrypt", 2, kInBufferOutBuffer},
    {"get_info", 2, kInStringOutBuffer},
    {"set_info", 2, kInStringInBuffer},
};
constexpr auto kIAlgPrivateKeyMethods = extend(kIAlgKeyMethods, kIAlgPrivateKeyOwn);
sComInterfaceDesc g_AlgPrivateKey{&IAlgPrivateKey::iid, kIAlgPrivateKeyMethods.size(),
                                  kIAlgPrivateKeyMethods.data(), &g_AlgKey};

// After the 2 methods of IAlgKey.
constexpr sComMethodDesc kIAlgPublicKeyOwn[] = {
    {"get_keysize", 1, kOutI32},
    {"get_data", 1, kOutBuffer},
    {"verify", 3, kInBufferInBufferOutAlgSign},
    {"wrap", 2, kInBufferOutBuffer},
    {"decrypt", 2, kInBufferOutBuffer},
    {"get_info", 2, kInStringOutBuffer},
    {"set_info", 2, kInStringInBuffer},
};
constexpr auto kIAlgPublicKeyMethods = extend(kIAlgKeyMethods, kIAlgPublicKeyOwn);
sComInterfaceDesc g_AlgPublicKey{&IAlgPublicKey::iid, kIAlgPublicKeyMethods.size(),
                                 kIAlgPublicKeyMethods.data(), &g_AlgKey};

constexpr sComMethodDesc kIAlgAlgorithmMethods[] = {
    {"create", 1, kInBuffer},
    {"get_id", 1, kOutBuffer},
    {"get_parameters", 1, kOutBuffer},
    {"get_name", 1, kOutString},
    {"get_type", 1, kOutI32},
};
sComInterfaceDesc g_AlgAlgorithm{&IAlgAlgorithm::iid, std::size(kIAlgAlgorithmMethods),
                                 kIAlgAlgorithmMethods, nullptr};

// After the 5 methods of IAlgAlgorithm.
constexpr sComMethodDesc kIAlgSignOwn[] = {
    {"init_sign", 1, kInAlgPrivateKey},
    {"init_verify", 1, kInAlgPublicKey},
    {"update", 1, kInBuffer},
    {"final_sign", 2, kInBufferOutBuffer},
    {"final_verify", 2, kInBufferOutBuffer},
};
constexpr auto kIAlgSignMethods = extend(kIAlgAlgorithmMethods, kIAlgSignOwn);
sComInterfaceDesc g_AlgSign{&IAlgSign::iid, kIAlgSignMethods.size(), kIAlgSignMethods.data(), &g_AlgAlgorithm};

constexpr sComMethodDesc kISecCredentialsMethods[] = {
    {"get_id", 1, kOutString},
    {"get_type", 2, kOutI32OutI32},
    {"lookup", 3, kInStringInI32OutBase},
    {"list_objects_old", 3, kInOutBaseOutStringOutI32},
    {"export", 2, kInStringOutBuffer},
    {"import", 1, kInBuffer},
    {"register_object", 3, kInStringInI32InBase},
    {"unregister_object", 2, kInStringInI32},
    {"register_provider", 2, kInStringInSecCredentialProvider},
    {"unregister_provider", 1, kInString},
    {"load_provider", 2, kInStringInString},
    {"list_providers", 2, kInOutBaseOutString},
    {"lookup_provider", 2, kInStringOutSecCredentialProvider},
    {"list_objects", 4, kInOutBaseOutStringOutI32OutI32},
};
sComInterfaceDesc g_SecCredentials{&kISecCredentialsIid, std::size(kISecCredentialsMethods),
                                   kISecCredentialsMethods, nullptr};

constexpr sComMethodDesc kISecSessionMethods[] = {
    {"lock_request", 0, nullptr},
    {"get_logon_device", 2, kOutStringOutBase},
    {"disable", 0, nullptr},
    {"enable", 0, nullptr},
    {"reauth", 1, kInAny},
    {"check_password_change", 0, nullptr},
    {"pin_remain", 2, kInU32OutU16},
    {"get_cache_status", 1, kOutI32},
    {"get_logon_server", 1, kOutString},
    {"get_current_cred", 1, kOutSecCredentials},
};
sComInterfaceDesc g_SecSession{&kISecSessionIid, std::size(kISecSessionMethods), kISecSessionMethods, nullptr};

// After the 10 methods of ISecSession.
constexpr sComMethodDesc kISecSessionControlOwn[] = {
    {"list_logon_device", 3, kInOutBaseOutStringOutI32},
    {"select_logon_credential", 1, kInSecCredentials},
    {"select_logon_device", 1, kInString},
    {"get_status", 1, kOutI32},
    {"is_pin_needed", 1, kOutI32},
    {"logon", 2, kInAnyOutSecCredentials},
    {"select_logon_identity", 1, kInString},
    {"lock", 0, nullptr},
    {"unlock", 1, kInAny},
    {"reconnect", 0, nullptr},
    {"disconnect", 0, nullptr},
    {"logoff", 0, nullptr},
    {"get_user_context", 1, kOutUserContext},
    {"set_card_server", 1, kInBase},
    {"set_reauth_time", 1, kInI32},
    {"update_auth", 1, kInAny},
    {"ignore_cached_pin", 0, nullptr},
    {"disable_card_mon", 0, nullptr},
    {"list_logon_creds", 4, kInOutBaseOutStringOutI32OutSecCredentials},
};
constexpr auto kISecSessionControlMethods = extend(kISecSessionMethods, kISecSessionControlOwn);
sComInterfaceDesc g_SecSessionControl{&kISecSessionControlIid, kISecSessionControlMethods.size(),
                                      kISecSessionControlMethods.data(), &g_SecSession};

constexpr sComMethodDesc kISecLogonManagerMethods[] = {
    {"status_update", 1, kInI32},
    {"lock_request", 0, nullptr},
    {"unlock_request", 0, nullptr},
    {"logoff_request", 0, nullptr},
    {"cancel_request", 0, nullptr},
    {"status_callback", 1, kInString},
};
sComInterfaceDesc g_SecLogonManager{&kISecLogonManagerIid, std::size(kISecLogonManagerMethods),
                                    kISecLogonManagerMethods, nullptr};

constexpr sComMethodDesc kISecIdentityMethods[] = {
    {"get_display_name", 1, kOutString},
    {"get_userid", 1, kOutString},
    {"get_password", 1, kOutString},
    {"get_old_password", 1, kOutString},
    {"get_parameters", 1, kOutString},
    {"change_password", 1, kOutString},
    {"get_certificate", 1, kOutCertCertificate},
};
sComInterfaceDesc g_SecIdentity{&kISecIdentityIid, std::size(kISecIdentityMethods), kISecIdentityMethods, nullptr};

constexpr sComMethodDesc kICredCallbackMethods[] = {
    {"on_cred_callback", 2, kInSecCredentialsInI32},
};
sComInterfaceDesc g_CredCallback{&ICredCallback::iid, std::size(kICredCallbackMethods),
                                 kICredCallbackMethods, nullptr};

constexpr sComMethodDesc kIUiLogonHelperMethods[] = {
    {"select_reader", 3, kInStringInI32OutString},
    {"select_auth_cred", 5, kInStringInI32OutSecCredentialsInI32InCredCallback},
    {"select_sign_cred ", 3, kInStringInI32OutSecCredentials},
    {"authenticate_signature_cred", 4, kInSecCredentialsInStringInI32InCredCallback},
    {"display_enter_pin", 4, kInSecCredentialsInI16InI32InCredCallback},
    {"display", 4, kInI32InStringInStringInI32},
    {"force_pin", 1, kInI16},
    {"display_error", 2, kInI32InI32},
    {"get_text", 2, kInI32OutString},
    {"cancel_dialog", 1, kInCredCallback},
};
sComInterfaceDesc g_UiLogonHelper{&IUiLogonHelper::iid, std::size(kIUiLogonHelperMethods),
                                  kIUiLogonHelperMethods, nullptr};

constexpr sComMethodDesc kIUiServiceMethods[] = {
    {"register_logonhelper", 1, kInUiLogonHelper},
};
sComInterfaceDesc g_UiService{&IUiService::iid, std::size(kIUiServiceMethods), kIUiServiceMethods, nullptr};
// Every descriptor in registration order; the root is entered by sCom
// itself when its context is made.
const sComInterfaceDesc* const kAll[] = {
    &g_CardCardServer, &g_CardCallback, &g_CardReader, &g_CardCard, &g_AlgKey,
    &g_SecCredentialExternalAuth, &g_AlgPrivateKey, &g_AlgPublicKey, &g_AlgAlgorithm, &g_AlgSign,
    &scom_root_descriptor(),
    &g_SecCredentials, &g_SecSession, &g_SecSessionControl, &g_SecLogonManager, &g_SecIdentity,
    &g_CredCallback, &g_UiLogonHelper, &g_UiService,
};

} // namespace

const sComStructDesc& session_user_context_descriptor() noexcept { return kSessionUserContextDesc; }

std::span<const sComInterfaceDesc* const> load_descriptors() noexcept { return kAll; }

namespace load_detail {

void register_card_and_algorithm_descriptors() {
    for (sComInterfaceDesc* d : {&g_CardCardServer, &g_CardCallback, &g_CardReader, &g_CardCard, &g_AlgKey,
                                 &g_SecCredentialExternalAuth, &g_AlgPrivateKey, &g_AlgPublicKey, &g_AlgAlgorithm,
                                 &g_AlgSign})
        sComAddInterface(d);
}

void register_credential_descriptors() {
    for (sComInterfaceDesc* d : {&g_SecCredentials, &g_SecSession, &g_SecSessionControl, &g_SecLogonManager,
                                 &g_SecIdentity})
        sComAddInterface(d);
}

void register_logon_helper_descriptors() {
    for (sComInterfaceDesc* d : {&g_CredCallback, &g_UiLogonHelper, &g_UiService}) sComAddInterface(d);
}

} // namespace load_detail
} // namespace vesk

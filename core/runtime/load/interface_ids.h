#pragma once
// Identifiers of the interfaces that cross process boundaries and have no
// C++ declaration in the tree yet (the card, session, logon and dialog
// interfaces). Interfaces that are declared carry their own `iid`.
#include "core/runtime/base/object_model.h"

namespace vesk {

inline constexpr IID kICardCardServerIid = make_guid("EAE96EA2-2A25-4A85-ABF7-B633D152EF54");
inline constexpr IID kICardCallbackIid = make_guid("5772B0C0-EDB8-4C35-85D0-6E4C89D582A5");
inline constexpr IID kICardReaderIid = make_guid("5FB8D45A-8C1E-4B12-BC3D-3FA27C2A2E47");
inline constexpr IID kICardCardIid = make_guid("67441B92-4AC1-40A4-999D-C313B8891752");
inline constexpr IID kICardCardDeviceIid = make_guid("1103CDD1-DF2B-478C-AAAA-CCBC28A83799");
// What the second "write" slot of a card answers: the card's issuer object.
inline constexpr IID kICardIssuerIid = make_guid("2639B913-A139-46CD-A61E-EA1B094C985D");
inline constexpr IID kISecCredentialExternalAuthIid = make_guid("1F924437-2C65-48F2-8CEF-6752129AF4B2");
inline constexpr IID kISecCredentialProviderIid = make_guid("BBE614F4-5836-4375-8257-487882E45D28");
inline constexpr IID kISecSessionIid = make_guid("3343CA08-D69D-4EC1-BDEC-F7FC6D6DF20D");
inline constexpr IID kISecSessionControlIid = make_guid("2EC7AA47-E3DA-4619-BF0F-89A3650E6983");
inline constexpr IID kISecLogonManagerIid = make_guid("9DC99C25-E7E0-4703-B4E2-A5AF8B189B2A");
inline constexpr IID kISecIdentityIid = make_guid("70FCC687-481B-4BF6-B229-EADD081B3080");
inline constexpr IID kICredCallbackIid = make_guid("25A82B41-11B1-4D6C-8EE5-A93FA1FF0AB3");
inline constexpr IID kIUiLogonHelperIid = make_guid("E2D48950-F247-4F68-BB2E-B83529E1E1BC");
inline constexpr IID kIUiServiceIid = make_guid("7D9113A2-42CD-4488-AE91-175B7579F980");

} // namespace vesk

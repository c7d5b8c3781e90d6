// A provider module without CPDuplicateKey: the host must refuse it.
#include "platform/capi/host/provider.h"

using namespace vesk::capi;

// Turns one list of names and signatures into exported provider entry points that report failure
// and do nothing else. The list is a macro taking another macro, so STUB_ENTRY decides what each
// row becomes. C linkage keeps the names unmangled and default visibility exports them even when
// the build hides symbols, so a lookup by name finds every entry in the list.
#define STUB_ENTRY(name, ret, args) \
    extern "C" __attribute__((visibility("default"))) ret name args { return FALSE; }
// CPDuplicateKey must stay out of this list, since its absence is what the module exists to show;
// any other entry dropped would give a refusal for a different reason. Each parameter list is in
// parentheses so that its commas do not split the macro argument.
#define VESK_STUB_ENTRIES(X)                                                                       \
    X(CPAcquireContext, BOOL, (HCRYPTPROV*, LPCSTR, DWORD, VTableProvStruc*))                      \
    X(CPReleaseContext, BOOL, (HCRYPTPROV, DWORD))                                                 \
    X(CPGenKey, BOOL, (HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*))                                     \
    X(CPDeriveKey, BOOL, (HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*))                      \
    X(CPDestroyKey, BOOL, (HCRYPTPROV, HCRYPTKEY))                                                 \
    X(CPSetKeyParam, BOOL, (HCRYPTPROV, HCRYPTKEY, DWORD, const BYTE*, DWORD))                     \
    X(CPGetKeyParam, BOOL, (HCRYPTPROV, HCRYPTKEY, DWORD, BYTE*, DWORD*, DWORD))                   \
    X(CPSetProvParam, BOOL, (HCRYPTPROV, DWORD, const BYTE*, DWORD))                               \
    X(CPGetProvParam, BOOL, (HCRYPTPROV, DWORD, BYTE*, DWORD*, DWORD))                             \
    X(CPSetHashParam, BOOL, (HCRYPTPROV, HCRYPTHASH, DWORD, const BYTE*, DWORD))                   \
    X(CPGetHashParam, BOOL, (HCRYPTPROV, HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD))                 \
    X(CPExportKey, BOOL, (HCRYPTPROV, HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*))          \
    X(CPImportKey, BOOL, (HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*))           \
    X(CPEncrypt, BOOL, (HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*, DWORD))     \
    X(CPDecrypt, BOOL, (HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*))            \
    X(CPCreateHash, BOOL, (HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*))                     \
    X(CPHashData, BOOL, (HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, DWORD))                       \
    X(CPHashSessionKey, BOOL, (HCRYPTPROV, HCRYPTHASH, HCRYPTKEY, DWORD))                          \
    X(CPSignHash, BOOL, (HCRYPTPROV, HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*))            \
    X(CPDestroyHash, BOOL, (HCRYPTPROV, HCRYPTHASH))                                               \
    X(CPVerifySignature, BOOL, (HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCWSTR, DWORD)) \
    X(CPGenRandom, BOOL, (HCRYPTPROV, DWORD, BYTE*))                                               \
    X(CPGetUserKey, BOOL, (HCRYPTPROV, DWORD, HCRYPTKEY*))                                         \
    X(CPDuplicateHash, BOOL, (HCRYPTPROV, HCRYPTHASH, DWORD*, DWORD, HCRYPTHASH*))
// Defines the functions, one per row: the CPReleaseContext row becomes BOOL
// CPReleaseContext(HCRYPTPROV, DWORD) { return FALSE; }. No semicolon is needed, as each row is a
// complete definition.
VESK_STUB_ENTRIES(STUB_ENTRY)

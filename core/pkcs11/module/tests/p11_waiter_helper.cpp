// p11_waiter_helper N: a PKCS#11 application in a process of its own. It
// initialises the module, lists the slots, prints "waiting" and then one
// line "event <rv> <slot>" for each of N blocking C_WaitForSlotEvent calls.
#include <cstdio>
#include <cstdlib>

#include <p11-kit/pkcs11.h>

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1;
    CK_FUNCTION_LIST* f = nullptr;
    if (C_GetFunctionList(&f) != CKR_OK) return 2;
    CK_RV rv = f->C_Initialize(nullptr);
    std::printf("init %lu\n", rv);
    if (rv != CKR_OK) return 1;
    CK_ULONG n = 0;
    rv = f->C_GetSlotList(CK_FALSE, nullptr, &n);
    std::printf("slots %lu %lu\nwaiting\n", rv, n);
    std::fflush(stdout);
    for (int i = 0; i < count; ++i) {
        CK_SLOT_ID slot = 9999;
        rv = f->C_WaitForSlotEvent(0, &slot, nullptr);
        std::printf("event %lu %lu\n", rv, slot);
        std::fflush(stdout);
    }
    return f->C_Finalize(nullptr) == CKR_OK ? 0 : 1;
}

// "Vesk-keys-store": a keys store of the engine's class that hands every
// call to an xmlsec1 simple keys store it owns.
#include "xmlsec-engine/engine_internal.h"

namespace {

// Gives the engine its own keys store class while an inner store does the work. One pointer sits
// directly behind the xmlSecKeyStore header, so the object's size is header plus pointer, and the
// check macro demands that size before the slot is touched. Initialize fills the slot with a new
// inner store, FindKey passes look-ups to it and Finalize destroys it, so a look-up works only
// between those two.
constexpr xmlSecSize kKeysStoreSize = sizeof(xmlSecKeyStore) + sizeof(xmlSecKeyStorePtr);

xmlSecKeyStorePtr* wrapped(xmlSecKeyStorePtr store) {
    return vesk::xmlsig::context_behind<xmlSecKeyStorePtr>(store, sizeof(xmlSecKeyStore));
}

// A void function passes an empty `ret`, as Finalize does.
#define VESK_CHECK_KEYS_STORE(store, ret)                                                                   \
    VESK_XMLSEC_CHECK(xmlSecKeyStoreCheckId((store), xmlSecVeskKeysStoreId) &&                              \
                          xmlSecKeyStoreCheckSize((store), kKeysStoreSize),                                 \
                      nullptr, "xmlSecKeyStoreCheckId(store, xmlSecVeskKeysStoreId)", ret)

int xmlSecVeskKeysStoreInitialize(xmlSecKeyStorePtr store) {
    VESK_CHECK_KEYS_STORE(store, -1);
    xmlSecKeyStorePtr* ss = wrapped(store);
    // The slot must still be null, or an inner store already held there would be lost; xmlsec1
    // zeroes a new object before it calls this function.
    VESK_XMLSEC_CHECK(*ss == nullptr, xmlSecErrorsSafeString(xmlSecKeyStoreGetName(store)), "(*ss == NULL)", -1);
    *ss = xmlSecKeyStoreCreate(xmlSecSimpleKeysStoreId);
    if (!*ss) {
        VESK_XMLSEC_ERROR(xmlSecErrorsSafeString(xmlSecKeyStoreGetName(store)), "xmlSecKeyStoreCreate",
                          XMLSEC_ERRORS_R_XMLSEC_FAILED, "xmlSecSimpleKeysStoreId");
        return -1;
    }
    return 0;
}

void xmlSecVeskKeysStoreFinalize(xmlSecKeyStorePtr store) {
    VESK_CHECK_KEYS_STORE(store, );
    xmlSecKeyStorePtr* ss = wrapped(store);
    VESK_XMLSEC_CHECK_VOID(*ss != nullptr, xmlSecErrorsSafeString(xmlSecKeyStoreGetName(store)), "(*ss != NULL)");
    // The object owns the inner store, so the keys in it go with it.
    xmlSecKeyStoreDestroy(*ss);
    *ss = nullptr;
}

xmlSecKeyPtr xmlSecVeskKeysStoreFindKey(xmlSecKeyStorePtr store, const xmlChar* name, xmlSecKeyInfoCtxPtr keyInfoCtx) {
    VESK_CHECK_KEYS_STORE(store, nullptr);
    VESK_XMLSEC_CHECK(keyInfoCtx != nullptr, xmlSecErrorsSafeString(xmlSecKeyStoreGetName(store)),
                      "keyInfoCtx != NULL", nullptr);
    xmlSecKeyStorePtr* ss = wrapped(store);
    VESK_XMLSEC_CHECK(*ss != nullptr, xmlSecErrorsSafeString(xmlSecKeyStoreGetName(store)), "(*ss != NULL)",
                      nullptr);
    // A key that is found belongs to the caller, who must destroy it.
    return xmlSecKeyStoreFindKey(*ss, name, keyInfoCtx);
}

xmlSecKeyStoreKlass g_keys_store_klass = {
    sizeof(xmlSecKeyStoreKlass),
    kKeysStoreSize,
    BAD_CAST "Vesk-keys-store",
    xmlSecVeskKeysStoreInitialize,
    xmlSecVeskKeysStoreFinalize,
    xmlSecVeskKeysStoreFindKey,
    nullptr,
    nullptr,
};

} // namespace

xmlSecKeyStoreId xmlSecVeskKeysStoreGetKlass(void) { return &g_keys_store_klass; }

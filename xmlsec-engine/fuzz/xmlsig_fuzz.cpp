// libFuzzer target for the verification of a document through its KeyInfo,
// as `vesk-xmlsig verify --keyinfo` runs it: the input is the document; its
// Signature is verified with a keys manager holding the engine's keys store
// and X.509 store, so the X509Data children, the certificates, the key
// extraction, the digests and the signature value all come from the input.
// The fuzz build trusts every certificate (xmlsig_fuzz_stubs.cpp), so that a
// document whose certificate decodes reaches the signature check. It looks
// for crashes, leaks and endless loops.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <libxml/parser.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include "algorithms/plugin/module.h"
#include "xmlsec-engine/xmlsec_vesk.h"

namespace {

void quiet(void*, const char*, ...) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (VeskInitModule() != 0 || vesk_xmlsec_start() < 0) {
        std::fprintf(stderr, "set-up failed\n");
        std::abort();
    }
    xmlSetGenericErrorFunc(nullptr, quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) return 0;
    xmlDocPtr doc = xmlReadMemory(reinterpret_cast<const char*>(data), static_cast<int>(size), "fuzz.xml", nullptr,
                                  XML_PARSE_NONET);
    if (!doc) return 0;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    xmlNodePtr sig = root ? xmlSecFindNode(root, xmlSecNodeSignature, xmlSecDSigNs) : nullptr;
    if (sig) {
        xmlSecKeysMngrPtr mngr = xmlSecKeysMngrCreate();
        xmlSecKeyStorePtr keys = xmlSecKeyStoreCreate(xmlSecVeskKeysStoreId);
        xmlSecKeyDataStorePtr store = xmlSecKeyDataStoreCreate(xmlSecVeskX509StoreId);
        if (!mngr || !keys || !store || xmlSecKeysMngrAdoptKeysStore(mngr, keys) < 0 ||
            xmlSecKeysMngrAdoptDataStore(mngr, store) < 0) {
            std::fprintf(stderr, "keys manager set-up failed\n");
            std::abort();
        }
        mngr->getKey = xmlSecKeysMngrGetKey;
        xmlSecDSigCtxPtr ctx = xmlSecDSigCtxCreate(mngr);
        if (!ctx) std::abort();
        (void)xmlSecDSigCtxVerify(ctx, sig);
        xmlSecDSigCtxDestroy(ctx);
        xmlSecKeysMngrDestroy(mngr);
    }
    xmlFreeDoc(doc);
    (void)vesk_xmlsec_take_reports();
    return 0;
}

// The engine's start and registration, the SHA-1 and RSA-SHA1 transforms,
// the RSA key data and the key loading functions.
#include <cstdio>
#include <deque>
#include <mutex>

#include <libxml/parser.h>
#include <xmlsec/bn.h>
#include <xmlsec/errors.h>
#include <xmlsec/xmltree.h>

#include "core/asn1/oid.h"
#include "core/card/session/session.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/startup/startup.h"
#include "xmlsec-engine/engine_internal.h"

using namespace vesk;
using namespace vesk::xmlsig;

// --- reports -------------------------------------------------------------------------------------

namespace {

constexpr std::size_t kKeptReports = 64;
thread_local std::deque<VeskXmlsecReport> t_reports;

const char* reason_text(int reason) {
    for (xmlSecSize i = 0; xmlSecErrorsGetMsg(i) != nullptr; ++i)
        if (xmlSecErrorsGetCode(i) == reason) return xmlSecErrorsGetMsg(i);
    return "";
}

const char* or_empty(const char* s) { return s ? s : ""; }

// xmlsec1's reports go to the trace log and to the calling thread's list.
void on_report(const char* file, int line, const char* func, const char* object, const char* subject, int reason,
               const char* msg) {
    VeskXmlsecReport r;
    r.function = or_empty(func);
    r.object = or_empty(object);
    r.subject = or_empty(subject);
    r.reason = reason;
    r.message = or_empty(msg);
    VESK_TRACE(TRC_ERROR, "xmlsec: %s\n", r.text().c_str());
    t_reports.push_back(std::move(r));
    while (t_reports.size() > kKeptReports) t_reports.pop_front();
}

} // namespace

std::string VeskXmlsecReport::text() const {
    return function + ": " + object + ": " + subject + ": " + reason_text(reason) + " (" + std::to_string(reason) +
           "): " + message;
}

std::vector<VeskXmlsecReport> vesk_xmlsec_take_reports() {
    std::vector<VeskXmlsecReport> out(t_reports.begin(), t_reports.end());
    t_reports.clear();
    return out;
}

// --- start and stop ------------------------------------------------------------------------------

namespace {
// Guards the start count and the start and stop sequences.
std::mutex g_start_lock;
int g_starts = 0;
} // namespace

int vesk_xmlsec_start() {
    std::lock_guard guard(g_start_lock);
    if (g_starts > 0) {
        ++g_starts;
        return 0;
    }
    // No global entity substitution: documents come from peers, and their
    // parsers load no external entities.
    xmlInitParser();
    if (xmlSecInit() < 0) {
        VESK_TRACE(TRC_ERROR, "vesk_xmlsec_start: xmlSecInit failed\n");
        return -1;
    }
    xmlSecErrorsSetCallback(on_report);
    if (xmlSecCryptoAppInit(nullptr) < 0) {
        xmlSecShutdown();
        return -1;
    }
    if (xmlSecCryptoInit() < 0) {
        (void)xmlSecCryptoAppShutdown();
        xmlSecShutdown();
        return -1;
    }
    g_starts = 1;
    return 0;
}

void vesk_xmlsec_stop() {
    std::lock_guard guard(g_start_lock);
    if (g_starts == 0 || --g_starts > 0) return;
    (void)xmlSecCryptoAppShutdown();
    xmlSecShutdown();
}

// --- engine entry points -------------------------------------------------------------------------

int xmlSecCryptoAppInit(const char*) {
    if (std::uint32_t rc = VeskInitialize(0)) {
        VESK_XMLSEC_ERROR(nullptr, "VeskInitialize", XMLSEC_ERRORS_R_XMLSEC_FAILED, "error=%lu",
                          static_cast<unsigned long>(rc));
        return -1;
    }
    return 0;
}

int xmlSecCryptoInit(void) {
    if (int ret = xmlSecTransformIdsRegister(xmlSecVeskTransformRsaSha1Id); ret < 0) {
        VESK_XMLSEC_ERROR(nullptr, "xmlSecTransformIdsRegister", XMLSEC_ERRORS_R_XMLSEC_FAILED, "transform=rsa-sha1");
        return ret;
    }
    if (int ret = xmlSecTransformIdsRegister(xmlSecVeskTransformSha1Id); ret < 0) {
        VESK_XMLSEC_ERROR(nullptr, "xmlSecTransformIdsRegister", XMLSEC_ERRORS_R_XMLSEC_FAILED, "transform=sha1");
        return ret;
    }
    if (int ret = xmlSecKeyDataIdsRegister(xmlSecVeskKeyDataX509Id); ret < 0) {
        VESK_XMLSEC_ERROR(nullptr, "xmlSecKeyDataIdsRegister", XMLSEC_ERRORS_R_XMLSEC_FAILED, "klass=x509");
        return ret;
    }
    return 0;
}

int xmlSecCryptoAppShutdown(void) {
    VeskShutdown();
    return 0;
}

// --- SHA-1 digest --------------------------------------------------------------------------------

namespace {

struct DigestContext {
    IAlgHash* hash;
    Buffer digest;
};
constexpr xmlSecSize xmlSecVeskDigestSize = sizeof(xmlSecTransform) + sizeof(DigestContext);

DigestContext* digest_context(xmlSecTransformPtr t) {
    return context_behind<DigestContext>(t, sizeof(xmlSecTransform));
}

bool sign_or_verify(xmlSecTransformPtr t) {
    return t->operation == xmlSecTransformOperationSign || t->operation == xmlSecTransformOperationVerify;
}

// Hands the transform's whole input to `update` (the hash's or the signer's)
// and empties the input; `subject` names the update in the report.
template <class Update>
int consume_input(xmlSecTransformPtr t, const char* subject, Update update) {
    xmlSecBufferPtr in = &t->inBuf;
    const xmlSecSize size = xmlSecBufferGetSize(in);
    if (size == 0) return 0;
    Buffer chunk;
    std::uint32_t rc = copy_bytes(chunk, xmlSecBufferGetData(in), size) ? update(chunk) : E_NO_MEMORY;
    if (rc) {
        VESK_XMLSEC_ERROR(name_of(t), subject, XMLSEC_ERRORS_R_XMLSEC_FAILED, "error=%lu",
                          static_cast<unsigned long>(rc));
        return -1;
    }
    if (xmlSecBufferRemoveHead(in, size) < 0) {
        VESK_XMLSEC_ERROR(name_of(t), "xmlSecBufferRemoveHead", XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%d",
                          static_cast<int>(size));
        return -1;
    }
    return 0;
}

int xmlSecVeskDigestInitialize(xmlSecTransformPtr t) {
    VESK_XMLSEC_CHECK(xmlSecTransformCheckSize(t, xmlSecVeskDigestSize), name_of(t),
                      "xmlSecTransformCheckSize(transform, xmlSecVeskDigestSize)", -1);
    DigestContext* ctx = digest_context(t);
    VESK_XMLSEC_CHECK(ctx->hash == nullptr, name_of(t), "ctx->hash == NULL", -1);
    new (ctx) DigestContext{};
    if (t->id != xmlSecVeskTransformSha1Id) {
        VESK_XMLSEC_ERROR(name_of(t), nullptr, XMLSEC_ERRORS_R_INVALID_TRANSFORM, XMLSEC_ERRORS_NO_MESSAGE);
        return -1;
    }
    Buffer oid, none;
    Ref<IAlgAlgorithm> alg;
    std::uint32_t rc = copy_bytes(oid, oidSha1.data, oidSha1.size) ? VeskAlgFromId(oid, AlgType::hash, none, alg.put())
                                                                    : E_NO_MEMORY;
    if (rc == 0 && alg->query_interface(IAlgHash::iid, reinterpret_cast<void**>(&ctx->hash)) != 0) rc = E_NOT_SUPPORTED;
    if (rc) {
        VESK_XMLSEC_ERROR(name_of(t), "VeskAlgFromId", XMLSEC_ERRORS_R_INVALID_TRANSFORM, "error=%lu",
                          static_cast<unsigned long>(rc));
        return -1;
    }
    return 0;
}

void xmlSecVeskDigestFinalize(xmlSecTransformPtr t) {
    VESK_XMLSEC_CHECK_VOID(xmlSecTransformCheckSize(t, xmlSecVeskDigestSize), name_of(t),
                           "xmlSecTransformCheckSize(transform, xmlSecVeskDigestSize)");
    DigestContext* ctx = digest_context(t);
    if (ctx->hash) ctx->hash->release();
    ctx->~DigestContext();
    std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
}

int xmlSecVeskDigestExecute(xmlSecTransformPtr t, int last, xmlSecTransformCtxPtr tctx) {
    VESK_XMLSEC_CHECK(xmlSecTransformCheckSize(t, xmlSecVeskDigestSize), name_of(t),
                      "xmlSecTransformCheckSize(transform, xmlSecVeskDigestSize)", -1);
    VESK_XMLSEC_CHECK(sign_or_verify(t), name_of(t), "operation sign or verify", -1);
    VESK_XMLSEC_CHECK(tctx != nullptr, name_of(t), "transformCtx != NULL", -1);
    DigestContext* ctx = digest_context(t);
    VESK_XMLSEC_CHECK(ctx->hash != nullptr, name_of(t), "ctx->hash != NULL", -1);
    xmlSecBufferPtr in = &t->inBuf;
    xmlSecBufferPtr out = &t->outBuf;

    if (t->status == xmlSecTransformStatusNone) {
        if (std::uint32_t rc = ctx->hash->init()) {
            VESK_XMLSEC_ERROR(name_of(t), "IAlgHash::init", XMLSEC_ERRORS_R_XMLSEC_FAILED, "error=%lu",
                              static_cast<unsigned long>(rc));
            return -1;
        }
        t->status = xmlSecTransformStatusWorking;
    }
    if (t->status == xmlSecTransformStatusWorking) {
        if (consume_input(t, "IAlgHash::update", [&](const Buffer& b) { return ctx->hash->update(b); }) < 0)
            return -1;
        if (last) {
            if (std::uint32_t rc = ctx->hash->final(ctx->digest)) {
                VESK_XMLSEC_ERROR(name_of(t), "IAlgHash::final", XMLSEC_ERRORS_R_XMLSEC_FAILED, "error=%lu",
                                  static_cast<unsigned long>(rc));
                return -1;
            }
            if (t->operation == xmlSecTransformOperationSign &&
                xmlSecBufferAppend(out, ctx->digest.data, static_cast<xmlSecSize>(ctx->digest.size)) < 0) {
                VESK_XMLSEC_ERROR(name_of(t), "xmlSecBufferAppend", XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%lu",
                                  static_cast<unsigned long>(ctx->digest.size));
                return -1;
            }
            t->status = xmlSecTransformStatusFinished;
        }
    } else if (t->status == xmlSecTransformStatusFinished) {
        VESK_XMLSEC_CHECK(xmlSecBufferGetSize(in) == 0, name_of(t), "xmlSecBufferGetSize(in) == 0", -1);
    } else {
        VESK_XMLSEC_ERROR(name_of(t), nullptr, XMLSEC_ERRORS_R_INVALID_STATUS, "status=%d", static_cast<int>(t->status));
        return -1;
    }
    return 0;
}

int xmlSecVeskDigestVerify(xmlSecTransformPtr t, const xmlSecByte* data, xmlSecSize size, xmlSecTransformCtxPtr tctx) {
    VESK_XMLSEC_CHECK(xmlSecTransformCheckSize(t, xmlSecVeskDigestSize), name_of(t),
                      "xmlSecTransformCheckSize(transform, xmlSecVeskDigestSize)", -1);
    VESK_XMLSEC_CHECK(t->operation == xmlSecTransformOperationVerify, name_of(t),
                      "transform->operation == xmlSecTransformOperationVerify", -1);
    VESK_XMLSEC_CHECK(t->status == xmlSecTransformStatusFinished, name_of(t),
                      "transform->status == xmlSecTransformStatusFinished", -1);
    VESK_XMLSEC_CHECK(data != nullptr, name_of(t), "data != NULL", -1);
    VESK_XMLSEC_CHECK(tctx != nullptr, name_of(t), "transformCtx != NULL", -1);
    const DigestContext* ctx = digest_context(t);
    if (ctx->digest.size == size && std::memcmp(ctx->digest.data, data, size) == 0) {
        t->status = xmlSecTransformStatusOk;
    } else {
        VESK_XMLSEC_ERROR(name_of(t), nullptr, XMLSEC_ERRORS_R_INVALID_DATA, "data and digest do not match");
        t->status = xmlSecTransformStatusFail;
    }
    return 0;
}

xmlSecTransformKlass g_sha1_klass = {
    sizeof(xmlSecTransformKlass),
    xmlSecVeskDigestSize,
    xmlSecNameSha1,
    xmlSecHrefSha1,
    xmlSecTransformUsageDigestMethod,
    xmlSecVeskDigestInitialize,
    xmlSecVeskDigestFinalize,
    nullptr, // readNode
    nullptr, // writeNode
    nullptr, // setKeyReq
    nullptr, // setKey
    xmlSecVeskDigestVerify,
    xmlSecTransformDefaultGetDataType,
    xmlSecTransformDefaultPushBin,
    xmlSecTransformDefaultPopBin,
    nullptr, // pushXml
    nullptr, // popXml
    xmlSecVeskDigestExecute,
    nullptr,
    nullptr,
};

// --- RSA-SHA1 signature --------------------------------------------------------------------------

struct SignatureContext {
    xmlSecKeyDataPtr data;
    xmlSecKeyDataId key_id;
    Buffer algorithm;
    IAlgSign* signer;
};
constexpr xmlSecSize xmlSecVeskSignatureSize = sizeof(xmlSecTransform) + sizeof(SignatureContext);

SignatureContext* signature_context(xmlSecTransformPtr t) {
    return context_behind<SignatureContext>(t, sizeof(xmlSecTransform));
}

#define VESK_CHECK_SIGNATURE_SIZE(t, ret)                                                 \
    VESK_XMLSEC_CHECK(xmlSecTransformCheckSize((t), xmlSecVeskSignatureSize), name_of(t),           \
                      "xmlSecTransformCheckSize(transform, xmlSecVeskSignatureSize)", ret)

int xmlSecVeskSignatureInitialize(xmlSecTransformPtr t) {
    VESK_CHECK_SIGNATURE_SIZE(t, -1);
    SignatureContext* ctx = signature_context(t);
    new (ctx) SignatureContext{};
    if (t->id != xmlSecVeskTransformRsaSha1Id) {
        VESK_XMLSEC_ERROR(name_of(t), nullptr, XMLSEC_ERRORS_R_INVALID_TRANSFORM, XMLSEC_ERRORS_NO_MESSAGE);
        return -1;
    }
    if (!copy_bytes(ctx->algorithm, oidSha1Rsa.data, oidSha1Rsa.size)) {
        VESK_XMLSEC_ERROR(name_of(t), nullptr, XMLSEC_ERRORS_R_MALLOC_FAILED, "size=%lu",
                          static_cast<unsigned long>(oidSha1Rsa.size));
        return -1;
    }
    ctx->key_id = xmlSecVeskKeyDataRsaId;
    return 0;
}

void xmlSecVeskSignatureFinalize(xmlSecTransformPtr t) {
    VESK_XMLSEC_CHECK_VOID(xmlSecTransformCheckSize(t, xmlSecVeskSignatureSize), name_of(t),
                           "xmlSecTransformCheckSize(transform, xmlSecVeskSignatureSize)");
    SignatureContext* ctx = signature_context(t);
    if (ctx->data) xmlSecKeyDataDestroy(ctx->data);
    if (ctx->signer) ctx->signer->release();
    ctx->~SignatureContext();
    std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
}

int xmlSecVeskSignatureSetKeyReq(xmlSecTransformPtr t, xmlSecKeyReqPtr req) {
    VESK_CHECK_SIGNATURE_SIZE(t, -1);
    VESK_XMLSEC_CHECK(sign_or_verify(t), name_of(t), "operation sign or verify", -1);
    VESK_XMLSEC_CHECK(req != nullptr, name_of(t), "keyReq != NULL", -1);
    SignatureContext* ctx = signature_context(t);
    VESK_XMLSEC_CHECK(ctx->key_id != nullptr, name_of(t), "ctx->keyId != NULL", -1);
    req->keyId = ctx->key_id;
    if (t->operation == xmlSecTransformOperationSign) {
        req->keyType = xmlSecKeyDataTypePrivate;
        req->keyUsage = xmlSecKeyUsageSign;
    } else {
        req->keyType = xmlSecKeyDataTypePublic;
        req->keyUsage = xmlSecKeyUsageVerify;
    }
    return 0;
}

int xmlSecVeskSignatureSetKey(xmlSecTransformPtr t, xmlSecKeyPtr key) {
    VESK_CHECK_SIGNATURE_SIZE(t, -1);
    VESK_XMLSEC_CHECK(key != nullptr, name_of(t), "key != NULL", -1);
    SignatureContext* ctx = signature_context(t);
    VESK_XMLSEC_CHECK(ctx->key_id != nullptr, name_of(t), "ctx->keyId != NULL", -1);
    VESK_XMLSEC_CHECK(xmlSecKeyCheckId(key, ctx->key_id), name_of(t), "xmlSecKeyCheckId(key, ctx->keyId)", -1);
    xmlSecKeyDataPtr copy = xmlSecKeyDataDuplicate(xmlSecKeyGetValue(key));
    if (!copy) {
        VESK_XMLSEC_ERROR(name_of(t), "xmlSecKeyDataDuplicate", XMLSEC_ERRORS_R_XMLSEC_FAILED, XMLSEC_ERRORS_NO_MESSAGE);
        return -1;
    }
    if (ctx->data) xmlSecKeyDataDestroy(ctx->data);
    ctx->data = copy;
    return 0;
}

// A signer from the key data's key of type Key: `get` hands the key out,
// `make` (sign or verify of the key) makes the signer; the names are the
// reports' subjects.
template <class Key>
int signer_from(xmlSecTransformPtr t, SignatureContext* ctx, int (*get)(xmlSecKeyDataPtr, Key**),
                const char* get_name, std::uint32_t (Key::*make)(const Buffer&, const Buffer&, IAlgSign**),
                const char* make_name) {
    Ref<Key> key;
    if (get(ctx->data, key.put()) < 0) {
        VESK_XMLSEC_ERROR(name_of(t), get_name, XMLSEC_ERRORS_R_CRYPTO_FAILED, XMLSEC_ERRORS_NO_MESSAGE);
        return -1;
    }
    const Buffer none;
    if (std::uint32_t rc = (key.get()->*make)(ctx->algorithm, none, &ctx->signer)) {
        ctx->signer = nullptr;
        VESK_XMLSEC_ERROR(name_of(t), make_name, XMLSEC_ERRORS_R_CRYPTO_FAILED, "error=%lu",
                          static_cast<unsigned long>(rc));
        return -1;
    }
    return 0;
}

// The signer of the context's key: the private key's for signing, the
// public key's for verifying.
int start_signer(xmlSecTransformPtr t, SignatureContext* ctx) {
    if (ctx->signer) {
        ctx->signer->release();
        ctx->signer = nullptr;
    }
    if (t->operation == xmlSecTransformOperationSign)
        return signer_from<IAlgPrivateKey>(t, ctx, xmlSecVeskKeyDataGetPrivateKey, "xmlSecVeskKeyDataGetPrivateKey",
                                           &IAlgPrivateKey::sign, "IAlgPrivateKey::sign");
    return signer_from<IAlgPublicKey>(t, ctx, xmlSecVeskKeyDataGetPublicKey, "xmlSecVeskKeyDataGetPublicKey",
                                      &IAlgPublicKey::verify, "IAlgPublicKey::verify");
}

int xmlSecVeskSignatureExecute(xmlSecTransformPtr t, int last, xmlSecTransformCtxPtr tctx) {
    VESK_CHECK_SIGNATURE_SIZE(t, -1);
    VESK_XMLSEC_CHECK(sign_or_verify(t), name_of(t), "operation sign or verify", -1);
    VESK_XMLSEC_CHECK(tctx != nullptr, name_of(t), "transformCtx != NULL", -1);
    SignatureContext* ctx = signature_context(t);
    VESK_XMLSEC_CHECK(ctx->data != nullptr, name_of(t), "ctx->data != NULL", -1);
    xmlSecBufferPtr in = &t->inBuf;
    xmlSecBufferPtr out = &t->outBuf;
    const xmlSecSize in_size = xmlSecBufferGetSize(in);
    const xmlSecSize out_size = xmlSecBufferGetSize(out);

    if (t->status == xmlSecTransformStatusNone) {
        VESK_XMLSEC_CHECK(out_size == 0, name_of(t), "outSize == 0", -1);
        if (start_signer(t, ctx) < 0) return -1;
        t->status = xmlSecTransformStatusWorking;
    }
    if (t->status == xmlSecTransformStatusWorking && in_size > 0) {
        VESK_XMLSEC_CHECK(out_size == 0, name_of(t), "outSize == 0", -1);
        if (consume_input(t, "IAlgSign::update", [&](const Buffer& b) { return ctx->signer->update(b); }) < 0)
            return -1;
    }
    if (t->status == xmlSecTransformStatusWorking && last) {
        VESK_XMLSEC_CHECK(out_size == 0, name_of(t), "outSize == 0", -1);
        if (t->operation == xmlSecTransformOperationSign) {
            Buffer signature;
            if (std::uint32_t rc = ctx->signer->final_sign(Buffer{}, signature)) {
                VESK_XMLSEC_ERROR(name_of(t), "IAlgSign::final_sign", XMLSEC_ERRORS_R_XMLSEC_FAILED, "error=%lu",
                                  static_cast<unsigned long>(rc));
                return -1;
            }
            if (xmlSecBufferSetSize(out, static_cast<xmlSecSize>(signature.size)) < 0) {
                VESK_XMLSEC_ERROR(name_of(t), "xmlSecBufferSetSize", XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%lu",
                                  static_cast<unsigned long>(signature.size));
                return -1;
            }
            if (signature.size) std::memcpy(xmlSecBufferGetData(out), signature.data, signature.size);
        }
        t->status = xmlSecTransformStatusFinished;
    }
    if (t->status != xmlSecTransformStatusWorking && t->status != xmlSecTransformStatusFinished) {
        VESK_XMLSEC_ERROR(name_of(t), nullptr, XMLSEC_ERRORS_R_INVALID_STATUS, "status=%d", static_cast<int>(t->status));
        return -1;
    }
    VESK_XMLSEC_CHECK(xmlSecBufferGetSize(in) == 0, name_of(t), "xmlSecBufferGetSize(&(transform->inBuf)) == 0", -1);
    return 0;
}

int xmlSecVeskSignatureVerify(xmlSecTransformPtr t, const xmlSecByte* data, xmlSecSize size, xmlSecTransformCtxPtr tctx) {
    VESK_CHECK_SIGNATURE_SIZE(t, -1);
    VESK_XMLSEC_CHECK(t->operation == xmlSecTransformOperationVerify, name_of(t),
                      "transform->operation == xmlSecTransformOperationVerify", -1);
    VESK_XMLSEC_CHECK(t->status == xmlSecTransformStatusFinished, name_of(t),
                      "transform->status == xmlSecTransformStatusFinished", -1);
    VESK_XMLSEC_CHECK(data != nullptr, name_of(t), "data != NULL", -1);
    VESK_XMLSEC_CHECK(tctx != nullptr, name_of(t), "transformCtx != NULL", -1);
    SignatureContext* ctx = signature_context(t);
    VESK_XMLSEC_CHECK(ctx->signer != nullptr, name_of(t), "ctx->signer != NULL", -1);
    Buffer value, unused;
    std::uint32_t rc = copy_bytes(value, data, size) ? ctx->signer->final_verify(value, unused) : E_NO_MEMORY;
    if (rc) {
        VESK_XMLSEC_ERROR(name_of(t), "IAlgSign::final_verify", XMLSEC_ERRORS_R_XMLSEC_FAILED, "error=%lu",
                          static_cast<unsigned long>(rc));
        return -1;
    }
    t->status = xmlSecTransformStatusOk;
    return 0;
}

xmlSecTransformKlass g_rsa_sha1_klass = {
    sizeof(xmlSecTransformKlass),
    xmlSecVeskSignatureSize,
    xmlSecNameRsaSha1,
    xmlSecHrefRsaSha1,
    xmlSecTransformUsageSignatureMethod,
    xmlSecVeskSignatureInitialize,
    xmlSecVeskSignatureFinalize,
    nullptr, // readNode
    nullptr, // writeNode
    xmlSecVeskSignatureSetKeyReq,
    xmlSecVeskSignatureSetKey,
    xmlSecVeskSignatureVerify,
    xmlSecTransformDefaultGetDataType,
    xmlSecTransformDefaultPushBin,
    xmlSecTransformDefaultPopBin,
    nullptr, // pushXml
    nullptr, // popXml
    xmlSecVeskSignatureExecute,
    nullptr,
    nullptr,
};

} // namespace

xmlSecTransformId xmlSecVeskTransformSha1GetKlass(void) { return &g_sha1_klass; }
xmlSecTransformId xmlSecVeskTransformRsaSha1GetKlass(void) { return &g_rsa_sha1_klass; }

// --- RSA key data --------------------------------------------------------------------------------

namespace {

RsaContext* rsa_context(xmlSecKeyDataPtr data) { return context_behind<RsaContext>(data, sizeof(xmlSecKeyData)); }

#define VESK_CHECK_RSA_DATA(data, ret)                                                                      \
    do {                                                                                                    \
        VESK_XMLSEC_CHECK(xmlSecKeyDataCheckId((data), xmlSecVeskKeyDataRsaId), name_of(data),              \
                          "xmlSecKeyDataCheckId(data, xmlSecVeskKeyDataRsaId)", ret);                       \
        VESK_XMLSEC_CHECK(xmlSecKeyDataCheckSize((data), xmlSecVeskKeyDataSize), name_of(data),                      \
                          "xmlSecKeyDataCheckSize(data, xmlSecVeskKeyDataSize)", ret);                      \
    } while (0)

template <class T>
void replace(T*& slot, T* value) {
    if (value) value->add_ref();
    if (slot) slot->release();
    slot = value;
}

int xmlSecVeskKeyDataRsaInitialize(xmlSecKeyDataPtr data) {
    VESK_CHECK_RSA_DATA(data, -1);
    return 0;
}

int xmlSecVeskKeyDataRsaDuplicate(xmlSecKeyDataPtr dst, xmlSecKeyDataPtr src) {
    VESK_CHECK_RSA_DATA(dst, -1);
    VESK_CHECK_RSA_DATA(src, -1);
    replace(rsa_context(dst)->private_key, rsa_context(src)->private_key);
    replace(rsa_context(dst)->public_key, rsa_context(src)->public_key);
    return 0;
}

void xmlSecVeskKeyDataRsaFinalize(xmlSecKeyDataPtr data) {
    VESK_CHECK_RSA_DATA(data, );
    RsaContext* ctx = rsa_context(data);
    replace<IAlgPrivateKey>(ctx->private_key, nullptr);
    replace<IAlgPublicKey>(ctx->public_key, nullptr);
    std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
}

// The engine signs and verifies with keys it is handed; it makes none.
int xmlSecVeskKeyDataRsaGenerate(xmlSecKeyDataPtr data, xmlSecSize bits, xmlSecKeyDataType) {
    VESK_CHECK_RSA_DATA(data, -1);
    VESK_XMLSEC_CHECK(bits > 0, name_of(data), "sizeBits > 0", -1);
    VESK_XMLSEC_ERROR(name_of(data), nullptr, XMLSEC_ERRORS_R_XMLSEC_FAILED, "key generation is not supported");
    return -1;
}

xmlSecKeyDataType xmlSecVeskKeyDataRsaGetType(xmlSecKeyDataPtr data) {
    VESK_CHECK_RSA_DATA(data, xmlSecKeyDataTypeUnknown);
    return rsa_context(data)->private_key ? (xmlSecKeyDataTypePublic | xmlSecKeyDataTypePrivate)
                                          : xmlSecKeyDataTypePublic;
}

// The modulus length in bits, from whichever key is stored; 0 without one.
xmlSecSize xmlSecVeskKeyDataRsaGetSize(xmlSecKeyDataPtr data) {
    VESK_CHECK_RSA_DATA(data, 0);
    const RsaContext* ctx = rsa_context(data);
    std::uint32_t bits = 0;
    if (ctx->public_key && ctx->public_key->get_keysize(bits) == 0) return bits;
    if (ctx->private_key && ctx->private_key->get_keysize(bits) == 0) return bits;
    return 0;
}

// RSAKeyValue elements in documents never supply a key: keys come only from
// credentials and certificates.
int xmlSecVeskKeyDataRsaXmlRead(xmlSecKeyDataId id, xmlSecKeyPtr, xmlNodePtr, xmlSecKeyInfoCtxPtr) {
    VESK_XMLSEC_ERROR(xmlSecErrorsSafeString(xmlSecKeyDataKlassGetName(id)), "xmlSecVeskKeyDataRsaXmlRead",
                      XMLSEC_ERRORS_R_INVALID_KEY_DATA, XMLSEC_ERRORS_NO_MESSAGE);
    return -1;
}

// Appends one child holding the big-endian number as base64.
int write_number(xmlNodePtr node, const xmlChar* name, const Buffer& number) {
    xmlNodePtr cur = xmlSecAddChild(node, name, xmlSecDSigNs);
    if (!cur) {
        VESK_XMLSEC_ERROR(nullptr, "xmlSecAddChild", XMLSEC_ERRORS_R_XMLSEC_FAILED, "node=%s",
                          reinterpret_cast<const char*>(name));
        return -1;
    }
    if (xmlSecBnBlobSetNodeValue(number.data, static_cast<xmlSecSize>(number.size), cur, xmlSecBnBase64, 0, 1) < 0) {
        VESK_XMLSEC_ERROR(nullptr, "xmlSecBnBlobSetNodeValue", XMLSEC_ERRORS_R_XMLSEC_FAILED, "node=%s",
                          reinterpret_cast<const char*>(name));
        return -1;
    }
    return 0;
}

int xmlSecVeskKeyDataRsaXmlWrite(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node, xmlSecKeyInfoCtxPtr keyInfoCtx) {
    const char* object = xmlSecErrorsSafeString(xmlSecKeyDataKlassGetName(id));
    VESK_XMLSEC_CHECK(id == xmlSecVeskKeyDataRsaId, object, "id == xmlSecVeskKeyDataRsaId", -1);
    VESK_XMLSEC_CHECK(xmlSecKeyCheckId(key, xmlSecVeskKeyDataRsaId), object,
                      "xmlSecKeyCheckId(key, xmlSecVeskKeyDataRsaId)", -1);
    VESK_XMLSEC_CHECK(node != nullptr, object, "node != NULL", -1);
    VESK_XMLSEC_CHECK(keyInfoCtx != nullptr, object, "keyInfoCtx != NULL", -1);
    const RsaContext* ctx = rsa_context(xmlSecKeyGetValue(key));
    // The public half: the private key's own, or the stored public key of
    // key data made from a certificate.
    Ref<IAlgPublicKey> pub;
    if (ctx->private_key) {
        if (std::uint32_t rc = ctx->private_key->get_public_key(pub.put())) {
            VESK_XMLSEC_ERROR(object, "get_public_key", XMLSEC_ERRORS_R_XMLSEC_FAILED, "error=%lu",
                              static_cast<unsigned long>(rc));
            return -1;
        }
    } else if (ctx->public_key) {
        pub = ctx->public_key;
    }
    if (!pub) {
        VESK_XMLSEC_ERROR(object, nullptr, XMLSEC_ERRORS_R_INVALID_KEY_DATA, "no key");
        return -1;
    }
    Buffer modulus, exponent;
    if (std::uint32_t rc = pub->get_info("modulus", modulus)) {
        VESK_XMLSEC_ERROR(object, "get_info", XMLSEC_ERRORS_R_XMLSEC_FAILED, "modulus, error=%lu",
                          static_cast<unsigned long>(rc));
        return -1;
    }
    if (std::uint32_t rc = pub->get_info("exponent", exponent)) {
        VESK_XMLSEC_ERROR(object, "get_info", XMLSEC_ERRORS_R_XMLSEC_FAILED, "exponent, error=%lu",
                          static_cast<unsigned long>(rc));
        return -1;
    }
    if (write_number(node, xmlSecNodeRSAModulus, modulus) < 0) return -1;
    return write_number(node, xmlSecNodeRSAExponent, exponent);
}

void xmlSecVeskKeyDataRsaDebugDump(xmlSecKeyDataPtr data, FILE* output) {
    VESK_CHECK_RSA_DATA(data, );
    VESK_XMLSEC_CHECK_VOID(output != nullptr, name_of(data), "output != NULL");
    std::fprintf(output, "=== rsa key: size = %d\n", static_cast<int>(xmlSecVeskKeyDataRsaGetSize(data)));
}

void xmlSecVeskKeyDataRsaDebugXmlDump(xmlSecKeyDataPtr data, FILE* output) {
    VESK_CHECK_RSA_DATA(data, );
    VESK_XMLSEC_CHECK_VOID(output != nullptr, name_of(data), "output != NULL");
    std::fprintf(output, "<RSAKeyValue size=\"%d\" />\n", static_cast<int>(xmlSecVeskKeyDataRsaGetSize(data)));
}

xmlSecKeyDataKlass g_rsa_klass = {
    sizeof(xmlSecKeyDataKlass),
    xmlSecVeskKeyDataSize,
    xmlSecNameRSAKeyValue,
    xmlSecKeyDataUsageKeyValueNodeRead | xmlSecKeyDataUsageKeyValueNodeWrite | xmlSecKeyDataUsageRetrievalMethodNodeXml,
    xmlSecHrefRSAKeyValue,
    xmlSecNodeRSAKeyValue,
    xmlSecDSigNs,
    xmlSecVeskKeyDataRsaInitialize,
    xmlSecVeskKeyDataRsaDuplicate,
    xmlSecVeskKeyDataRsaFinalize,
    xmlSecVeskKeyDataRsaGenerate,
    xmlSecVeskKeyDataRsaGetType,
    xmlSecVeskKeyDataRsaGetSize,
    nullptr, // getIdentifier
    xmlSecVeskKeyDataRsaXmlRead,
    xmlSecVeskKeyDataRsaXmlWrite,
    nullptr, // binRead
    nullptr, // binWrite
    xmlSecVeskKeyDataRsaDebugDump,
    xmlSecVeskKeyDataRsaDebugXmlDump,
    nullptr,
    nullptr,
};

} // namespace

xmlSecKeyDataId xmlSecVeskKeyDataRsaGetKlass(void) { return &g_rsa_klass; }

int xmlSecVeskKeyDataAdoptCred(xmlSecKeyDataPtr data, ISecCredentials* cred, const char* name) {
    VESK_CHECK_RSA_DATA(data, -1);
    VESK_XMLSEC_CHECK(cred != nullptr, name_of(data), "cred != 0", -1);
    if (!name) name = "auth";
    RsaContext* ctx = rsa_context(data);

    Ref<IBase> object;
    if (std::uint32_t rc = cred->lookup(name, kCredPrivateKey, object.put())) {
        VESK_XMLSEC_ERROR(name_of(data), "ISecCredentials::lookup", XMLSEC_ERRORS_R_INVALID_KEY_DATA,
                          "name=%s, type=%u, error=%lu", name, kCredPrivateKey, static_cast<unsigned long>(rc));
        return -1;
    }
    Ref<IAlgPrivateKey> priv;
    if (object) (void)object->query_interface(IAlgPrivateKey::iid, priv.put_void());
    replace(ctx->private_key, priv.get());

    if (std::uint32_t rc = cred->lookup(name, kCredCertificate, object.put())) {
        VESK_XMLSEC_ERROR(name_of(data), "ISecCredentials::lookup", XMLSEC_ERRORS_R_INVALID_KEY_DATA,
                          "name=%s, type=%u, error=%lu", name, kCredCertificate, static_cast<unsigned long>(rc));
        return -1;
    }
    Ref<ICertCertificate> cert;
    Ref<IAlgPublicKey> pub;
    std::uint32_t rc = E_NOT_SUPPORTED;
    if (object && object->query_interface(ICertCertificate::iid, cert.put_void()) == 0 && cert)
        rc = cert->get_public_key(pub.put());
    if (rc) {
        VESK_XMLSEC_ERROR(name_of(data), "get_public_key", XMLSEC_ERRORS_R_INVALID_KEY_DATA, "name=%s, error=%lu", name,
                          static_cast<unsigned long>(rc));
        return -1;
    }
    replace(ctx->public_key, pub.get());
    return 0;
}

int xmlSecVeskKeyDataAdoptCert(xmlSecKeyDataPtr data, ICertCertificate* cert) {
    VESK_CHECK_RSA_DATA(data, -1);
    VESK_XMLSEC_CHECK(cert != nullptr, name_of(data), "cert != 0", -1);
    Ref<IAlgPublicKey> pub;
    if (std::uint32_t rc = cert->get_public_key(pub.put())) {
        VESK_XMLSEC_ERROR(name_of(data), "get_public_key", XMLSEC_ERRORS_R_INVALID_KEY_DATA, "error=%lu",
                          static_cast<unsigned long>(rc));
        return -1;
    }
    replace(rsa_context(data)->public_key, pub.get());
    return 0;
}

int xmlSecVeskKeyDataGetPrivateKey(xmlSecKeyDataPtr data, IAlgPrivateKey** out) {
    VESK_CHECK_RSA_DATA(data, -1);
    VESK_XMLSEC_CHECK(out != nullptr, name_of(data), "out != NULL", -1);
    IAlgPrivateKey* key = rsa_context(data)->private_key;
    if (!key || key->query_interface(IAlgPrivateKey::iid, reinterpret_cast<void**>(out)) != 0) return -1;
    return 0;
}

int xmlSecVeskKeyDataGetPublicKey(xmlSecKeyDataPtr data, IAlgPublicKey** out) {
    VESK_CHECK_RSA_DATA(data, -1);
    VESK_XMLSEC_CHECK(out != nullptr, name_of(data), "out != NULL", -1);
    IAlgPublicKey* key = rsa_context(data)->public_key;
    if (!key || key->query_interface(IAlgPublicKey::iid, reinterpret_cast<void**>(out)) != 0) return -1;
    return 0;
}

// --- key loading ---------------------------------------------------------------------------------

xmlSecKeyPtr xmlSecCryptoAppKeyLoad(const char* source, xmlSecKeyDataFormat format, const char* name, void*, void*) {
    Ref<ISecCredentials> creds;
    Ref<ICertCertificate> cert;
    if (format == 0) {
        if (std::uint32_t rc = VeskLoadCredentials(source, creds.put())) {
            VESK_XMLSEC_ERROR(nullptr, "VeskLoadCredentials", XMLSEC_ERRORS_R_XMLSEC_FAILED, "error=%lu",
                              static_cast<unsigned long>(rc));
            return nullptr;
        }
    } else if (format == 1) {
        VESK_XMLSEC_CHECK(source != nullptr, nullptr, "source != NULL", nullptr);
        IBase* object = reinterpret_cast<IBase*>(const_cast<char*>(source));
        (void)object->query_interface(ISecCredentials::iid, creds.put_void());
        (void)object->query_interface(ICertCertificate::iid, cert.put_void());
    } else {
        VESK_XMLSEC_ERROR(nullptr, nullptr, XMLSEC_ERRORS_R_XMLSEC_FAILED, "Bad credentials format");
        return nullptr;
    }

    xmlSecKeyPtr key = xmlSecKeyCreate();
    if (!key) {
        VESK_XMLSEC_ERROR(nullptr, "xmlSecKeyCreate", XMLSEC_ERRORS_R_XMLSEC_FAILED, XMLSEC_ERRORS_NO_MESSAGE);
        return nullptr;
    }
    xmlSecKeyDataPtr data = xmlSecKeyDataCreate(xmlSecVeskKeyDataRsaId);
    if (!data) {
        VESK_XMLSEC_ERROR(nullptr, "xmlSecKeyDataCreate", XMLSEC_ERRORS_R_XMLSEC_FAILED, XMLSEC_ERRORS_NO_MESSAGE);
        xmlSecKeyDestroy(key);
        return nullptr;
    }
    if (xmlSecKeySetValue(key, data) < 0) {
        VESK_XMLSEC_ERROR(nullptr, "xmlSecKeySetValue", XMLSEC_ERRORS_R_XMLSEC_FAILED, XMLSEC_ERRORS_NO_MESSAGE);
        xmlSecKeyDataDestroy(data);
        xmlSecKeyDestroy(key);
        return nullptr;
    }
    if (cert) {
        if (xmlSecVeskKeyDataAdoptCert(data, cert.get()) < 0) {
            VESK_XMLSEC_ERROR(nullptr, "xmlSecVeskKeyDataAdoptCert", XMLSEC_ERRORS_R_XMLSEC_FAILED,
                              XMLSEC_ERRORS_NO_MESSAGE);
            xmlSecKeyDestroy(key);
            return nullptr;
        }
    } else if (xmlSecVeskKeyDataAdoptCred(data, creds.get(), name) < 0) {
        VESK_XMLSEC_ERROR(nullptr, "xmlSecVeskKeyDataAdoptCred", XMLSEC_ERRORS_R_XMLSEC_FAILED, XMLSEC_ERRORS_NO_MESSAGE);
        xmlSecKeyDestroy(key);
        return nullptr;
    }
    return key;
}

int xmlSecCryptoAppKeyCertLoadMemory(xmlSecKeyPtr key, const xmlSecByte* data, xmlSecSize dataSize,
                                     xmlSecKeyDataFormat format) {
    VESK_XMLSEC_CHECK(key != nullptr, nullptr, "key != NULL", -1);
    VESK_XMLSEC_CHECK(data != nullptr && dataSize > 0, nullptr, "data != NULL", -1);
    VESK_XMLSEC_CHECK(format != xmlSecKeyDataFormatUnknown, nullptr, "format != xmlSecKeyDataFormatUnknown", -1);
    xmlSecKeyDataPtr x509 = xmlSecKeyEnsureData(key, xmlSecVeskKeyDataX509Id);
    if (!x509) {
        VESK_XMLSEC_ERROR(nullptr, "xmlSecKeyEnsureData", XMLSEC_ERRORS_R_XMLSEC_FAILED, "transform=%s",
                          xmlSecErrorsSafeString(xmlSecKeyDataKlassGetName(xmlSecVeskKeyDataX509Id)));
        return -1;
    }
    if (format != xmlSecKeyDataFormatDer) {
        VESK_XMLSEC_ERROR(nullptr, nullptr, XMLSEC_ERRORS_R_INVALID_FORMAT, "format=%d", static_cast<int>(format));
        return -1;
    }
    Buffer der;
    Ref<ICertCertificate> cert;
    std::uint32_t rc = copy_bytes(der, data, dataSize) ? VeskLoadCertificate(&der, cert.put()) : E_NO_MEMORY;
    if (rc) {
        VESK_XMLSEC_ERROR(nullptr, "VeskLoadCertificate", XMLSEC_ERRORS_R_CRYPTO_FAILED, "format=%d, error=%lu",
                          static_cast<int>(format), static_cast<unsigned long>(rc));
        return -1;
    }
    if (xmlSecVeskKeyDataX509AdoptCert(x509, cert.get()) < 0) {
        VESK_XMLSEC_ERROR(nullptr, "xmlSecVeskKeyDataX509AdoptCert", XMLSEC_ERRORS_R_XMLSEC_FAILED, "data=%s",
                          name_of(x509));
        return -1;
    }
    return 0;
}

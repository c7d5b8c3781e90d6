// Object references and their text form, publication by name, connecting by
// name or reference, who a handed-on reference may come from, and class
// modules.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime/base/strings.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/scom/connection.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/scom/stub.h"

namespace vesk {

namespace {

std::uint32_t own_session() {
    std::uint32_t sid = 0;
    if (vyx::OsGetSessionId(std::uint32_t(::getpid()), &sid) != 0) sid = 0;
    return sid;
}

struct ImpersonationHooks {
    IID iid{};
    sComCurrentImpersonationFn current = nullptr;
    sComRevertFn revert = nullptr;
    sComImpersonateFn impersonate = nullptr;
};
std::mutex g_hooks_mutex;
ImpersonationHooks g_hooks;

ImpersonationHooks impersonation_hooks() {
    std::lock_guard g(g_hooks_mutex);
    return g_hooks;
}

constexpr std::uint32_t kNotImpersonating = 3;
constexpr int kMaxImpersonationDepth = 64;

// Runs `lookup` as the process's own user: every impersonation of the
// thread is taken off (outermost last), and put back in the same order
// afterwards, so the thread acts for the same credentials as before. False
// when the thread impersonates nobody (lookup not run) or no hooks are set.
template <class F>
bool as_process_user(F&& lookup) {
    ImpersonationHooks h = impersonation_hooks();
    if (!h.current || !h.revert || !h.impersonate) return false;
    std::vector<sComMember<IBase>> saved;
    for (int depth = 0; depth < kMaxImpersonationDepth; ++depth) {
        sComMember<IBase> c;
        std::uint32_t rc = h.current(&h.iid, c.put_void());
        if (rc == kNotImpersonating) break;
        if (rc || !c) {
            VESK_TRACE(TRC_ERROR, "sCom: Failed to open thread token. ErrorCode %d.\n", int(rc));
            break;
        }
        try {
            saved.push_back(std::move(c));
        } catch (...) {
            break;
        }
        if (std::uint32_t r = h.revert()) {
            VESK_TRACE(TRC_ERROR, "sCom: Failed to revert. ErrorCode %d.\n", int(r));
            break;
        }
    }
    if (saved.empty()) return false;
    lookup();
    // The credentials came queried for the identifier start-up gave.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
        if (std::uint32_t r = h.impersonate(reinterpret_cast<ISecCredentials*>(it->get())))
            VESK_TRACE(TRC_ERROR, "sCom: Failed to impersonate. ErrorCode %d.\n", int(r));
    return true;
}

// Exports for publication or the text form: the stub keeps one reference
// for them until sComUnpublish.
std::uint32_t export_published(IBase* object, const IID& iid, sComObjectRef* ref) {
    sComStub* stub = nullptr;
    bool made = false;
    if (std::uint32_t rc = sComStub::obtain(object, iid, &stub, &made)) return rc;
    *ref = sComObjectRef{};
    ref->kind = kSComRefObject;
    ref->pid = std::uint32_t(::getpid());
    ref->stub_id = stub->id();
    if (!stub->mark_published()) stub->release();
    return 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "IOR:" and 40 hex digits (what follows them is ignored). 102 for a short
// text or a character that is not a hex digit.
std::uint32_t parse_reference(const char* text, sComObjectRef* ref) {
    const char* p = text + 4;
    std::uint8_t bytes[20];
    for (int i = 0; i < 20; ++i) {
        int hi = hex_digit(p[2 * i]);
        int lo = hi < 0 ? -1 : hex_digit(p[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            VESK_TRACE(TRC_ERROR, "sCom: sComConnect error, \"%s\" is a bad IOR\n", text);
            return kSComNotFound;
        }
        bytes[i] = std::uint8_t(hi * 16 + lo);
    }
    std::memcpy(ref, bytes, 20);
    return 0;
}

bool read_reference(vyx::CfgKey key, const char* value, sComObjectRef* ref) {
    std::uint8_t bytes[20];
    std::uint32_t type = 0, size = sizeof bytes;
    if (vyx::CfgQueryValue(key, value, &type, bytes, &size) != vyx::CfgOk || type != vyx::CfgTypeBinary ||
        size != sizeof bytes)
        return false;
    std::memcpy(ref, bytes, 20);
    return true;
}

} // namespace

// A reference read from a message of `from` that names another process is
// followed when `from` could reach that process's objects itself: it is
// root, runs as this process's user, or as the user of that process. A
// reference to one of this process's objects is followed when the stub
// serves from's user.
std::uint32_t scom_check_handed_reference(ISComProto* from, const sComObjectRef& ref, ISComProto* third) {
    std::uint32_t from_uid = 0xFFFFFFFFu;
    if (!from || from->query(2, &from_uid, 4) != 0) return kSComNoObject;
    if (from_uid == 0 || from_uid == std::uint32_t(::geteuid())) return 0;
    if (!third) {
        sComStub* stub = nullptr;
        if (scom_find_stub(ref.stub_id, &stub) != 0) return kSComNoObject;
        bool ok = stub->serves(from_uid);
        stub->release();
        return ok ? 0 : kSComNoObject;
    }
    std::uint32_t third_uid = 0xFFFFFFFFu;
    if (third->query(2, &third_uid, 4) == 0 && third_uid == from_uid) return 0;
    VESK_TRACE(TRC_ERROR, "sCom: Reference to process %d handed by user %u refused\n", int(ref.pid), from_uid);
    return kSComNoObject;
}

void scom_set_impersonation_hooks(const IID* credentials_iid, sComCurrentImpersonationFn current,
                                  sComRevertFn revert, sComImpersonateFn impersonate) noexcept {
    std::lock_guard g(g_hooks_mutex);
    g_hooks.iid = credentials_iid ? *credentials_iid : IBase::iid;
    g_hooks.current = current;
    g_hooks.revert = revert;
    g_hooks.impersonate = impersonate;
}

} // namespace vesk

using namespace vesk;

extern "C" {

std::uint32_t sComListen(int start_thread) { return scom_listen(start_thread != 0); }

std::uint32_t sComPublish(const char* name, int scope, const IID* iid, IBase* object) {
    sComGlobalContext* ctx = scom_context();
    if (!ctx) return kSComNotInitialized;
    if (!object) {
        VESK_TRACE(TRC_ERROR, "sCom: The object sent to be published by sComPublish is NULL\n");
        return kSComNoObject;
    }
    if (!name || !iid) return kSComNotFound;
    if (scope == kSComScopeProcess) {
        sComMember<IBase> old;
        SpinGuard g(ctx->lock);
        try {
            auto& slot = ctx->names[name];
            old = std::move(slot);
            slot = object;
        } catch (...) {
            return kSComNoMemory;
        }
        return 0;
    }
    if (scope != kSComScopeUser && scope != kSComScopeMachine) return kSComAlreadyThere;
    sComObjectRef ref{};
    if (std::uint32_t rc = export_published(object, *iid, &ref)) return rc;
    vyx::CfgKey key = nullptr, sub = nullptr;
    std::uint32_t rc;
    if (scope == kSComScopeUser) {
        if ((rc = vyx::CfgOpenKey(&key, "Qorvel", "sCom", "Objects",
                                  vyx::CfgFlagWrite | vyx::CfgFlagCreate | vyx::CfgFlagUser))) {
            VESK_TRACE(TRC_ERROR, "sCom: Failed to open sCom-Objects in user registry <%d>\n", int(rc));
            return kSComPublishFailed;
        }
        vyx::CfgKeyPtr k(key);
        if ((rc = vyx::CfgOpenSubKey(key, name, vyx::CfgFlagWrite | vyx::CfgFlagCreate, &sub))) {
            VESK_TRACE(TRC_ERROR, "sCom: Failed to open sCom-Objects %s in user registry <%d>\n", name, int(rc));
            return kSComPublishFailed;
        }
        vyx::CfgKeyPtr s(sub);
        char value[32];
        std::snprintf(value, sizeof value, "Running%u", own_session());
        if ((rc = vyx::CfgSetValue(sub, value, vyx::CfgTypeBinary, 0, 0, &ref, sizeof ref))) {
            VESK_TRACE(TRC_ERROR, "sCom: Failed to write sCom-Objects in user registry <%d>\n", int(rc));
            return kSComPublishFailed;
        }
        return 0;
    }
    if ((rc = vyx::CfgOpenKey(&key, "Qorvel", "sCom", "Objects", vyx::CfgFlagWrite | vyx::CfgFlagCreate))) {
        VESK_TRACE(TRC_ERROR, "sCom: Failed to open sCom-Objects in machine registry <%d>\n", int(rc));
        return kSComPublishFailed;
    }
    vyx::CfgKeyPtr k(key);
    if ((rc = vyx::CfgSetValue(key, name, vyx::CfgTypeBinary, 0, 0, &ref, sizeof ref))) {
        VESK_TRACE(TRC_ERROR, "sCom: Failed to write sCom-Objects %s in machine registry <%d>\n", name, int(rc));
        return kSComPublishFailed;
    }
    return 0;
}

std::uint32_t sComUnpublish(const char* name, IBase* object) {
    sComGlobalContext* ctx = scom_context();
    if (!ctx) return kSComNotInitialized;
    if (!name) return kSComNotFound;
    {
        sComMember<IBase> old;
        SpinGuard g(ctx->lock);
        auto it = ctx->names.find(name);
        if (it != ctx->names.end()) {
            old = std::move(it->second);
            ctx->names.erase(it);
            return 0;
        }
    }
    sComStub* stub = nullptr;
    if (!object || scom_find_stub_of(object, &stub) != 0) return kSComNotFound;
    sComMember<sComStub> held = sComMember<sComStub>::adopt(stub);
    vyx::CfgKey key = nullptr;
    if (vyx::CfgOpenKey(&key, "Qorvel", "sCom", "Objects", vyx::CfgFlagWrite | vyx::CfgFlagUser) == vyx::CfgOk) {
        vyx::CfgKeyPtr k(key);
        vyx::CfgKey sub = nullptr;
        if (vyx::CfgOpenSubKey(key, name, vyx::CfgFlagWrite, &sub) == vyx::CfgOk) {
            vyx::CfgKeyPtr s(sub);
            char value[32];
            std::snprintf(value, sizeof value, "Running%u", own_session());
            (void)vyx::CfgSetValue(sub, value, vyx::CfgTypeBinary, 0, 0, nullptr, 0);
        }
    }
    if (vyx::CfgOpenKey(&key, "Qorvel", "sCom", "Objects", vyx::CfgFlagWrite) == vyx::CfgOk) {
        vyx::CfgKeyPtr k(key);
        sComObjectRef ref{};
        // Only this object's entry goes.
        if (read_reference(key, name, &ref) && ref.stub_id == stub->id())
            (void)vyx::CfgSetValue(key, name, vyx::CfgTypeBinary, 0, 0, nullptr, 0);
    }
    if (stub->unmark_published()) stub->release();
    return 0;
}

std::uint32_t sComAllowUser(IBase* object, std::uint32_t uid) {
    if (!scom_context()) return kSComNotInitialized;
    sComStub* stub = nullptr;
    if (!object || scom_find_stub_of(object, &stub) != 0) return kSComNotFound;
    stub->allow(uid);
    stub->release();
    return 0;
}

std::uint32_t sComObjectToString(IBase* object, const IID* iid, char** text) {
    if (!scom_context()) return kSComNotInitialized;
    if (!object) {
        VESK_TRACE(TRC_ERROR, "sCom: The object sent to be published by sComPublish is NULL\n");
        return kSComNoObject;
    }
    if (!iid || !text) return kSComNotFound;
    sComObjectRef ref{};
    if (std::uint32_t rc = export_published(object, *iid, &ref)) return rc;
    char buf[48] = "IOR:";
    const auto* b = reinterpret_cast<const std::uint8_t*>(&ref);
    for (int i = 0; i < 20; ++i) std::snprintf(buf + 4 + 2 * i, 3, "%02X", b[i]);
    char* copy = VeskStringDup(buf);
    if (!copy) return kSComNoMemory;
    *text = copy;
    return 0;
}

std::uint32_t sComConnect(const char* name, const IID* iid, void** out) {
    sComGlobalContext* ctx = scom_context();
    if (!ctx) {
        VESK_TRACE(TRC_ERROR, "sCom: sComConnect error, not initialized\n");
        return kSComNotInitialized;
    }
    if (!name || !iid || !out) return kSComNotFound;
    sComObjectRef ref{};
    if (strncasecmp(name, "IOR:", 4) == 0) {
        if (std::uint32_t rc = parse_reference(name, &ref)) return rc;
    } else {
        sComMember<IBase> local;
        {
            SpinGuard g(ctx->lock);
            auto it = ctx->names.find(name);
            if (it != ctx->names.end()) local = it->second;
        }
        if (local) return local->query_interface(*iid, out);
        auto from_user = [&] {
            vyx::CfgKey key = nullptr;
            if (vyx::CfgOpenKey(&key, "Qorvel", "sCom", "Objects", vyx::CfgFlagUser) != vyx::CfgOk) return false;
            vyx::CfgKeyPtr k(key);
            vyx::CfgKey sub = nullptr;
            if (vyx::CfgOpenSubKey(key, name, 0, &sub) != vyx::CfgOk) return false;
            vyx::CfgKeyPtr s(sub);
            char value[32];
            std::snprintf(value, sizeof value, "Running%u", own_session());
            return read_reference(sub, value, &ref);
        };
        bool found = from_user();
        // A thread acting for a client looks again as the process's user.
        if (!found) (void)as_process_user([&] { found = from_user(); });
        if (!found) {
            vyx::CfgKey key = nullptr;
            if (vyx::CfgOpenKey(&key, "Qorvel", "sCom", "Objects", 0) != vyx::CfgOk) {
                VESK_TRACE(TRC_ERROR, "sCom: sComConnect error, \"Objects\" not found in registry\n");
                return scom_report_failure(kSComNotFound, name);
            }
            vyx::CfgKeyPtr k(key);
            if (!read_reference(key, name, &ref)) {
                VESK_TRACE(TRC_ERROR, "sCom: sComConnect error, \"%s\" not found in registry\n", name);
                return scom_report_failure(kSComNotFound, name);
            }
        }
    }
    if (ref.kind != kSComRefObject) return kSComNotAnObject;
    sComMember<ISComProto> conn;
    if (std::uint32_t rc = sComIpcConnect(ref.pid, conn.put())) return scom_report_failure(rc, name);
    if (std::uint32_t rc = conn->import_reference(ref, *iid, out, true)) return scom_report_failure(rc, name);
    return 0;
}

std::uint32_t sComLoadInstance(const char* class_name, void** out) {
    if (!class_name || !out || !*class_name || std::strchr(class_name, '/') || std::strchr(class_name, '\\') ||
        std::strstr(class_name, "..")) {
        VESK_TRACE(TRC_ERROR, "sCom: Failed to select %s under Qorvel\\SCom\\Classes.\n", class_name ? class_name : "");
        return kSComClassNotRegistered;
    }
    vyx::CfgKey key = nullptr, sub = nullptr;
    if (vyx::CfgOpenKey(&key, "Qorvel", "sCom", "Classes", 0) != vyx::CfgOk) {
        VESK_TRACE(TRC_ERROR, "sCom: Failed to open Qorvel\\SCom\\Classes in registry.\n");
        return kSComClassNotRegistered;
    }
    vyx::CfgKeyPtr k(key);
    if (vyx::CfgOpenSubKey(key, class_name, 0, &sub) != vyx::CfgOk) {
        VESK_TRACE(TRC_ERROR, "sCom: Failed to select %s under Qorvel\\SCom\\Classes.\n", class_name);
        return kSComClassNotRegistered;
    }
    vyx::CfgKeyPtr s(sub);
    char path[260];
    std::uint32_t size = sizeof path;
    if (vyx::CfgGetValue(sub, "Module", vyx::CfgTypeString, 0, path, &size) != vyx::CfgOk) {
        VESK_TRACE(TRC_ERROR, "sCom: Unable to get \"Module\" from registry.\n");
        return kSComClassUnusable;
    }
    path[sizeof path - 1] = '\0';
    if (!paths::trusted_module_path(path)) {
        VESK_TRACE(TRC_ERROR, "sCom: DllLoad failed for file %s\n", path);
        return kSComClassUnusable;
    }
    void* module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        VESK_TRACE(TRC_ERROR, "sCom: DllLoad failed for file %s\n", path);
        return kSComClassUnusable;
    }
    using CreateFn = std::uint32_t (*)(const char*, void**);
    auto create = reinterpret_cast<CreateFn>(::dlsym(module, "sComCreate"));
    if (!create) {
        VESK_TRACE(TRC_ERROR, "sCom: Failed to get sComCreate function in class %s\n", class_name);
        ::dlclose(module);
        return kSComClassUnusable;
    }
    std::uint32_t rc = create(class_name, out);
    if (rc) ::dlclose(module);
    return rc;
}

} // extern "C"

#pragma once
// Private to the credentials component: CCred, shared by the container code
// and the credential file code.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/card/credentials/credentials.h"

namespace vesk::cred_detail {

// One dated version of an object; start 0 means "always".
struct Generation {
    sComMember<IBase> object;
    std::int64_t start = 0;
};

struct ObjectEntry {
    std::string name;
    std::uint32_t type = 0;
    std::vector<Generation> generations; // sorted by start
};

struct ProviderEntry {
    std::string name;
    sComMember<ISecCredentialProvider> provider;
};

class CCred;

// What a remote key holds of its credentials: the owner while it lives.
// The key must not keep the owner alive (the owner holds the key), so it
// asks the anchor for a reference each time it needs one.
struct Anchor {
    std::mutex lock;
    CCred* owner = nullptr;
};

class CCred final : public ISecCredentials, public ISecCredentialExternalAuth {
public:
    CCred(const char* id, std::uint32_t principal_type, std::int32_t credential_type);
    CCred(const CCred&) = delete;
    CCred& operator=(const CCred&) = delete;

    std::uint32_t query_interface(const IID& id, void** out) override;
    std::uint32_t add_ref() override;
    std::uint32_t release() override;

    std::uint32_t get_id(char** id) override;
    std::uint32_t get_type(std::uint32_t& principal_type, std::int32_t& credential_type) override;
    std::uint32_t lookup(const char* name, std::uint32_t type, IBase** out) override;
    std::uint32_t list_objects_old(IBase** iterator, char** name, std::uint32_t& type) override;
    std::uint32_t export_(const char* unused, Buffer& out) override;
    std::uint32_t import_(const Buffer& file) override;
    std::uint32_t register_object(const char* name, std::uint32_t type, IBase* object) override;
    std::uint32_t unregister_object(const char* name, std::uint32_t type) override;
    std::uint32_t register_provider(const char* name, ISecCredentialProvider* provider) override;
    std::uint32_t unregister_provider(const char* name) override;
    std::uint32_t load_provider(const char* name, const char* class_name) override;
    std::uint32_t list_providers(IBase** iterator, char** name) override;
    std::uint32_t lookup_provider(const char* name, ISecCredentialProvider** out) override;
    std::uint32_t list_objects(IBase** iterator, char** name, std::uint32_t& type, std::uint32_t& flags) override;

    std::uint32_t query(const char* name, std::uint32_t kind, std::uint32_t& flag) override;
    std::uint32_t external_auth(const char* name, std::uint32_t kind, ISComAny** value) override;

    const std::shared_ptr<Anchor>& anchor() const noexcept { return anchor_; }
    // A new reference to the anchor's owner, or null when it is gone.
    static sComMember<ISecCredentials> owner_of(const std::shared_ptr<Anchor>& anchor);

    // Under the lock: true when the own registry resolves (name, type).
    bool resolves_locked(const std::string& name, std::uint32_t type) const;
    // Replaces the principal id and appends the entries, all or none: 508
    // (with nothing changed) when one of them is already resolvable here.
    std::uint32_t adopt(const std::string& id, std::vector<ObjectEntry>& entries);

private:
    ~CCred();

    std::uint32_t registry_loader();
    std::uint32_t multicert_loader();
    std::vector<ProviderEntry> providers_snapshot();

    std::atomic<std::uint32_t> count_{1};
    std::shared_ptr<Anchor> anchor_;
    mutable std::recursive_mutex lock_;
    std::string id_;
    const std::uint32_t principal_type_;
    const std::int32_t credential_type_;
    std::vector<ObjectEntry> objects_;
    std::vector<ProviderEntry> providers_;
};

// The credential file: encoding of a container, decoding into new objects.
std::uint32_t export_file(ISecCredentials* self, const std::string& principal_id, Buffer& out);
std::uint32_t import_file(CCred* self, const Buffer& file);

// Runs f and turns an allocation failure into 511.
template <class F>
std::uint32_t guarded(F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        return VeskReportError(E_NO_MEMORY, "credentials: out of memory");
    }
}

} // namespace vesk::cred_detail

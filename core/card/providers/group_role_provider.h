#pragma once
// The group and role provider of a credentials object (class
// "qo.credential.provider"): the owner's directory entry holds privilege
// attribute certificates (PACs) in "userGroupPac" and "userRolePac"; every
// PAC whose issuer certificate verifies and whose signature verifies with
// it contributes its group names as groups (type 9) and its privilege names
// as roles (type 10). Filled once when it is made, read-only afterwards.
#include <cstdint>
#include <string>
#include <vector>

#include "core/card/credentials/credentials.h"
#include "core/runtime/base/export.h"
#include "core/runtime/base/object_model.h"

namespace vesk {

class ISecGroup : public IBase {
public:
    static constexpr IID iid = make_guid("6598A6A9-BA98-42F5-B95A-01B725734C95");
    // A new copy of the name.
    virtual std::uint32_t get_name(char** name) = 0;

protected:
    ~ISecGroup() = default;
};

class ISecRole : public IBase {
public:
    static constexpr IID iid = make_guid("DBBB41C0-9CD2-4EF8-B3A8-2D3D007089B9");
    // A new copy of the name.
    virtual std::uint32_t get_name(char** name) = 0;

protected:
    ~ISecRole() = default;
};

// One group or one role: a name copied from a PAC entry.
template <class Interface>
class CQoNamed final : public Interface, public sComBase {
public:
    explicit CQoNamed(std::string name) : name_(std::move(name)) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<Interface>(this, id, out);
    }
    std::uint32_t get_name(char** name) override;
    const std::string& name() const noexcept { return name_; }

private:
    ~CQoNamed() override = default;
    const std::string name_;
};
using CQoGroup = CQoNamed<ISecGroup>;
using CQoRole = CQoNamed<ISecRole>;

class VESK_EXPORT CQoCredentialProvider final : public ISecCredentialProvider, public sComBase {
public:
    // Fills a new provider from the owner's directory entry; one reference
    // in *out on success. Fails only when the owner has no identifier or its
    // entry cannot be opened (102 when there is none).
    [[nodiscard]] static std::uint32_t create(ISecCredentials* owner, ISecCredentialProvider** out);

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISecCredentialProvider>(this, id, out);
    }
    // Groups by exact name with type 9, then roles with type 10; the first
    // match. 102 "Object not found in credential provider" otherwise.
    std::uint32_t lookup(const char* name, std::uint32_t type, IBase** out) override;
    // Always 102.
    std::uint32_t unregister_object(const char* name, std::uint32_t type) override;
    // Every group, then every role; 2 after the last.
    std::uint32_t list_objects(IBase** iterator, char** name, std::uint32_t& type) override;
    std::uint32_t process_pacs() override { return 0; }

private:
    CQoCredentialProvider() = default;
    ~CQoCredentialProvider() override = default;
    [[nodiscard]] std::uint32_t fill(ISecCredentials* owner);
    void add_pac(const std::uint8_t* der, std::size_t size);

    // In the order the PACs and their entries were read; duplicates stay.
    std::vector<Ref<CQoGroup>> groups_;
    std::vector<Ref<CQoRole>> roles_;
};

// Enters CQoCredentialProvider::create as the maker of the class
// "qo.credential.provider" (done when the core library loads).
void register_qo_credential_provider() noexcept;

} // namespace vesk

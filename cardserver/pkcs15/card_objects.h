#pragma once
// The in-memory pieces of an opened PKCS#15 application that the profile's
// lists hold: the card objects (one per piece of data on the card, with its
// location and role), the directory entries that describe them, the
// directories, the credentials handed to clients and the PIN states.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/base/object_model.h"
#include "core/runtime/base/strings.h"

namespace vesk {

class Pkcs15Card;
class CCardObject;

// Card-object roles.
enum Pkcs15Role : std::int32_t {
    kRoleAuthKey = 2,
    kRoleSignKey = 3,
    kRoleCertificate = 4,
    kRoleAuthCertificate = 5,
    kRoleSignCertificate = 6,
    kRoleCaCertificate = 7,
    kRolePin = 8,
    kRoleFurtherCertificate = 9,
};

// One entry of a directory.
class CPKCS15Object {
public:
    virtual ~CPKCS15Object() = default;
    [[nodiscard]] virtual std::uint32_t Encode(Buffer* out);
    [[nodiscard]] virtual std::uint32_t SetIndex(std::uint16_t index);
    [[nodiscard]] virtual std::uint32_t SetLength(std::uint16_t length);

    bool IsModified() const noexcept { return m_modified != 0; }
    void MarkDeleted() noexcept { m_modified = m_deleted = 1; }

    std::string m_label;
    Buffer m_iD;
    std::int32_t m_kind = 0;
    CCardObject* m_cardObject = nullptr; // the card's list owns it
    std::int32_t m_modified = 0;
    std::int32_t m_deleted = 0;
};

// One piece of data on the card.
class CCardObject {
public:
    // Data in a file: the path bytes, with index and length when the path
    // gives both.
    CCardObject(const Buffer& path, bool has_index_length, std::uint16_t index, std::uint16_t length,
                const Buffer& iD, std::int32_t role, const Buffer& authId, CPKCS15Object* parent,
                std::uint16_t location, Pkcs15Card* card);
    // A reference by URL: no path, no parent, no card.
    CCardObject(const Buffer& iD, std::int32_t role, std::uint16_t location);
    virtual ~CCardObject() = default;
    CCardObject(const CCardObject&) = delete;
    CCardObject& operator=(const CCardObject&) = delete;

    [[nodiscard]] virtual std::uint32_t GetData(Buffer* out, std::int32_t* kind) { return 0; }
    [[nodiscard]] virtual std::uint32_t SetData(const Buffer& data) { return 0; }
    [[nodiscard]] virtual std::uint32_t Update(std::int32_t recreate) { return 0; }
    [[nodiscard]] virtual std::uint32_t Write() { return 0; }

    // A copy of the file path.
    [[nodiscard]] std::uint32_t GetPath(Buffer* out) const;
    // Marks the object deleted and gives its stretch back to the unused space.
    [[nodiscard]] std::uint32_t Delete();

    std::uint16_t m_location = 0; // 0 path, 1 URL
    Buffer m_authId;
    std::int32_t m_role = 0;
    Buffer m_path;
    Buffer m_iD;
    Pkcs15Card* m_card = nullptr;
    std::int32_t m_indexLengthPresent = 0;
    Buffer m_data;
    std::uint16_t m_index = 0;
    std::uint16_t m_length = 0;
    std::int32_t m_deleted = 0;
    CPKCS15Object* m_parent = nullptr;
    sComMember<IBase> m_object;
};

// One directory that the ODF names; owns its entries.
class CPKCS15Objects {
public:
    virtual ~CPKCS15Objects() = default;
    [[nodiscard]] virtual std::uint32_t Write() = 0;
    [[nodiscard]] virtual std::uint32_t Create(std::int32_t role, const Buffer& iD, CPKCS15Object** out) = 0;

    std::vector<std::unique_ptr<CPKCS15Object>> m_entries;
    Buffer m_path;
    std::int32_t m_kind = 0;
    Pkcs15Card* m_card = nullptr;
    Buffer m_content;
};

// One credential handed to clients: a named object and its card object.
struct Pkcs15CredentialObject {
    std::string name;
    std::int32_t type = 0;
    sComMember<IBase> object;
    CCardObject* card_object = nullptr;
};

// What the profile knows of one PIN.
struct PinState {
    Buffer authId;
    std::int32_t needed = 1;
};

} // namespace vesk

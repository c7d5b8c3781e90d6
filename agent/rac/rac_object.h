#pragma once
// The rac3 object model: the tree of readers, cards, keys and certificates
// that an administration server drives. Every object offers IRacObject;
// CRacObject implements it once from the class's member table and a
// name-sorted map of children, so a class supplies its table and handlers.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/base/object_model.h"

namespace vesk::agent::rac {

class CRacObject;
using RacArgs = std::vector<std::string>;

// One row of a member table; a table ends with a row whose name is null.
// A row with a getter or setter is an attribute, one with a method a method.
struct RacMember {
    const char* name;
    std::uint32_t (*getter)(CRacObject& self, std::string& value);
    std::uint32_t (*setter)(CRacObject& self, std::string_view value);
    std::uint32_t (*method)(CRacObject& self, const RacArgs& args, std::string& result);
};

class IRacObject : public IBase {
public:
    static constexpr IID iid = make_guid("79ABD5C2-F84F-4936-9A25-824D1BCB901D");

    [[nodiscard]] virtual std::uint32_t list_children(std::vector<std::string>& names) = 0;
    [[nodiscard]] virtual std::uint32_t get_attribute(const std::string& name, std::string& value) = 0;
    [[nodiscard]] virtual std::uint32_t set_attribute(const std::string& name, std::string_view value) = 0;
    [[nodiscard]] virtual std::uint32_t call_method(const std::string& name, const RacArgs& args,
                                                    std::string& result) = 0;
    // 0 with `path` the match's path (the object itself: unchanged), or 3.
    [[nodiscard]] virtual std::uint32_t find_object(const std::string& attribute, const std::string& value,
                                                    std::string& path) = 0;
    [[nodiscard]] virtual std::uint32_t open_object(const std::string& path, IRacObject** out) = 0;
    virtual const RacMember* get_member_table() const = 0;

protected:
    ~IRacObject() = default;
};

// The interface an opened object is asked for (the same IRacObject).
inline constexpr IID IID_IRacObjectOpen = make_guid("F26EB229-C7D7-48FC-B775-695BA978F11E");

// Splits at every "|": "" gives none, "a||b" three, a trailing bar adds no
// empty last element, a leading one an empty first.
std::vector<std::string> RacSplitPath(std::string_view text);
std::string RacBoolText(bool flag);
std::string RacIntText(std::int32_t value);

class CRacObject : public IRacObject, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    std::uint32_t list_children(std::vector<std::string>& names) override;
    std::uint32_t get_attribute(const std::string& name, std::string& value) override;
    std::uint32_t set_attribute(const std::string& name, std::string_view value) override;
    std::uint32_t call_method(const std::string& name, const RacArgs& args, std::string& result) override;
    std::uint32_t find_object(const std::string& attribute, const std::string& value, std::string& path) override;
    std::uint32_t open_object(const std::string& path, IRacObject** out) override;

    // The child map, under the lock.
    bool get_child(const std::string& name, IRacObject** out);
    // Only rac3 objects are children, so a path walks CRacObjects.
    void set_child(const std::string& name, CRacObject* child);
    void remove_child(const std::string& name);

protected:
    ~CRacObject() override = default;

private:
    std::mutex lock_; // guards children_
    std::map<std::string, sComMember<IRacObject>> children_;
};

} // namespace vesk::agent::rac

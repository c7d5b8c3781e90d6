#include "agent/rac/rac_object.h"

#include <cstdio>

#include "core/runtime/base/errors.h"

namespace vesk::agent::rac {

namespace {
const RacMember* find_row(const RacMember* table, const std::string& name) {
    if (name.empty()) return nullptr;
    for (const RacMember* row = table; row && row->name; ++row)
        if (name == row->name) return row;
    return nullptr;
}
} // namespace

std::vector<std::string> RacSplitPath(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t bar = text.find('|', start);
        if (bar == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            break;
        }
        out.emplace_back(text.substr(start, bar - start));
        start = bar + 1;
    }
    return out;
}

std::string RacBoolText(bool flag) { return flag ? "true" : "false"; }

std::string RacIntText(std::int32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", int(value));
    return text;
}

std::uint32_t CRacObject::query_interface(const IID& id, void** out) {
    if (!out) return kSComNoInterface;
    if (id == IBase::iid || id == IRacObject::iid || id == IID_IRacObjectOpen) {
        add_ref();
        *out = static_cast<IRacObject*>(this);
        return 0;
    }
    return kSComNoInterface;
}

std::uint32_t CRacObject::list_children(std::vector<std::string>& names) {
    std::lock_guard g(lock_);
    for (const auto& [name, child] : children_) names.push_back(name);
    return 0;
}

std::uint32_t CRacObject::get_attribute(const std::string& name, std::string& value) {
    const RacMember* table = get_member_table();
    if (!name.empty()) {
        const RacMember* row = find_row(table, name);
        if (!row) return E_NOT_FOUND;
        if (!row->getter) return VeskReportError(E_ACCESS_DENIED, "Attribute is write only");
        return row->getter(*this, value);
    }
    std::string all;
    for (const RacMember* row = table; row && row->name; ++row) {
        if (!row->getter) continue;
        std::string one;
        if (row->getter(*this, one) != 0) continue;
        if (!all.empty()) all += '|';
        all += row->name;
        all += '=';
        all += one;
    }
    value = std::move(all);
    return 0;
}

std::uint32_t CRacObject::set_attribute(const std::string& name, std::string_view value) {
    const RacMember* row = find_row(get_member_table(), name);
    if (!row) return E_NOT_FOUND;
    if (!row->setter) return VeskReportError(E_ACCESS_DENIED, "Attribute is read only");
    return row->setter(*this, value);
}

std::uint32_t CRacObject::call_method(const std::string& name, const RacArgs& args, std::string& result) {
    const RacMember* row = find_row(get_member_table(), name);
    if (!row || !row->method) return E_NOT_FOUND;
    return row->method(*this, args, result);
}

std::uint32_t CRacObject::find_object(const std::string& attribute, const std::string& value, std::string& path) {
    const std::string base = path;
    for (const RacMember* row = get_member_table(); row && row->name; ++row) {
        if (attribute != row->name || !row->getter) continue;
        std::string got;
        if (row->getter(*this, got) == 0 && got == value) return 0;
    }
    // Parent before child: the lock is held while the children search.
    std::lock_guard g(lock_);
    for (const auto& [name, child] : children_) {
        path = base;
        if (!path.empty()) path += '|';
        path += name;
        if (child->find_object(attribute, value, path) == 0) return 0;
    }
    path = base;
    return E_NOT_FOUND;
}

std::uint32_t CRacObject::open_object(const std::string& path, IRacObject** out) {
    if (!out) return E_INVALID_PARAMETER;
    sComMember<IRacObject> current(static_cast<IRacObject*>(this));
    for (const std::string& name : RacSplitPath(path)) {
        // Children are CRacObjects (set_child).
        sComMember<IRacObject> next;
        if (!static_cast<CRacObject*>(current.get())->get_child(name, next.put())) return E_NOT_FOUND;
        current = std::move(next);
    }
    return current->query_interface(IID_IRacObjectOpen, reinterpret_cast<void**>(out));
}

bool CRacObject::get_child(const std::string& name, IRacObject** out) {
    std::lock_guard g(lock_);
    const auto it = children_.find(name);
    if (it == children_.end()) return false;
    return it->second->query_interface(IRacObject::iid, reinterpret_cast<void**>(out)) == 0;
}

void CRacObject::set_child(const std::string& name, CRacObject* child) {
    sComMember<IRacObject> old;
    std::lock_guard g(lock_);
    sComMember<IRacObject>& slot = children_[name];
    old = std::move(slot);
    slot = static_cast<IRacObject*>(child);
}

void CRacObject::remove_child(const std::string& name) {
    sComMember<IRacObject> old;
    std::lock_guard g(lock_);
    const auto it = children_.find(name);
    if (it == children_.end()) return;
    old = std::move(it->second);
    children_.erase(it);
}

} // namespace vesk::agent::rac

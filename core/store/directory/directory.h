#pragma once
// The directory service interface: the interfaces every directory offers
// (LDAP servers and the local directory kept in the machine registry), the
// credential holder that says how a provider binds, and the two exported
// entry points that turn a URL, or a name that a configured directory finder
// completes, into a directory object or a search.
//
// Strings handed out are library strings (VeskStringFree). Attribute values
// travel as lists of TBuffer (a DsValueList on the caller's side), object
// class lists as lists of TStringList elements. Result 2 ends an iteration,
// 3 is a missing entry or attribute; neither records an error text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/base/export.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/scom/scom.h"

namespace vesk {

class IDsObject;
class IDsSearch;
class IDsAttribute;

class IDsDirectoryFinder : public IBase {
public:
    static constexpr IID iid = make_guid("01C0C683-69A9-48C0-BC3C-FA2EF047F024");
    virtual std::uint32_t get_url(const char* path, char** url) = 0;

protected:
    ~IDsDirectoryFinder() = default;
};

class IDsProvider : public IBase {
public:
    static constexpr IID iid = make_guid("43EBD280-A2A2-480C-AEEA-08E277EE9A48");
    virtual std::uint32_t open_object(const char* url, ISComAny** holder, IDsObject** out) = 0;
    virtual std::uint32_t search(const char* url, const char* filter, ISComAny** holder, IDsSearch** out) = 0;

protected:
    ~IDsProvider() = default;
};

class IDsObject : public IBase {
public:
    static constexpr IID iid = make_guid("A5124AA1-B848-4D2B-9107-443DAD2E0E92");
    virtual std::uint32_t get_name(char** name) = 0;
    virtual std::uint32_t get_rel_name(char** name) = 0;
    virtual std::uint32_t get_attribute(const char* name, IDsAttribute** out) = 0;
    virtual std::uint32_t add_attribute(const char* name, IDsAttribute** out) = 0;
    virtual std::uint32_t del_attribute(const char* name) = 0;
    virtual std::uint32_t list_attributes(IBase** iterator, char** name) = 0;
    // values: a list of TBuffer elements (DsValueList).
    virtual std::uint32_t get_attribute_value(const char* name, sComStructArray* values) = 0;
    virtual std::uint32_t set_attribute_value(const char* name, sComStructArray* values) = 0;
    virtual std::uint32_t delete_object() = 0;
    virtual std::uint32_t write() = 0;

protected:
    ~IDsObject() = default;
};

class IDsContainer : public IDsObject {
public:
    static constexpr IID iid = make_guid("6716D884-EC55-4B84-AD3E-51873CBD7A14");
    virtual std::uint32_t get_object_count(std::uint32_t* count) = 0;
    virtual std::uint32_t open_object(const char* rel_name, ISComAny** holder, IDsObject** out) = 0;
    virtual std::uint32_t search(const char* filter, ISComAny** holder, IDsSearch** out) = 0;
    virtual std::uint32_t list_objects(IBase** iterator, char** rel_name) = 0;
    // classes: a list of TStringList elements (DsStringList).
    virtual std::uint32_t create_object(const char* rel_name, sComStructArray* classes, IDsObject** out) = 0;

protected:
    ~IDsContainer() = default;
};

class IDsAttribute : public IBase {
public:
    static constexpr IID iid = make_guid("4CD758D9-EEE4-4C79-8FDB-3FA9B89C0CD5");
    virtual std::uint32_t get_name(char** name) = 0;
    virtual std::uint32_t add_value(const Buffer* value) = 0;
    virtual std::uint32_t del_value(const Buffer* value) = 0;
    virtual std::uint32_t replace_value(const Buffer* old_value, const Buffer* new_value) = 0;
    // *value is replaced by a copy of the next value.
    virtual std::uint32_t list_values(IBase** iterator, Buffer* value) = 0;

protected:
    ~IDsAttribute() = default;
};

class IDsSearch : public IBase {
public:
    static constexpr IID iid = make_guid("399E624D-45B3-45BC-9797-D3B13156575C");
    virtual std::uint32_t next(IDsObject** out) = 0;

protected:
    ~IDsSearch() = default;
};

// The type of a credential holder for a simple bind: a 32-bit count, then
// that many strings (bind name, password).
inline constexpr IID kDsSimpleCredentialsType = make_guid("33CDEC6A-EC67-4022-A322-666FAD9E89DD");

// A list of TBuffer elements that frees (and wipes) its values when it is
// cleared or goes away. Pass get() where an interface wants the list.
class VESK_EXPORT DsValueList {
public:
    DsValueList() = default;
    DsValueList(const DsValueList&) = delete;
    DsValueList& operator=(const DsValueList&) = delete;
    ~DsValueList() { clear(); }

    // Replaces the contents with copies of the values; 511 when memory runs out.
    [[nodiscard]] std::uint32_t assign(std::span<const std::span<const std::uint8_t>> values);
    [[nodiscard]] std::uint32_t assign_texts(std::span<const std::string_view> texts);
    void clear() noexcept { clear_values(&array_); }
    std::size_t size() const noexcept { return static_cast<std::size_t>(array_.count()); }
    std::span<const std::uint8_t> at(std::size_t i) const noexcept;
    std::string text(std::size_t i) const;
    sComStructArray* get() noexcept { return &array_; }

    // The same on a list someone else holds.
    static void clear_values(sComStructArray* values) noexcept;
    [[nodiscard]] static std::uint32_t assign_to(sComStructArray* values,
                                                 std::span<const std::span<const std::uint8_t>> items);
    static std::span<const std::uint8_t> value_at(const sComStructArray* values, std::size_t i) noexcept;

private:
    sComStructArray array_;
};

// A list of TStringList elements (object class names) that frees its texts.
class VESK_EXPORT DsStringList {
public:
    DsStringList() = default;
    DsStringList(const DsStringList&) = delete;
    DsStringList& operator=(const DsStringList&) = delete;
    ~DsStringList() { clear(); }

    [[nodiscard]] std::uint32_t assign(std::span<const std::string_view> texts);
    void clear() noexcept;
    sComStructArray* get() noexcept { return &array_; }

    // The texts of a list someone else holds (null entries as "").
    static std::vector<std::string> texts_of(const sComStructArray* list);

private:
    sComStructArray array_;
};

// The PEM file of trust anchors that the machine setting TlsCaFile of
// Software\Qorvel\Vesk\Config names, or "" for the system's anchors. TLS
// clients of the suite (LDAP, HTTP) verify servers against it.
std::string tls_ca_file();
// The most the suite takes of one fetched answer (an HTTP body, an LDAP
// search): the machine setting MaxAnswerSize (bytes, a DWORD) of the same
// key, 16 MiB when it is absent or 0.
std::size_t max_answer_size();

// Distinguished names as RFC 4514 writes them. The position of the first
// separator (',' between RDNs, '+' between the values of one) at or after
// `from` that no backslash escapes, or npos.
VESK_EXPORT std::size_t dn_separator(std::string_view text, char separator, std::size_t from) noexcept;
// The parts between those separators, as written (escapes kept); a DN's
// RDNs come first (the entry's own) to last (the top of the tree).
VESK_EXPORT std::vector<std::string_view> split_dn(std::string_view text, char separator = ',');
// A value with its escapes (\c and \hh) resolved; false when an escape is
// cut short.
[[nodiscard]] VESK_EXPORT bool dn_unescape_value(std::string_view value, std::string* out);

// The sCom descriptors of IDsObject and IDsContainer (entered at load).
void register_directory_descriptors();

} // namespace vesk

extern "C" {

// The entry a URL names (one reference in *out). The URL's scheme picks the
// provider ("ldap", "ldaps", "local") or names a configured finder; a URL
// without ":/" is completed by the first finder that yields a directory.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskDsOpenObject(const char* url, vesk::ISComAny** holder,
                                                         vesk::IDsObject** out);
// The entries below the URL's entry that match the filter.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskDsSearch(const char* url, const char* filter, vesk::ISComAny** holder,
                                                     vesk::IDsSearch** out);

} // extern "C"

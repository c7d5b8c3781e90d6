/*
 * Converts card numbers, authentication methods, attribute lists and target names between decoded
 * ASN.1 members, text and typed ISComAny values. Where a class has both get_value and set_value,
 * the two must keep the same field order, since the typed value is read by position. Text is built
 * up whole before it is handed out, so an error part way leaves the caller's pointer unchanged.
 * The setters check the value's type first, then replace the stored contents or, for directory
 * attributes, add to them.
 */
#include "core/cert/ext/ext_eid.h"

#include "core/cert/x509cert/attr_value.h"

namespace vesk {

namespace {

// Takes the text's bytes unchanged as the member's contents, with no character conversion, so the
// text must already be in the member's encoding.
template <class S>
std::uint32_t store(S& member, const std::string& text) {
    return member.set_contents(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

} // namespace

// --- SEIS card number --------------------------------------------------------------

std::uint32_t CCertExtSeisCardNumber::to_string(char** out) {
    std::string t;
    // 19 and 22 are the universal tag numbers of PrintableString and IA5String. For another
    // selection the call gives 0 and leaves *out alone, which get_value relies on.
    if (value().selection() == 19) t = value().m_PrintableString.get_chars();
    else if (value().selection() == 22) {
        if (std::uint32_t rc = value().m_Ia5String.get_text_utf8(&t)) return rc;
    } else {
        return 0;
    }
    return x509_detail::out_string(t, out);
}

// The card number takes the form of the string it was decoded from.
std::uint32_t CCertExtSeisCardNumber::from_string(const char* text) {
    // The selection must have been made before this call; with one other than these two, nothing
    // is stored and the result is still 0.
    if (value().selection() == 19) return value().m_PrintableString.set_cstr(text);
    if (value().selection() == 22) return value().m_Ia5String.set_cstr(text);
    return 0;
}

std::uint32_t CCertExtSeisCardNumber::get_value(ISComAny** out) {
    char* t = nullptr;
    if (std::uint32_t rc = to_string(&t)) return rc;
    // to_string succeeded without giving text, so there is no value to hand out and *out stays as
    // it was.
    if (!t) return 0;
    const std::string text = take_string(t);
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(kAnyText, &a)) return rc;
    if (std::uint32_t rc = a->write_string(text.c_str())) return rc;
    return any_hand_out(a, out);
}

std::uint32_t CCertExtSeisCardNumber::set_value(ISComAny* in) {
    if (std::uint32_t rc = any_expect(in, kAnyText)) return rc;
    std::string t;
    if (any_read_text(in, &t)) return ext_bad_data();
    return from_string(t.c_str());
}

// --- eID authentication method ----------------------------------------------------

std::uint32_t CCertExtEid2AuthenticationMethod::to_string(char** out) {
    std::string t = "AuthenticationMethod=" + value().m_methodIdentifier.get_string();
    if (value().m_levelOfAssurance.present()) {
        std::string level;
        if (std::uint32_t rc = value().m_levelOfAssurance.get_text_utf8(&level)) return rc;
        t += ",LevelOfAssurance=" + level;
    }
    return x509_detail::out_string(t, out);
}

std::uint32_t CCertExtEid2AuthenticationMethod::get_value(ISComAny** out) {
    std::string level;
    if (value().m_levelOfAssurance.present())
        if (std::uint32_t rc = value().m_levelOfAssurance.get_text_utf8(&level)) return rc;
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(kAnyAuthMethod, &a)) return rc;
    if (std::uint32_t rc = a->write_string(value().m_methodIdentifier.get_string().c_str())) return rc;
    // An absent level goes out as an empty string, because the typed value has two texts in fixed
    // order; set_value turns the empty text back into an absent level.
    if (std::uint32_t rc = a->write_string(level.c_str())) return rc;
    return any_hand_out(a, out);
}

std::uint32_t CCertExtEid2AuthenticationMethod::set_value(ISComAny* in) {
    if (std::uint32_t rc = any_expect(in, kAnyAuthMethod)) return rc;
    std::string method, level;
    if (any_read_text(in, &method) || any_read_text(in, &level)) return ext_bad_data();
    if (std::uint32_t rc = store(value().m_methodIdentifier, method)) return rc;
    if (level.empty()) {
        value().m_levelOfAssurance.set_absent();
        return 0;
    }
    return store(value().m_levelOfAssurance, level);
}

// --- generic authentication attributes ----------------------------------------------

std::uint32_t CCertExtGenericAuthenticationAttributes::to_string(char** out) {
    std::string t;
    for (std::size_t i = 0; i < value().size(); ++i) {
        std::string name;
        if (std::uint32_t rc = value()[i].m_name.get_text_utf8(&name)) return rc;
        if (i) t += ',';
        t += name + "=" + value()[i].m_value.get_string();
    }
    return x509_detail::out_string(t, out);
}

std::uint32_t CCertExtGenericAuthenticationAttributes::get_value(ISComAny** out) {
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(kAnyNameValues, &a)) return rc;
    // The count goes first: set_value needs it to know how many name and value pairs follow.
    if (std::uint32_t rc = a->write_u32(static_cast<std::uint32_t>(value().size()))) return rc;
    for (std::size_t i = 0; i < value().size(); ++i) {
        std::string name;
        if (std::uint32_t rc = value()[i].m_name.get_text_utf8(&name)) return rc;
        if (std::uint32_t rc = a->write_string(name.c_str())) return rc;
        if (std::uint32_t rc = a->write_string(value()[i].m_value.get_string().c_str())) return rc;
    }
    return any_hand_out(a, out);
}

std::uint32_t CCertExtGenericAuthenticationAttributes::set_value(ISComAny* in) {
    if (std::uint32_t rc = any_expect(in, kAnyNameValues)) return rc;
    std::uint32_t n = 0;
    if (in->read_u32(&n)) return ext_bad_data();
    // All pairs are read before the list is cleared, so a value that ends early leaves the stored
    // attributes as they were. From the clear on, a failure can leave the list partly filled.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::string name, v;
        if (any_read_text(in, &name) || any_read_text(in, &v)) return ext_bad_data();
        pairs.emplace_back(std::move(name), std::move(v));
    }
    value().clear();
    // Marks the list present even when n is 0 and nothing is appended.
    value().set_present();
    for (const auto& [name, v] : pairs) {
        auto* a = value().append();
        if (!a) return x509_detail::no_memory();
        if (std::uint32_t rc = store(a->m_name, name)) return rc;
        if (std::uint32_t rc = store(a->m_value, v)) return rc;
    }
    return 0;
}

// --- target information -----------------------------------------------------------

std::uint32_t CCertExtTargetInformation::to_string(char** out) {
    std::string t;
    for (std::size_t i = 0; i < value().size(); ++i) {
        Target& target = value()[i];
        if (target.selection() != 128) continue;
        std::string name;
        if (std::uint32_t rc = target.m_targetName.text(&name)) return rc;
        // Tests the text and not i, because skipped targets add nothing: with the first of three
        // skipped, the result is "b,c" without a leading comma.
        if (!t.empty()) t += ',';
        t += name;
    }
    return x509_detail::out_string(t, out);
}

// --- subject directory attributes ---------------------------------------------------

std::uint32_t CCertExtSubjectDirectoryAttributes::to_string(char** out) {
    std::string t;
    for (std::size_t i = 0; i < value().size(); ++i) {
        char* one = nullptr;
        if (std::uint32_t rc = value()[i].to_string(&one)) return rc;
        if (i) t += '\n';
        t += take_string(one);
    }
    return x509_detail::out_string(t, out);
}

// One attribute per line ("abbreviation=value,..."); empty lines are skipped.
std::uint32_t CCertExtSubjectDirectoryAttributes::from_string(const char* text) {
    std::string rest = text ? text : "", line;
    // Attributes go behind those already in the list, and those added before a failing line stay.
    while (next_token(rest, "\n", &line)) {
        auto* a = new (std::nothrow) CCertAttribute;
        if (!a) return x509_detail::no_memory();
        // adopt takes over the reference the new object starts with, so each way out of this pass
        // releases it; the list must hold one of its own.
        Ref<ICertAttribute> held = Ref<ICertAttribute>::adopt(a);
        if (std::uint32_t rc = a->parse(line.c_str())) return rc;
        if (std::uint32_t rc = value().push_back(a)) return rc;
    }
    return 0;
}

// Each value becomes an attribute of its type holding a copy made from its text.
std::uint32_t CCertExtSubjectDirectoryAttributes::set_value(ISComAny* in) {
    if (std::uint32_t rc = any_expect(in, kAnyAttributeValues)) return rc;
    std::uint32_t n = 0;
    if (in->read_u32(&n)) return ext_bad_data();
    for (std::uint32_t i = 0; i < n; ++i) {
        Ref<ICertAttributeValue> given;
        // A null object is refused even when the read itself succeeds, because given is
        // dereferenced just below.
        if (in->read_object(given.put_void(), ICertAttributeValue::iid) || !given) return ext_bad_data();
        Buffer type;
        if (std::uint32_t rc = given->get_oid(type)) return rc;
        auto* a = new (std::nothrow) CCertAttribute;
        if (!a) return x509_detail::no_memory();
        Ref<ICertAttribute> held = Ref<ICertAttribute>::adopt(a);
        // The type must be set first: add_value is told no type, so only the attribute can supply
        // it. The parse below then fills the value that the attribute has handed back in copy.
        if (std::uint32_t rc = a->set_type(x509_detail::as_oid(type))) return rc;
        Ref<ICertAttributeValue> copy;
        if (std::uint32_t rc = a->add_value(copy.put())) return rc;
        char* t = nullptr;
        if (std::uint32_t rc = given->to_string(&t)) return rc;
        const std::string text = take_string(t);
        if (std::uint32_t rc = copy->parse(text.c_str())) return rc;
        // Added last, so an attribute whose value failed to parse never reaches the list.
        if (std::uint32_t rc = value().push_back(a)) return rc;
    }
    return 0;
}

} // namespace vesk

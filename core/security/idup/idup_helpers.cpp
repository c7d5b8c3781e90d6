// The structure, name-set and buffer helpers of the IDUP exports, and the
// stubs of the parts of the interface that are not offered.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "core/runtime/base/errors.h"
#include "core/security/idup/idup_env.h"

namespace vesk::idup {

// calloc gives length 0 and a null value, the state that release_buffer_content takes as nothing
// to release. The record itself goes back through std::free.
gss_buffer_t new_buffer() noexcept { return static_cast<gss_buffer_t>(std::calloc(1, sizeof(gss_buffer_desc))); }

// The old contents of out are overwritten, not released, so a buffer that already holds bytes must
// be emptied first. p is not read when n is 0 and may then be null.
bool fill_buffer(gss_buffer_t out, const void* p, std::uint64_t n) noexcept {
    out->length = 0;
    out->value = nullptr;
    // Zero bytes must return before malloc, which may answer a size of 0 with null and would make
    // an empty input look like a lack of memory.
    if (n == 0) return true;
    void* bytes = std::malloc(n);
    if (!bytes) return false;
    std::memcpy(bytes, p, n);
    // The fields are set only once the copy exists, so a failed allocation leaves the empty state
    // written at the top.
    out->value = bytes;
    out->length = n;
    return true;
}

// Does nothing for a null buffer, a zero length or a null value. The length and value are cleared
// afterwards, so a second call on the same buffer returns at the first test.
void release_buffer_content(gss_buffer_t buffer) noexcept {
    if (!buffer || !buffer->length || !buffer->value) return;
    // Set buffers exist only after an environment bound veskgss.
    if (const GssFunctions* f = gss_functions()) {
        std::uint32_t minor = 0;
        (void)f->release_buffer(&minor, buffer);
    }
    buffer->length = 0;
    buffer->value = nullptr;
}

void release_buffer_record(gss_buffer_t buffer) noexcept {
    if (!buffer) return;
    release_buffer_content(buffer);
    std::free(buffer);
}

namespace {

// Returns a zeroed record, or null when memory runs out. No constructor runs, so T must be a plain
// structure for which zero bytes are a valid start; the record is later given to std::free.
template <typename T>
T* make() noexcept {
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

gss_OID new_oid() noexcept { return make<gss_OID_desc>(); }

// The pointer is passed by value, so only this local copy can be cleared and the caller's field
// keeps the old address. That is harmless where the owning record is freed next, as the callers
// here do.
void release_oid(gss_OID oid) noexcept {
    if (!oid) return;
    if (const GssFunctions* f = gss_functions()) {
        std::uint32_t minor = 0;
        (void)f->release_oid(&minor, &oid);
        return;
    }
    // Without veskgss only the empty records made here exist.
    if (!oid->length) std::free(oid);
}

// Takes the address of the pointer so that it can be nulled, which turns a repeated release into a
// no-op.
void release_name(gss_name_t* name) noexcept {
    if (!name || !*name) return;
    if (const GssFunctions* f = gss_functions()) {
        std::uint32_t minor = 0;
        (void)f->release_name(&minor, name);
    }
    *name = nullptr;
}

idup_name_set new_name_set() noexcept { return make<idup_name_set_desc>(); }

// Releases the names first, then the array, then the set. A null member is skipped by
// release_name, and a set that never grew has a null array, which std::free accepts.
void release_name_set(idup_name_set set) noexcept {
    if (!set) return;
    for (std::uint32_t i = 0; i < set->count; ++i) release_name(&set->members[i]);
    std::free(set->members);
    std::free(set);
}

// Gives a quality with its oid or nothing at all, so callers need to test only the returned
// pointer.
idup_quality_desc* new_quality() noexcept {
    auto* q = make<idup_quality_desc>();
    if (q && !(q->oid = new_oid())) {
        std::free(q);
        return nullptr;
    }
    return q;
}
void release_quality(idup_quality_desc* q) noexcept {
    if (!q) return;
    release_oid(q->oid);
    std::free(q);
}

idup_service_info_desc* new_service_info() noexcept {
    auto* s = make<idup_service_info_desc>();
    if (!s) return nullptr;
    s->oid = new_oid();
    s->quality = new_quality();
    // Both parts are attempted before this single test, and the release helpers accept null, so
    // one cleanup path covers either failure or both.
    if (!s->oid || !s->quality) {
        release_oid(s->oid);
        release_quality(s->quality);
        std::free(s);
        return nullptr;
    }
    return s;
}
void release_service_info(idup_service_info_desc* s) noexcept {
    if (!s) return;
    release_oid(s->oid);
    release_quality(s->quality);
    std::free(s);
}

idup_target_info_desc* new_target_info() noexcept {
    auto* t = make<idup_target_info_desc>();
    if (!t) return nullptr;
    t->names = new_name_set();
    // One zeroed entry is made while bad_count stays 0, and its text is null. release_bad_targets
    // relies on this when it reads a count of 0 as one entry.
    t->bad = make<idup_bad_target_name_desc>();
    if (!t->names || !t->bad) {
        // Plain std::free is enough here because a new name set has no members and a new bad entry
        // has no text.
        std::free(t->names);
        std::free(t->bad);
        std::free(t);
        return nullptr;
    }
    return t;
}

} // namespace

// Every entry's text is released, not just the first one's, so that a
// target info that reported several bad targets leaks none of their texts.
void release_bad_targets(idup_bad_target_name_desc* bad, std::uint32_t count) noexcept {
    if (!bad) return;
    // A count of 0 means the single entry made with the target info, so n becomes 1; a count of 3
    // walks entries 0 to 2. The entries share one block, which is why it is freed once after the
    // loop.
    std::uint32_t n = count ? count : 1;
    for (std::uint32_t i = 0; i < n; ++i) release_buffer_record(bad[i].text);
    std::free(bad);
}

namespace {

void release_target_info(idup_target_info_desc* t) noexcept {
    if (!t) return;
    release_name_set(t->names);
    release_bad_targets(t->bad, t->bad_count);
    std::free(t);
}

idup_general_service_data_desc* new_general() noexcept {
    auto* g = make<idup_general_service_data_desc>();
    if (!g) return nullptr;
    g->target = new_target_info();
    g->buffer = new_buffer();
    // The target may have been made while the buffer failed, so it needs its full release. The
    // buffer is still empty and can be freed as a bare record.
    if (!g->target || !g->buffer) {
        release_target_info(g->target);
        std::free(g->buffer);
        std::free(g);
        return nullptr;
    }
    return g;
}
void release_general(idup_general_service_data_desc* g) noexcept {
    if (!g) return;
    release_target_info(g->target);
    release_buffer_record(g->buffer);
    std::free(g);
}

idup_idu_information_desc* new_idu() noexcept {
    auto* i = make<idup_idu_information_desc>();
    if (!i) return nullptr;
    i->first = new_buffer();
    i->second = new_buffer();
    // A zeroed 32-bit cell on the heap, which release_idu hands to std::free.
    i->value = make<std::uint32_t>();
    if (!i->first || !i->second || !i->value) {
        std::free(i->first);
        std::free(i->second);
        std::free(i->value);
        std::free(i);
        return nullptr;
    }
    return i;
}
void release_idu(idup_idu_information_desc* i) noexcept {
    if (!i) return;
    release_buffer_record(i->first);
    release_buffer_record(i->second);
    std::free(i->value);
    std::free(i);
}

// Unlike the other constructors here, this one can return a record with null parts. The caller
// must pass the result to complete() and release it when that fails, as idup_alloc_unprot_service
// does.
idup_unprot_service_desc* new_unprot_service() noexcept {
    auto* s = make<idup_unprot_service_desc>();
    if (!s) return nullptr;
    s->oid = new_oid();
    s->quality = new_quality();
    s->general = new_general();
    s->verification1 = new_service_info();
    s->names = new_name_set();
    s->verification2 = new_service_info();
    return s;
}
// Works on half-built records too, since each helper it calls returns at once for a null part.
void release_unprot_service(idup_unprot_service_desc* s) noexcept {
    if (!s) return;
    release_oid(s->oid);
    release_quality(s->quality);
    release_general(s->general);
    release_service_info(s->verification1);
    release_name_set(s->names);
    release_service_info(s->verification2);
    std::free(s);
}

// Every part of a service record must have been made, else it is released
// again (release helpers accept null parts).
template <typename T>
bool complete(const T* s) noexcept {
    // The branch has to be chosen at compile time: the two record types name their fields
    // differently, so the branch not taken would fail to compile for the other type.
    if constexpr (std::is_same_v<T, idup_unprot_service_desc>)
        return s->oid && s->quality && s->general && s->verification1 && s->names && s->verification2;
    else
        return s->oid && s->quality && s->general && s->creation1 && s->names && s->creation2 && s->buffer;
}

// The common tail of the release exports. A null pp is accepted, and *pp may be null as well, so
// the release function passed in must cope with null. The caller's pointer is cleared afterwards,
// so releasing twice through the same variable does nothing the second time. The result is 0 in
// every case.
template <typename T, typename Fn>
std::uint32_t release_with(T** pp, Fn release) noexcept {
    if (!pp) return 0;
    release(*pp);
    *pp = nullptr;
    return 0;
}

// A record whose one part is an empty buffer record, and its release.
template <typename T>
T* make_with_buffer(gss_buffer_t T::*part) noexcept {
    // The member pointer picks which field receives the buffer, so one template serves the protect
    // options, the pidu information and the bad target name. The remaining fields stay zero.
    T* r = make<T>();
    if (r && !(r->*part = new_buffer())) {
        std::free(r);
        return nullptr;
    }
    return r;
}
template <typename T>
std::uint32_t release_with_buffer(T** pp, gss_buffer_t T::*part) noexcept {
    return release_with(pp, [part](T* r) {
        // release_with passes a null record on, so this test must come before r->*part is read.
        if (!r) return;
        release_buffer_record(r->*part);
        std::free(r);
    });
}

void set_minor(std::uint32_t* minor, std::uint32_t v) noexcept {
    if (minor) *minor = v;
}

} // namespace
} // namespace vesk::idup

using namespace vesk::idup;

extern "C" {

// ---- name sets, names and buffers ----

VESK_EXPORT idup_name_set idup_create_empty_name_set(std::uint32_t* minor) {
    // The status starts at 0 and is replaced only if the allocation fails, by the value
    // VeskReportError returns.
    set_minor(minor, 0);
    idup_name_set set = new_name_set();
    if (!set) set_minor(minor, VeskReportError(vesk::E_NO_MEMORY, "idup_create_empty_name_set: out of memory"));
    return set;
}

VESK_EXPORT std::uint32_t idup_add_name_set_member(idup_name_set set, gss_name_t name, std::uint32_t* minor,
                                                   std::uint32_t* index) {
    // The name itself is not checked, so a null name takes a slot like any other. set_minor is
    // used here because minor may be the argument that is null.
    if (!set || !minor || !index) {
        set_minor(minor, VeskReportError(vesk::E_INVALID_PARAMETER, "idup_add_name_set_member: no set"));
        return vesk::gss::kFailure;
    }
    // The array grows first; the member counts only once it has its place.
    auto* grown =
        static_cast<gss_name_t*>(std::realloc(set->members, (std::size_t{set->count} + 1) * sizeof(gss_name_t)));
    // A failed realloc leaves the old block valid, and set->members has not been touched yet, so
    // the set stays usable with its former members.
    if (!grown) {
        *minor = VeskReportError(vesk::E_NO_MEMORY, "idup_add_name_set_member: out of memory");
        return vesk::gss::kFailure;
    }
    set->members = grown;
    *index = set->count;
    // With two members present the array has grown to three slots (24 bytes), index becomes 2, the
    // name goes into slot 2 and count ends at 3. From here on the set owns the name.
    set->members[set->count++] = name;
    *minor = 0;
    return 0;
}

VESK_EXPORT std::uint32_t idup_release_name_set(std::uint32_t* minor, idup_name_set* set) {
    set_minor(minor, 0);
    return release_with(set, release_name_set);
}

VESK_EXPORT std::uint32_t idup_release_name(std::uint32_t* minor, gss_name_t* name) {
    set_minor(minor, 0);
    release_name(name);
    return 0;
}

// The counterpart for a whole buffer record: the bytes, then the record, then the caller's
// pointer.
VESK_EXPORT std::uint32_t idup_release_buffer(std::uint32_t* minor, gss_buffer_t* buffer) {
    set_minor(minor, 0);
    return release_with(buffer, release_buffer_record);
}

VESK_EXPORT std::uint32_t idup_release_buffer_content(std::uint32_t* minor, gss_buffer_t buffer) {
    set_minor(minor, 0);
    release_buffer_content(buffer);
    return 0;
}

VESK_EXPORT std::uint32_t idup_inquire_env(void*, std::uint32_t* minor) {
    // Tells the caller through minor why the call fails, whereas the stubs at the end of the file
    // leave minor as it was.
    set_minor(minor, vesk::E_NOT_SUPPORTED);
    return vesk::gss::kFailure;
}

// ---- structure helpers ----

VESK_EXPORT idup_protect_options_desc* idup_se_alloc_protect_options() {
    return make_with_buffer(&idup_protect_options_desc::content_type);
}
VESK_EXPORT std::uint32_t idup_se_release_protect_options(std::uint32_t*, idup_protect_options_desc** pp) {
    return release_with_buffer(pp, &idup_protect_options_desc::content_type);
}

// Only signer is allocated; options stays null and signer_value 0 until they are filled in.
VESK_EXPORT idup_pidu_information_desc* idup_se_alloc_pidu_information() {
    return make_with_buffer(&idup_pidu_information_desc::signer);
}
// The protect options it points to belong to the caller.
VESK_EXPORT std::uint32_t idup_se_release_pidu_information(std::uint32_t*, idup_pidu_information_desc** pp) {
    return release_with_buffer(pp, &idup_pidu_information_desc::signer);
}

VESK_EXPORT idup_idu_information_desc* idup_alloc_idu_information() { return new_idu(); }
VESK_EXPORT std::uint32_t idup_release_idu_information(std::uint32_t* minor, idup_idu_information_desc** pp) {
    set_minor(minor, 0);
    return release_with(pp, release_idu);
}

VESK_EXPORT idup_prot_information_desc* idup_alloc_prot_information() {
    auto* p = make<idup_prot_information_desc>();
    if (!p) return nullptr;
    p->buffer = new_buffer();
    p->idu = new_idu();
    if (!p->buffer || !p->idu) {
        // The buffer is new and empty, so freeing the record is enough. The idu has parts of its
        // own and has to go through release_idu, which also accepts null.
        std::free(p->buffer);
        release_idu(p->idu);
        std::free(p);
        return nullptr;
    }
    return p;
}
VESK_EXPORT std::uint32_t idup_release_prot_information(std::uint32_t*, idup_prot_information_desc** pp) {
    // The lambda needs its own null test because release_with calls it even when the caller's
    // pointer is already null.
    return release_with(pp, [](idup_prot_information_desc* p) {
        if (!p) return;
        release_buffer_record(p->buffer);
        release_idu(p->idu);
        std::free(p);
    });
}

VESK_EXPORT idup_quality_desc* idup_alloc_quality() { return new_quality(); }
VESK_EXPORT std::uint32_t idup_release_quality(std::uint32_t*, idup_quality_desc** pp) {
    return release_with(pp, release_quality);
}

VESK_EXPORT idup_idu_sensitivity_desc* idup_alloc_idu_sensitivity() { return make<idup_idu_sensitivity_desc>(); }
VESK_EXPORT std::uint32_t idup_release_idu_sensitivity(std::uint32_t* minor, idup_idu_sensitivity_desc** pp) {
    set_minor(minor, 0);
    return release_with(pp, [](idup_idu_sensitivity_desc* s) { std::free(s); });
}

VESK_EXPORT idup_special_conditions_desc* idup_alloc_special_conditions() {
    return make<idup_special_conditions_desc>();
}
VESK_EXPORT std::uint32_t idup_release_special_conditions(std::uint32_t*, idup_special_conditions_desc** pp) {
    return release_with(pp, [](idup_special_conditions_desc* s) { std::free(s); });
}

// Makes the text buffer along with the record, so text can be filled directly. The entry inside a
// new target info has none.
VESK_EXPORT idup_bad_target_name_desc* idup_alloc_bad_target_name() {
    return make_with_buffer(&idup_bad_target_name_desc::text);
}
VESK_EXPORT std::uint32_t idup_release_bad_target_name(std::uint32_t*, idup_bad_target_name_desc** pp) {
    return release_with_buffer(pp, &idup_bad_target_name_desc::text);
}

// The verification exports below are aliases of this pair: both kinds of record have the same type
// and parts, so a change here changes both. An alias also needs its target defined in this same
// source file under its C name.
VESK_EXPORT idup_service_info_desc* idup_alloc_service_creation_info() { return new_service_info(); }
VESK_EXPORT std::uint32_t idup_release_service_creation_info(std::uint32_t*, idup_service_info_desc** pp) {
    return release_with(pp, release_service_info);
}
VESK_EXPORT idup_service_info_desc* idup_alloc_service_verification_info()
    __attribute__((alias("idup_alloc_service_creation_info")));
VESK_EXPORT std::uint32_t idup_release_service_verification_info(std::uint32_t*, idup_service_info_desc**)
    __attribute__((alias("idup_release_service_creation_info")));

VESK_EXPORT idup_target_info_desc* idup_alloc_target_info(std::uint32_t* minor) {
    // Written before the allocation and not changed if that fails, so a caller has to test the
    // returned pointer.
    set_minor(minor, 0);
    return new_target_info();
}
// `holder` is a record whose first field points to the target info; the
// record stays, its pointer is cleared.
VESK_EXPORT std::uint32_t idup_release_target_info(std::uint32_t*, idup_target_info_desc** holder) {
    return release_with(holder, release_target_info);
}

VESK_EXPORT idup_general_service_data_desc* idup_alloc_general_service_data(std::uint32_t*) { return new_general(); }
VESK_EXPORT std::uint32_t idup_release_general_service_data(std::uint32_t*, idup_general_service_data_desc** pp) {
    return release_with(pp, release_general);
}

VESK_EXPORT idup_environment_policies_desc* idup_alloc_environment_policies(std::uint32_t*) {
    auto* p = make<idup_environment_policies_desc>();
    if (!p) return nullptr;
    // Read once before the loop, so the three entries carry the same time even if the second
    // changes in between.
    std::int64_t now = std::time(nullptr);
    // The reference is needed to store each new entry in the array; a plain pointer copy would
    // lose it.
    for (auto*& e : p->entries) {
        e = make<idup_policy_entry_desc>();
        // Running out of memory here does not fail the call: the entry stays null, or its oid
        // does, and the record is returned with what could be made. release_policies copes with
        // both cases.
        if (e) {
            e->oid = new_oid();
            e->created = now;
        }
    }
    return p;
}
static void release_policies(idup_environment_policies_desc* p) noexcept {
    if (!p) return;
    for (auto* e : p->entries) {
        // A null entry has no oid to read, so it is passed over and the rest are still freed.
        if (!e) continue;
        release_oid(e->oid);
        std::free(e);
    }
    std::free(p);
}
VESK_EXPORT std::uint32_t idup_release_environment_policies(std::uint32_t*, idup_environment_policies_desc** pp) {
    return release_with(pp, release_policies);
}

VESK_EXPORT idup_prot_service_desc* idup_alloc_prot_service(std::uint32_t* minor) {
    set_minor(minor, 0);
    auto* s = make<idup_prot_service_desc>();
    if (!s) return nullptr;
    s->oid = new_oid();
    s->quality = new_quality();
    s->general = new_general();
    s->creation1 = new_service_info();
    s->names = new_name_set();
    s->creation2 = new_service_info();
    s->buffer = new_buffer();
    // All seven parts are attempted first and judged together. If one is missing, those that were
    // made are released below, and the null ones pass through the helpers unnoticed.
    if (complete(s)) return s;
    release_oid(s->oid);
    release_quality(s->quality);
    release_general(s->general);
    release_service_info(s->creation1);
    release_name_set(s->names);
    release_service_info(s->creation2);
    // Nothing has been put in the buffer yet, so only its record is freed; the release export
    // below has to free the bytes too.
    std::free(s->buffer);
    std::free(s);
    return nullptr;
}
VESK_EXPORT std::uint32_t idup_release_prot_service(std::uint32_t*, idup_prot_service_desc** pp) {
    return release_with(pp, [](idup_prot_service_desc* s) {
        if (!s) return;
        release_oid(s->oid);
        release_quality(s->quality);
        release_general(s->general);
        release_service_info(s->creation1);
        release_name_set(s->names);
        release_service_info(s->creation2);
        release_buffer_record(s->buffer);
        std::free(s);
    });
}

VESK_EXPORT idup_unprot_service_desc* idup_alloc_unprot_service(std::uint32_t* minor) {
    set_minor(minor, 0);
    auto* s = new_unprot_service();
    // A null s skips this test and is returned as it is, so complete() never reads through a null
    // record.
    if (s && !complete(s)) {
        release_unprot_service(s);
        return nullptr;
    }
    return s;
}
VESK_EXPORT std::uint32_t idup_release_unprot_service(std::uint32_t*, idup_unprot_service_desc** pp) {
    return release_with(pp, release_unprot_service);
}

VESK_EXPORT idup_services_to_receive_desc* idup_create_empty_services_to_receive(std::uint32_t*) {
    auto* s = make<idup_services_to_receive_desc>();
    // set_minor ignores a null minor, so none is passed on. The inner call returns a complete
    // service or null, which leaves only the wrapper to free.
    if (s && !(s->service = idup_alloc_unprot_service(nullptr))) {
        std::free(s);
        return nullptr;
    }
    return s;
}
VESK_EXPORT std::uint32_t idup_release_services_to_receive(std::uint32_t*, idup_services_to_receive_desc** pp) {
    return release_with(pp, [](idup_services_to_receive_desc* s) {
        if (!s) return;
        // The service goes straight to the internal helper: its pointer disappears with the
        // wrapper, so there is no need to clear it.
        release_unprot_service(s->service);
        std::free(s);
    });
}

// ---- not offered ----

// Constructors of the multi-service and evidence structures: nothing is made.
void* idup_null_structure() { return nullptr; }
// The three names share the address of idup_null_structure. Callers get null, as they would from
// an allocator that ran out of memory, and have nothing to release.
VESK_EXPORT void* idup_create_empty_services_to_perform() __attribute__((alias("idup_null_structure")));
VESK_EXPORT void* idup_ev_alloc_Nr_Options() __attribute__((alias("idup_null_structure")));
VESK_EXPORT void* idup_ev_alloc_Request_Features() __attribute__((alias("idup_null_structure")));

// Evidence, multi-buffer and policy calls: failure, with every argument
// (the minor status too) left alone.
std::uint32_t idup_not_offered() { return vesk::gss::kFailure; }
// Each use exports one more name for idup_not_offered. With C linkage the symbol does not record
// parameter types, so the empty parameter list still links with callers that pass arguments, and
// the shared body reads none of them.
#define VESK_IDUP_STUB(name) VESK_EXPORT std::uint32_t name() __attribute__((alias("idup_not_offered")));
// The release names in this list free nothing and report failure. Since
// idup_remove_name_set_member is among the stubs as well, a member leaves a name set only when the
// whole set is released.
VESK_IDUP_STUB(idup_add_services_to_perform_member)
VESK_IDUP_STUB(idup_cancel_multibuffer_op)
VESK_IDUP_STUB(idup_ev_multibuffer_endgenerate)
VESK_IDUP_STUB(idup_ev_multibuffer_endverify)
VESK_IDUP_STUB(idup_ev_multibuffer_startgenerate)
VESK_IDUP_STUB(idup_ev_multibuffer_startverify)
VESK_IDUP_STUB(idup_ev_process_buffer)
VESK_IDUP_STUB(idup_ev_release_Nr_options)
VESK_IDUP_STUB(idup_ev_release_Request_Features)
VESK_IDUP_STUB(idup_ev_singlebuffer_generate)
VESK_IDUP_STUB(idup_ev_singlebuffer_verify)
VESK_IDUP_STUB(idup_get_policy_info)
VESK_IDUP_STUB(idup_get_token_details)
VESK_IDUP_STUB(idup_release_name_content)
VESK_IDUP_STUB(idup_release_services_to_perform)
VESK_IDUP_STUB(idup_remove_name_set_member)
VESK_IDUP_STUB(idup_se_multibuffer_endprotect)
VESK_IDUP_STUB(idup_se_multibuffer_endunprotect)
VESK_IDUP_STUB(idup_se_multibuffer_startprotect)
VESK_IDUP_STUB(idup_se_multibuffer_startunprotect)
VESK_IDUP_STUB(idup_se_process_buffer)
#undef VESK_IDUP_STUB

} // extern "C"

// The IDUP exports that need no card: the environment and veskgss's
// loading, name sets, the structure helpers and the stubs, through
// libvesk.so with libveskgss named in the test root's machine hive.
#include <dlfcn.h>

#include <cstring>
#include <ctime>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "core/runtime/base/errors.h"
#include "core/security/idup/tests/idup_test_util.h"
#include "testing/temp_root.h"

namespace vesk::idup_test {
namespace {

// The octets an OID descriptor holds, without the DER tag and length, so they compare directly
// with what bytes() returns.
const std::vector<std::uint8_t> kPkcs7Mech = {0x2A, 0x85, 0x72, 0x36, 0x07, 0x02};
const std::vector<std::uint8_t> kEnvOid = {0x2B, 0x06, 0x01, 0x05, 0x07, 0x03, 0x01};

// A null descriptor and one of length zero both come back as an empty vector, so a comparison with
// an empty vector accepts either.
std::vector<std::uint8_t> bytes(const gss_OID_desc* oid) {
    if (!oid || !oid->length) return {};
    auto* p = static_cast<const std::uint8_t*>(oid->elements);
    return {p, p + oid->length};
}

// The fixture owns whatever establish() hands out. A test that releases one of these members
// itself must leave it null or filled again, because TearDown goes by the pointers alone.
class IdupEnvTest : public testing::RootedTest {
protected:
    void SetUp() override { set_module(VESK_GSS_LIBRARY); }
    // Runs after failed tests too, so each release is guarded by its own pointer and a
    // half-finished establish is still cleaned up. The abolish call takes the environment by
    // value; the other three take the address of the pointer.
    void TearDown() override {
        if (env_) {
            EXPECT_EQ(idup_abolish_env(env_), 0u);
        }
        if (actual_) {
            EXPECT_EQ(veskgss().release_oid(&minor_, &actual_), 0u);
        }
        if (set_) {
            EXPECT_EQ(veskgss().release_oid_set(&minor_, &set_), 0u);
        }
        if (policies_) {
            EXPECT_EQ(idup_release_environment_policies(&minor_, &policies_), 0u);
        }
    }
    // The OID set is made by veskgss, so only once it is loaded.
    std::uint32_t establish(const gss_OID_desc* mech = nullptr) {
        // The OID set is passed only when a test has made one beforehand; otherwise the call gets
        // null for it. The other outputs are always asked for, so a second establish() overwrites
        // the pointers of the first, which must have been released by then.
        return idup_establish_env(nullptr, mech, nullptr, nullptr, &minor_, &env_, &actual_, &policies_,
                                  set_ ? &set_ : nullptr);
    }
    // Opens the built library by its path, without going through the module name that set_module
    // puts in the test root.
    static Veskgss veskgss() { return Veskgss::open(VESK_GSS_LIBRARY); }

    // Starts at a value that no test expects, so a check for 0 after the first call proves that
    // the call wrote it.
    std::uint32_t minor_ = 0xFFFF;
    idup_env_t env_ = nullptr;
    gss_OID actual_ = nullptr;
    gss_OID_set set_ = nullptr;
    idup_environment_policies_desc* policies_ = nullptr;
};

TEST_F(IdupEnvTest, WithoutMechanismUsesThePkcs7MechanismAndReturnsACopy) {
    // Taken before the call and in whole seconds, so a policy created within the same second has
    // an equal time; hence the check is "not earlier" and not "later".
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(establish(), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(minor_, 0u);
    ASSERT_NE(env_, nullptr);
    EXPECT_EQ(bytes(actual_), kPkcs7Mech);
    ASSERT_NE(policies_, nullptr);
    for (auto* e : policies_->entries) {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(bytes(e->oid), std::vector<std::uint8_t>{});
        EXPECT_GE(e->created, before);
    }
    // A second environment has its OID set filled too.
    ASSERT_EQ(idup_abolish_env(env_), 0u);
    // The abolish call got only a copy of the pointer and cannot clear it. Without this line a
    // failing assertion further down would make TearDown abolish the same environment twice.
    env_ = nullptr;
    ASSERT_EQ(veskgss().release_oid(&minor_, &actual_), 0u);
    ASSERT_EQ(idup_release_environment_policies(&minor_, &policies_), 0u);
    // The set has to exist before the second establish(), which passes it on only when it is not
    // null. It starts with no members, so the count of 1 below comes from establishing the
    // environment.
    ASSERT_EQ(veskgss().create_oid_set(&minor_, &set_), 0u);
    ASSERT_EQ(establish(), 0u);
    ASSERT_NE(set_, nullptr);
    ASSERT_EQ(set_->count, 1u);
    EXPECT_EQ(bytes(&set_->elements[0]), kEnvOid);
}

TEST_F(IdupEnvTest, UnknownMechanismIsBadMechWithTheEnvironmentSet) {
    const std::uint8_t arcs[] = {0x2A, 0x03, 0x04};
    gss_OID_desc oid{sizeof arcs, const_cast<std::uint8_t*>(arcs)};
    // A GSS major status carries its routine error from bit 16 up: 0x10000 is 1 << 16,
    // GSS_S_BAD_MECH, while the 0xD0000 of other tests is 13 << 16, GSS_S_FAILURE.
    EXPECT_EQ(establish(&oid), 0x10000u);
    EXPECT_NE(minor_, 0u);
    // Even this failure hands out an environment and a copy of the requested mechanism, so a
    // caller has both to release; here TearDown does it.
    EXPECT_NE(env_, nullptr);
    EXPECT_EQ(bytes(actual_), std::vector<std::uint8_t>(arcs, arcs + sizeof arcs));
}

TEST_F(IdupEnvTest, AbolishAcceptsNull) { EXPECT_EQ(idup_abolish_env(nullptr), 0u); }

TEST_F(IdupEnvTest, InquireEnvIsNotSupported) {
    EXPECT_EQ(idup_inquire_env(nullptr, &minor_), 0xD0000u);
    EXPECT_EQ(minor_, 503u);
}

// A library that cannot be had is GSS_S_FAILURE with E_NOT_FOUND and the
// module's name in the thread's error text.
struct LoadCase {
    // Serves as the printed label and, with its blanks replaced, as the test's name, so it must
    // differ from case to case.
    const char* what;
    std::string module;
    // True gives set_module the folder of the built library, false an empty text.
    bool install_dir;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.what; }

// Derives from RootedTest and not from IdupEnvTest, whose SetUp would already name the working
// library; here each case names its own.
class IdupLoadTest : public testing::RootedTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(IdupLoadTest, FailsWithNotFound) {
    const LoadCase& c = GetParam();
    // Keeps what stands before the last slash: "/b/lib/libveskgss.so" gives "/b/lib".
    std::string dir = std::string(VESK_GSS_LIBRARY).substr(0, std::string(VESK_GSS_LIBRARY).rfind('/'));
    set_module(c.module, c.install_dir ? dir : "");
    std::uint32_t minor = 0;
    idup_env_t env = nullptr;
    EXPECT_EQ(idup_establish_env(nullptr, nullptr, nullptr, nullptr, &minor, &env, nullptr, nullptr, nullptr),
              0xD0000u);
    EXPECT_EQ(minor, E_NOT_FOUND);
    // In contrast to an unknown mechanism, a library that fails to load leaves no environment, so
    // there is nothing to abolish.
    EXPECT_EQ(env, nullptr);
    EXPECT_NE(std::string(VeskGetErrorDesc()).find(c.module), std::string::npos) << VeskGetErrorDesc();
}

// The relative names with a slash or leading dots get a real install folder, so a missing folder
// cannot be what makes them fail.
INSTANTIATE_TEST_SUITE_P(
    Idup, IdupLoadTest,
    ::testing::Values(LoadCase{"missing", "/nonexistent/veskgss.so", false},
                      LoadCase{"bare name without InstallDir", "libveskgss", false},
                      LoadCase{"bare name with a slash", "sub/libveskgss", true},
                      LoadCase{"bare name walking up", "..libveskgss", true},
                      LoadCase{"absolute path walking up", std::string(VESK_GSS_LIBRARY) + "/../libveskgss.so", false},
                      // Loads, but has none of the gss_* functions.
                      LoadCase{"not veskgss", "/lib/x86_64-linux-gnu/libz.so.1", false}),
    [](const auto& info) {
        // GoogleTest takes only letters, digits and underscores in these names: "bare name with a
        // slash" becomes "bare_name_with_a_slash".
        std::string n = info.param.what;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// A bare name is <name>.so of the install folder, else lib<name>.so.1 there.
void expect_loads_from_install_folder(const char* module) {
    // Must come before set_module, which writes into the current test root. The plain tests that
    // call this function have no fixture to make one.
    testing::TempRoot root;
    std::string dir = std::string(VESK_GSS_LIBRARY).substr(0, std::string(VESK_GSS_LIBRARY).rfind('/'));
    set_module(module, dir);
    // Starts at 1 so that the 0 below has to be written by the call. The null arguments show that
    // the mechanism, policies and OID set outputs can be left out.
    std::uint32_t minor = 1;
    idup_env_t env = nullptr;
    EXPECT_EQ(idup_establish_env(nullptr, nullptr, nullptr, nullptr, &minor, &env, nullptr, nullptr, nullptr), 0u)
        << VeskGetErrorDesc();
    EXPECT_EQ(minor, 0u);
    EXPECT_EQ(idup_abolish_env(env), 0u);
}

TEST(IdupLoad, BareNameIsFoundInTheInstallFolder) { expect_loads_from_install_folder("libveskgss"); }

// An empty Module is the default "veskgss": libveskgss.so.1, as built.
TEST(IdupLoad, DefaultNameIsTheVersionedLibraryOfTheInstallFolder) { expect_loads_from_install_folder(""); }

TEST_F(IdupEnvTest, NameSetKeepsItsMembersInOrder) {
    ASSERT_EQ(establish(), 0u);
    Veskgss s = veskgss();
    idup_name_set set = idup_create_empty_name_set(&minor_);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(minor_, 0u);
    gss_name_t first = s.name("a@example.test", gss::kNameTypeEmail, sizeof gss::kNameTypeEmail);
    gss_name_t second = s.name("CN=b", gss::kNameTypeDn, sizeof gss::kNameTypeDn);
    // The 99 here and the 5 below are values that a successful add has to replace, with the
    // member's position counted from 0 and a minor status of 0.
    std::uint32_t index = 99;
    minor_ = 5;
    ASSERT_EQ(idup_add_name_set_member(set, first, &minor_, &index), 0u);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(minor_, 0u);
    ASSERT_EQ(idup_add_name_set_member(set, second, &minor_, &index), 0u);
    EXPECT_EQ(index, 1u);
    ASSERT_EQ(set->count, 2u);
    // The handles themselves are compared: the set keeps the caller's names and not copies. They
    // belong to the set from then on, so the test never releases them on their own.
    EXPECT_EQ(set->members[0], first);
    EXPECT_EQ(set->members[1], second);
    EXPECT_EQ(idup_add_name_set_member(nullptr, first, &minor_, &index), 0xD0000u);
    EXPECT_EQ(minor_, E_INVALID_PARAMETER);
    EXPECT_EQ(idup_release_name_set(&minor_, &set), 0u);
    EXPECT_EQ(set, nullptr);
}

// Every alloc helper with its release: the parts are made empty, and the
// release takes them all (the leak check sees what it leaves) and clears
// the caller's pointer. `minor` is what the release leaves in a minor status
// of 77: 0 where it sets it, 77 where it leaves it alone.
struct HelperCase {
    const char* name;
    // Takes a minor status for every helper; the wrapper drops it for an alloc function that has
    // no such parameter.
    void* (*alloc)(std::uint32_t* minor);
    std::uint32_t (*release)(std::uint32_t* minor, void** p);
    // What the alloc leaves in a minor status of 77: 0 where it writes one, 77 where it does not
    // or has no such parameter.
    std::uint32_t alloc_minor;
    std::uint32_t release_minor;
};

// Wraps a typed pair of functions in one untyped shape so that they fit a single table. The
// functions are template arguments and not captured values, since only a lambda without captures
// converts to the plain function pointers of HelperCase.
template <auto Alloc, auto Release>
HelperCase helper(const char* name, std::uint32_t alloc_minor, std::uint32_t release_minor) {
    return HelperCase{
        name,
        [](std::uint32_t* minor) -> void* {
            // The branch not taken is discarded at compile time; an ordinary if would fail to
            // compile for the arity that does not match.
            if constexpr (std::is_invocable_v<decltype(Alloc), std::uint32_t*>)
                return Alloc(minor);
            else
                return Alloc();
        },
        [](std::uint32_t* minor, void** p) -> std::uint32_t {
            using R = decltype([] {
                // This lambda stands inside decltype and is never run, so nothing is allocated; it
                // only yields the alloc's return type. For idup_alloc_target_info that is
                // idup_target_info_desc*, and the release is then given an
                // idup_target_info_desc**.
                if constexpr (std::is_invocable_v<decltype(Alloc), std::uint32_t*>)
                    return Alloc(nullptr);
                else
                    return Alloc();
            }());
            using T = std::remove_pointer_t<R>;
            return Release(minor, reinterpret_cast<T**>(p));
        },
        alloc_minor, release_minor};
}

void PrintTo(const HelperCase& c, std::ostream* os) { *os << c.name; }

class IdupHelperTest : public IdupEnvTest, public ::testing::WithParamInterface<HelperCase> {};

TEST_P(IdupHelperTest, AllocMakesEmptyAndReleaseTakesAll) {
    ASSERT_EQ(establish(), 0u);
    const HelperCase& c = GetParam();
    std::uint32_t minor = 77;
    void* p = c.alloc(&minor);
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(minor, c.alloc_minor) << c.name;
    // Set again so that the release is judged by itself and not by what the alloc wrote.
    minor = 77;
    EXPECT_EQ(c.release(&minor, &p), 0u) << c.name;
    EXPECT_EQ(p, nullptr) << c.name;
    EXPECT_EQ(minor, c.release_minor) << c.name;
    // A null structure pointer is taken too.
    EXPECT_EQ(c.release(&minor, &p), 0u) << c.name;
}

// Must equal the 77 that the test puts in the minor status before each call, or the "left alone"
// cases fail.
constexpr std::uint32_t kLeft = 77;

// The alloc function's name becomes the case's text through #a, so the test's name follows the
// function.
#define IDUP_HELPER(a, r, am, rm) helper<a, r>(#a, am, rm)
INSTANTIATE_TEST_SUITE_P(
    Idup, IdupHelperTest,
    ::testing::Values(
        IDUP_HELPER(idup_se_alloc_protect_options, idup_se_release_protect_options, kLeft, kLeft),
        IDUP_HELPER(idup_se_alloc_pidu_information, idup_se_release_pidu_information, kLeft, kLeft),
        IDUP_HELPER(idup_alloc_idu_information, idup_release_idu_information, kLeft, 0),
        IDUP_HELPER(idup_alloc_prot_information, idup_release_prot_information, kLeft, kLeft),
        IDUP_HELPER(idup_alloc_quality, idup_release_quality, kLeft, kLeft),
        IDUP_HELPER(idup_alloc_idu_sensitivity, idup_release_idu_sensitivity, kLeft, 0),
        IDUP_HELPER(idup_alloc_special_conditions, idup_release_special_conditions, kLeft, kLeft),
        IDUP_HELPER(idup_alloc_bad_target_name, idup_release_bad_target_name, kLeft, kLeft),
        IDUP_HELPER(idup_alloc_service_creation_info, idup_release_service_creation_info, kLeft, kLeft),
        IDUP_HELPER(idup_alloc_service_verification_info, idup_release_service_verification_info, kLeft, kLeft),
        IDUP_HELPER(idup_alloc_target_info, idup_release_target_info, 0, kLeft),
        IDUP_HELPER(idup_alloc_general_service_data, idup_release_general_service_data, kLeft, kLeft),
        IDUP_HELPER(idup_alloc_environment_policies, idup_release_environment_policies, kLeft, kLeft),
        IDUP_HELPER(idup_alloc_prot_service, idup_release_prot_service, 0, kLeft),
        IDUP_HELPER(idup_alloc_unprot_service, idup_release_unprot_service, 0, kLeft),
        IDUP_HELPER(idup_create_empty_services_to_receive, idup_release_services_to_receive, kLeft, kLeft)),
    [](const auto& info) { return std::string(info.param.name); });
#undef IDUP_HELPER

TEST_F(IdupEnvTest, StructureLayoutsArePartsMadeEmpty) {
    ASSERT_EQ(establish(), 0u);
    auto* options = idup_se_alloc_protect_options();
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->service_type, 0u);
    ASSERT_NE(options->content_type, nullptr);
    EXPECT_EQ(options->content_type->length, 0u);
    auto* target = idup_alloc_target_info(&minor_);
    ASSERT_NE(target, nullptr);
    ASSERT_NE(target->names, nullptr);
    EXPECT_EQ(target->names->count, 0u);
    // One bad-target entry is allocated although bad_count is 0, so the pointer being set does not
    // mean that a bad target was reported.
    ASSERT_NE(target->bad, nullptr);
    EXPECT_EQ(target->bad->text, nullptr);
    EXPECT_EQ(target->bad_count, 0u);
    auto* service = idup_alloc_prot_service(&minor_);
    ASSERT_NE(service, nullptr);
    // The parts are made all the way down: service, general data, target info and name set come
    // from the one alloc call, and the one release below takes them together.
    EXPECT_NE(service->general->target->names, nullptr);
    EXPECT_NE(service->creation1->quality->oid, nullptr);
    EXPECT_NE(service->buffer, nullptr);
    EXPECT_EQ(idup_se_release_protect_options(&minor_, &options), 0u);
    EXPECT_EQ(idup_release_prot_service(&minor_, &service), 0u);
    // The record that points to the target info stays; its pointer clears.
    struct Holder {
        idup_target_info_desc* target;
        int more;
    } holder{target, 5};
    // The release gets the address of a field inside a record on the stack. It may free the target
    // info and clear that field, but must neither free nor alter the record around it, which the
    // value 5 shows.
    EXPECT_EQ(idup_release_target_info(&minor_, &holder.target), 0u);
    EXPECT_EQ(holder.target, nullptr);
    EXPECT_EQ(holder.more, 5);
}

// The release of a target info takes the names of its set and the text of
// every bad-target entry, not only the first one's (the leak check).
TEST_F(IdupEnvTest, TargetInfoReleaseTakesEveryBadTargetText) {
    ASSERT_EQ(establish(), 0u);
    Veskgss s = veskgss();
    auto* target = idup_alloc_target_info(&minor_);
    ASSERT_NE(target, nullptr);
    std::uint32_t index = 0;
    ASSERT_EQ(idup_add_name_set_member(target->names, s.name("CN=x", gss::kNameTypeDn, sizeof gss::kNameTypeDn),
                                       &minor_, &index),
              0u);
    // The array came from the library, and growing it here relies on both sides using the C heap.
    // The block may move, so the new pointer has to be stored back before the release.
    auto* bad = static_cast<idup_bad_target_name_desc*>(std::realloc(target->bad, 3 * sizeof *target->bad));
    ASSERT_NE(bad, nullptr);
    target->bad = bad;
    for (int i = 0; i < 3; ++i) {
        bad[i].text = static_cast<gss_buffer_t>(std::calloc(1, sizeof(gss_buffer_desc)));
        bad[i].text->value = std::malloc(4);
        bad[i].text->length = 4;
    }
    // Tells the release how many entries to walk. With 3 it has three descriptors and three 4-byte
    // values to free besides the array; stopping after the first would leave four blocks behind.
    target->bad_count = 3;
    EXPECT_EQ(idup_release_target_info(&minor_, &target), 0u);
}

TEST_F(IdupEnvTest, BufferReleases) {
    ASSERT_EQ(establish(), 0u);
    // On the heap because idup_release_buffer below frees the descriptor as well as its value.
    // idup_release_buffer_content frees only the value and resets the fields, so the same
    // descriptor is filled again in between.
    auto* b = static_cast<gss_buffer_t>(std::calloc(1, sizeof(gss_buffer_desc)));
    b->value = std::malloc(8);
    b->length = 8;
    ASSERT_EQ(idup_release_buffer_content(&minor_, b), 0u);
    EXPECT_EQ(b->length, 0u);
    EXPECT_EQ(b->value, nullptr);
    b->value = std::malloc(8);
    b->length = 8;
    ASSERT_EQ(idup_release_buffer(&minor_, &b), 0u);
    EXPECT_EQ(b, nullptr);
    gss_name_t n = veskgss().name("CN=x", gss::kNameTypeDn, sizeof gss::kNameTypeDn);
    ASSERT_EQ(idup_release_name(&minor_, &n), 0u);
    EXPECT_EQ(n, nullptr);
}

// The 21 names that are not offered fail and touch nothing, not even the
// minor status; the three constructors of the not-offered structures give
// null. Looked up by name, as an application finds them.
TEST(IdupStubs, FailAndTouchNothing) {
    const char* stubs[] = {
        "idup_add_services_to_perform_member", "idup_cancel_multibuffer_op", "idup_ev_multibuffer_endgenerate",
        "idup_ev_multibuffer_endverify", "idup_ev_multibuffer_startgenerate", "idup_ev_multibuffer_startverify",
        "idup_ev_process_buffer", "idup_ev_release_Nr_options", "idup_ev_release_Request_Features",
        "idup_ev_singlebuffer_generate", "idup_ev_singlebuffer_verify", "idup_get_policy_info",
        "idup_get_token_details", "idup_release_name_content", "idup_release_services_to_perform",
        "idup_remove_name_set_member", "idup_se_multibuffer_endprotect", "idup_se_multibuffer_endunprotect",
        "idup_se_multibuffer_startprotect", "idup_se_multibuffer_startunprotect", "idup_se_process_buffer"};
    EXPECT_EQ(std::size(stubs), 21u);
    for (const char* name : stubs) {
        // All the names are called through one four-argument type, with a marked value behind the
        // first and the last pointer, so that a write through either one shows.
        auto fn = reinterpret_cast<std::uint32_t (*)(std::uint32_t*, void*, void*, std::uint32_t*)>(
            ::dlsym(RTLD_DEFAULT, name));
        ASSERT_NE(fn, nullptr) << name;
        std::uint32_t minor = 0x1234, other = 0x5678;
        EXPECT_EQ(fn(&minor, nullptr, nullptr, &other), 0xD0000u) << name;
        EXPECT_EQ(minor, 0x1234u) << name;
        EXPECT_EQ(other, 0x5678u) << name;
    }
    for (const char* name :
         {"idup_create_empty_services_to_perform", "idup_ev_alloc_Nr_Options", "idup_ev_alloc_Request_Features"}) {
        auto fn = reinterpret_cast<void* (*)()>(::dlsym(RTLD_DEFAULT, name));
        ASSERT_NE(fn, nullptr) << name;
        EXPECT_EQ(fn(), nullptr) << name;
    }
    // Shared routines are not exported under their own names.
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, "idup_not_offered"), nullptr);
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, "idup_null_structure"), nullptr);
}

TEST_F(IdupEnvTest, ProtectRefusesUnknownTypesAndMissingOptions) {
    ASSERT_EQ(establish(), 0u);
    auto* options = idup_se_alloc_protect_options();
    ASSERT_NE(options, nullptr);
    // One past the last service type, as the known ones run from 0 to 6.
    options->service_type = 7;
    std::string text = "data";
    gss_buffer_desc in{text.size(), text.data()};
    // Both outputs start out pointing at this stack byte with length 1. A refused call has to
    // clear them, or a caller who releases its outputs after a failure would free memory that is
    // not on the heap.
    char junk = 0;
    gss_buffer_desc out1{1, &junk}, out2{1, &junk};
    minor_ = 9;
    EXPECT_EQ(idup_se_singlebuffer_protect(env_, options, nullptr, &in, 0, &minor_, &out1, &out2), 0xE0000u);
    EXPECT_EQ(minor_, 0u);
    EXPECT_EQ(out1.length, 0u);
    // The first call has already cleared the outputs, so they are filled again; otherwise the null
    // checks below would pass without the second call doing anything.
    out1 = out2 = {1, &junk};
    EXPECT_EQ(idup_se_singlebuffer_protect(env_, nullptr, nullptr, &in, 0, &minor_, &out1, &out2), 0xD0000u);
    EXPECT_EQ(out1.value, nullptr);
    EXPECT_EQ(out2.value, nullptr);
    EXPECT_EQ(idup_se_release_protect_options(&minor_, &options), 0u);
}

} // namespace
} // namespace vesk::idup_test

// The generic proxy's full slot table: an interface with 1021 methods is
// called through a proxy (over a connection to the own endpoint) in its
// first, a middle and its last slot, 1023.
#include <cstdlib>
#include <vector>

#include "core/runtime/scom/proxy.h"
#include "core/runtime/scom/tests/scom_remote_test_util.h"

namespace vesk::testing {
namespace {

// Methods m0000 to m1020, each (u32 in, u32 out).
#define WIDE_10(X, n) X(n##0) X(n##1) X(n##2) X(n##3) X(n##4) X(n##5) X(n##6) X(n##7) X(n##8) X(n##9)
#define WIDE_100(X, n)                                                                                            \
    WIDE_10(X, n##0)                                                                                              \
    WIDE_10(X, n##1)                                                                                              \
    WIDE_10(X, n##2)                                                                                              \
    WIDE_10(X, n##3) WIDE_10(X, n##4) WIDE_10(X, n##5) WIDE_10(X, n##6) WIDE_10(X, n##7) WIDE_10(X, n##8)        \
        WIDE_10(X, n##9)
#define WIDE_1000(X, n)                                                                                           \
    WIDE_100(X, n##0)                                                                                             \
    WIDE_100(X, n##1)                                                                                             \
    WIDE_100(X, n##2)                                                                                             \
    WIDE_100(X, n##3) WIDE_100(X, n##4) WIDE_100(X, n##5) WIDE_100(X, n##6) WIDE_100(X, n##7) WIDE_100(X, n##8) \
        WIDE_100(X, n##9)
#define WIDE_ALL(X) WIDE_1000(X, 0) WIDE_10(X, 100) WIDE_10(X, 101) X(1020)

#define WIDE_DECLARE(n) virtual std::uint32_t m##n(std::uint32_t in, std::uint32_t* out) = 0;
// Each method adds its own index, so an answer shows which slot ran.
#define WIDE_DEFINE(n)                                                                                            \
    std::uint32_t m##n(std::uint32_t in, std::uint32_t* out) override {                                           \
        *out = in + std::uint32_t(std::strtoul(#n, nullptr, 10));                                                 \
        return 0;                                                                                                 \
    }

constexpr std::uint64_t kWideMethods = 1021;

class IWide : public IBase {
public:
    static constexpr IID iid = make_guid("3F6A1D52-7B8C-4E09-A1D2-5C6B7E8F9012");
    WIDE_ALL(WIDE_DECLARE)

protected:
    ~IWide() = default;
};

class Wide final : public IWide, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IWide>(this, id, out);
    }
    WIDE_ALL(WIDE_DEFINE)

private:
    ~Wide() override = default;
};

const sComParamDesc kWideParams[] = {{scom_param(kSComU32, kSComIn), nullptr},
                                     {scom_param(kSComU32, kSComOut), nullptr}};

sComInterfaceDesc* wide_descriptor() {
    static const std::vector<sComMethodDesc> methods(kWideMethods, sComMethodDesc{"m", 2, kWideParams});
    static sComInterfaceDesc desc{&IWide::iid, kWideMethods, methods.data(), nullptr};
    return &desc;
}

class ProxySlots : public RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        sComAddInterface(wide_descriptor());
        scom_bind_interface<IWide>();
    }
};

TEST_F(ProxySlots, HighestSlotIsCalledThroughTheProxy) {
    static_assert(kWideMethods + 3 == kSComProxySlots);
    auto* local = new Wide();
    auto w = connect_own<IWide>(local);
    ASSERT_TRUE(w);
    ASSERT_NE(w.get(), static_cast<IWide*>(local));
    struct Case {
        std::uint32_t (IWide::*method)(std::uint32_t, std::uint32_t*);
        std::uint32_t index;
    };
    for (Case c : {Case{&IWide::m0000, 0}, Case{&IWide::m0096, 96}, Case{&IWide::m0097, 97},
                   Case{&IWide::m0512, 512}, Case{&IWide::m1020, 1020}}) {
        std::uint32_t out = 0;
        EXPECT_EQ((w.get()->*c.method)(5, &out), 0u) << "method " << c.index;
        EXPECT_EQ(out, 5 + c.index) << "method " << c.index;
    }
    w.reset();
    EXPECT_EQ(sComUnpublish("unused", static_cast<IWide*>(local)), 0u);
    local->release();
}

} // namespace
} // namespace vesk::testing

// The shared library as a process gets it: its load has already entered the
// descriptors, the content types and the mechanisms before main, and the
// algorithm registry stays empty until a start loads the plug-ins.
#include <cstdint>

#include <gtest/gtest.h>

#include "core/card/card_interfaces.h"
#include "core/messages/content_registry.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/scom/scom.h"
#include "core/security/mechanism_registry.h"
#include "core/security/session_mechanism.h"

namespace vesk {
namespace {

TEST(SharedLoadTest, RegistriesAnswerBeforeAnyStart) {
    const sComInterfaceDesc* card = nullptr;
    ASSERT_EQ(sComLookupType(&ICardCard::iid, &card), 0u);
    EXPECT_EQ(card->method_count, 30u);

    Ref<IEnvelopeContent> content;
    // Known by name: a content that takes no null value refuses it.
    EXPECT_EQ(VeskNewContent("pkcs7-enveloped", nullptr, content.put()), E_DATA_ERROR);
    EXPECT_EQ(VeskNewContent("pkcs7-unknown", nullptr, content.put()), E_CONTENT_NOT_FOUND);

    static const std::uint8_t tls[] = {0x2A, 0x85, 0x70, 0x36, 0x07, 0x07};
    Buffer oid;
    ASSERT_EQ(oid.assign(tls, sizeof tls), 0u);
    ISecMechanism* mechanism = nullptr;
    ASSERT_EQ(VeskMechanismFromId(oid, &mechanism), 0u) << VeskGetErrorDesc();
    ASSERT_NE(mechanism, nullptr);
    EXPECT_EQ(mechanism->release(), 0u);

    IBase* iterator = nullptr;
    AlgType kind{};
    char* name = nullptr;
    Buffer alg_oid;
    EXPECT_EQ(VeskListAlgs(&iterator, &kind, &name, &alg_oid), kIteratorEnd);
    EXPECT_EQ(iterator, nullptr);
}

} // namespace
} // namespace vesk

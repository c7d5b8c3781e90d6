// The first-token framing [L][identifier][token] and its parser, with the
// library's own routines compiled in: the sizes of framed tokens, and the
// tokens the parser refuses (fewer than 2 bytes, L below 3, fewer than L+1
// bytes) with 504.
#include <vector>

#include <gtest/gtest.h>

#include "api/gss/gss_internal.h"
#include "core/runtime/base/errors.h"

namespace vesk::gssapi {
namespace {

using Bytes = std::vector<std::uint8_t>;

Buffer buf(const Bytes& b) {
    Buffer out;
    EXPECT_EQ(out.assign(b.data(), b.size()), 0u);
    return out;
}

Bytes bytes(const Buffer& b) { return b.size ? Bytes(b.data, b.data + b.size) : Bytes{}; }

const Bytes kMutual = {0x2A, 0x85, 0x72, 0x36, 0x07, 0x01};

TEST(GssContextFraming, FramedTokenIsLengthIdentifierAndInnerToken) {
    struct Case {
        Bytes id, inner;
        std::uint32_t rc;
    } cases[] = {
        {kMutual, {}, 0},                         // only the length byte and the identifier
        {kMutual, {0x30, 0x03, 1, 2, 3}, 0},      // 1 + L + n
        {Bytes(255, 0x2A), {9}, 0},               // the longest identifier L can tell
        {Bytes(256, 0x2A), {9}, E_DATA_ERROR},    // one longer: no frame
    };
    for (const Case& c : cases) {
        Buffer out;
        ASSERT_EQ(frame_initial_token(buf(c.id), buf(c.inner), out), c.rc) << c.id.size();
        if (c.rc) continue;
        ASSERT_EQ(out.size, 1 + c.id.size() + c.inner.size());
        EXPECT_EQ(out.data[0], c.id.size());
        Buffer id, inner;
        ASSERT_EQ(parse_initial_token(out, id, inner), 0u);
        EXPECT_EQ(bytes(id), c.id);
        EXPECT_EQ(bytes(inner), c.inner);
    }
}

TEST(GssContextFraming, ParserRefusesShortTokensAndSmallLengths) {
    struct Case {
        Bytes token;
        std::uint32_t rc;
        Bytes id, inner;
    } cases[] = {
        {{}, E_DATA_ERROR, {}, {}},
        {{0x06}, E_DATA_ERROR, {}, {}},
        {{0x00, 0x2A}, E_DATA_ERROR, {}, {}},
        {{0x02, 0x2A, 0x03}, E_DATA_ERROR, {}, {}},
        {{0x03, 0x2A, 0x03, 0x04}, 0, {0x2A, 0x03, 0x04}, {}},
        {{0x03, 0x2A, 0x03, 0x04, 0x30}, 0, {0x2A, 0x03, 0x04}, {0x30}},
        {{0x06, 0x2A, 0x85, 0x72, 0x36, 0x07}, E_DATA_ERROR, {}, {}}, // one byte short of L+1
        {{0xFF, 0x2A, 0x85, 0x72}, E_DATA_ERROR, {}, {}},
    };
    for (const Case& c : cases) {
        Buffer id, inner;
        EXPECT_EQ(parse_initial_token(buf(c.token), id, inner), c.rc) << c.token.size();
        if (c.rc) continue;
        EXPECT_EQ(bytes(id), c.id);
        EXPECT_EQ(bytes(inner), c.inner);
    }
}

} // namespace
} // namespace vesk::gssapi

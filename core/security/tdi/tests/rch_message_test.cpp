// Remote card messages: what the decoder reads and what it drops.
#include "core/security/tdi/rch_message.h"

#include <gtest/gtest.h>

namespace vesk::tdi {
namespace {

std::vector<std::uint8_t> message(std::uint16_t version, std::uint16_t type, std::uint64_t length_field,
                                  std::vector<std::uint8_t> data) {
    std::vector<std::uint8_t> m = encode_rch_message(version, type, "peer", data);
    for (int i = 0; i < 8; ++i) m[24 + i] = std::uint8_t(length_field >> (8 * i));
    return m;
}

std::vector<std::uint8_t> pin_data(std::uint32_t id, const std::string& pin, bool nul = true) {
    std::vector<std::uint8_t> d = {std::uint8_t(id), std::uint8_t(id >> 8), std::uint8_t(id >> 16),
                                   std::uint8_t(id >> 24)};
    d.insert(d.end(), pin.begin(), pin.end());
    if (nul) d.push_back(0);
    return d;
}

TEST(RemoteCardMessageTest, RequestsAreReadOnlyWithinTheirBytesAndTheLimit) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool accepted;
        std::size_t data_length;
    };
    std::vector<std::uint8_t> short_header(31, 0);
    std::vector<std::uint8_t> big(1024, 7), too_big(1025, 7);
    const Case cases[] = {
        {"header only", message(kRchVersion, kRchSerialRequest, 0, {}), true, 0},
        {"31 bytes", short_header, false, 0},
        {"length 4 with 4 bytes", message(kRchVersion, kRchPinRemainRequest, 4, {1, 0, 0, 0}), true, 4},
        {"length 5 with 4 bytes", message(kRchVersion, kRchPinRemainRequest, 5, {1, 0, 0, 0}), false, 0},
        {"length beyond 64 bits of room", message(kRchVersion, kRchPinRemainRequest, ~0ull, {1}), false, 0},
        {"length below the bytes", message(kRchVersion, kRchPinRemainRequest, 1, {1, 2, 3}), true, 1},
        {"1024 bytes", message(kRchVersion, kRchKeyTransformRequest, 1024, big), true, 1024},
        {"1025 bytes", message(kRchVersion, kRchKeyTransformRequest, 1025, too_big), false, 0},
    };
    for (const Case& k : cases) {
        std::string why;
        const auto m = decode_rch_message(k.bytes, &why);
        EXPECT_EQ(m.has_value(), k.accepted) << k.what << ": " << why;
        if (m) {
            EXPECT_EQ(m->data.size(), k.data_length) << k.what;
            EXPECT_EQ(m->name, "peer");
        } else {
            EXPECT_FALSE(why.empty()) << k.what;
        }
    }
}

TEST(RemoteCardMessageTest, ThePinTextMustEndWithinTheData) {
    struct Case {
        std::uint16_t version;
        std::vector<std::uint8_t> data;
        bool accepted;
        std::uint8_t id;
        std::string pin;
    };
    const Case cases[] = {
        {kRchVersion, pin_data(0x0281, "1234"), true, 0x81, "1234"}, // the low byte is the id
        {0x0100, pin_data(0x0281, "1234"), true, 1, "1234"},        // older peers: PIN 1
        {kRchVersion, pin_data(1, "1234", false), false, 0, ""},     // no NUL
        {kRchVersion, pin_data(1, "", true), true, 1, ""},
        {kRchVersion, {1, 0, 0, 0}, false, 0, ""},                   // no text at all
        {kRchVersion, {1, 0}, false, 0, ""},
    };
    for (const Case& k : cases) {
        const auto bytes = message(k.version, kRchVerifyPinRequest, k.data.size(), k.data);
        const auto m = decode_rch_message(bytes);
        ASSERT_TRUE(m);
        const auto pin = rch_pin(*m);
        EXPECT_EQ(pin.has_value(), k.accepted) << k.pin;
        if (pin) {
            EXPECT_EQ(pin->id, k.id);
            EXPECT_EQ(std::string(pin->text), k.pin);
        }
    }
}

TEST(RemoteCardMessageTest, RepliesCarryTheHeaderFields) {
    const std::uint8_t value[4] = {3, 0, 0, 0};
    const auto m = encode_rch_message(kRchVersion, kRchPinRemainReply, "RmPinRemain", value);
    ASSERT_EQ(m.size(), 36u);
    EXPECT_EQ(m[0], 0x01);
    EXPECT_EQ(m[1], 0x01);
    EXPECT_EQ(m[2], 14);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data() + 4)), "RmPinRemain");
    EXPECT_EQ(m[24], 4);
    // A long name keeps its NUL in the 16 bytes.
    const auto n = encode_rch_message(kRchVersion, kRchCardOut, std::string(20, 'x'));
    ASSERT_EQ(n.size(), 32u);
    EXPECT_EQ(n[19], 0);
    EXPECT_EQ(decode_rch_message(n)->name, std::string(15, 'x'));
}

} // namespace
} // namespace vesk::tdi

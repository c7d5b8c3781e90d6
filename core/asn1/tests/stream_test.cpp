/*
 * Exercises the ASN.1 streams at byte level: tags, lengths, value blocks and whole buffers, under
 * BER and the stricter DER. Decoding tests turn hex into bytes, open a stream over them and check
 * the return code, the value and how far the stream moved. Encoding tests start from an empty
 * stream that is written backwards, so the item written last comes out first. Success is 0; the
 * failures here return 1052 and leave their text in last_error().
 */
#include <gtest/gtest.h>

#include "core/asn1/tests/asn1_test_util.h"

namespace vesk {
namespace {
using namespace asn1_test;

// A tag word packs the identifier octets with the first in the lowest byte, and the constructed
// bit 0x20 moves to its own flag. So 1F 81 01 gives 0x01811F, and A1 gives 0x81 with constructed
// true.
struct TagCase {
    const char* input;
    std::uint32_t rc;
    std::uint32_t tag;
    bool constructed;
    const char* message;
};

// The word has room for four octets, so the five of 1F 81 81 81 01 are refused. 1F 81 stops while
// its high bit still promises another octet.
TEST(Asn1Stream, ReadsTagsInEveryForm) {
    const TagCase cases[] = {
        {"02", 0, 0x02, false, ""},
        {"30", 0, 0x10, true, ""},
        {"A1", 0, 0x81, true, ""},
        {"1F 81 01", 0, 0x01811F, false, ""},
        {"3F 05", 0, 0x051F, true, ""},
        {"1F 81 81 81 01", 1052, 0, false, "Tag to big to decode"},
        {"1F 81", 1052, 0, false, "Out of data decoding tag"},
        {"", 1052, 0, false, "Out of data decoding tag"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Bytes b = hex(c.input);
        Asn1BerStream s(b.data(), b.size());
        std::uint32_t tag = 0;
        bool constructed = false;
        ASSERT_EQ(s.read_tag(&tag, &constructed), c.rc);
        if (c.rc) {
            EXPECT_EQ(last_error(), c.message);
            continue;
        }
        EXPECT_EQ(tag, c.tag);
        EXPECT_EQ(constructed, c.constructed);
        EXPECT_EQ(s.remaining(), 0u);
    }
}

struct LengthCase {
    const char* input; // length octets, then the bytes that follow
    bool der;
    std::uint32_t rc;
    std::uint64_t length;
    const char* message;
};

// A definite length must fit in the bytes behind it: 81 80 announces 128 with none there. 85 is
// refused for its five length octets, although they spell 1. 81 05 is good BER, but DER wants 5 in
// one octet. A lone 80 passes even in DER, so the caller has to reject kAsn1Indefinite itself, as
// Asn1Tree::decode does.
TEST(Asn1Stream, ReadsLengthsAndChecksThemAgainstTheInput) {
    std::string k256(256 * 2, '0');
    const LengthCase cases[] = {
        {"05 0102030405", false, 0, 5, ""},
        {"80", false, 0, kAsn1Indefinite, ""},
        {"81 80", false, 1052, 0, "Bad length"},
        {"85 0000000001", false, 1052, 0, "Length to big to decode"},
        {"82 01", false, 1052, 0, "Out of data decoding length"},
        {"", false, 1052, 0, "Out of data decoding length"},
        {"06 0102030405", false, 1052, 0, "Bad length"},
        {"81 05 0102030405", false, 0, 5, ""},
        {"81 05 0102030405", true, 1052, 0, "Invalid DER, non-minimal length is not allowed"},
        {"82 0005 0102030405", true, 1052, 0, "Invalid DER, non-minimal length is not allowed"},
        {"80", true, 0, kAsn1Indefinite, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Bytes b = hex(c.input);
        Asn1Stream s(b.data(), b.size(), c.der);
        std::uint64_t len = 0;
        ASSERT_EQ(s.read_length(&len), c.rc);
        if (c.rc) EXPECT_EQ(last_error(), c.message);
        else EXPECT_EQ(len, c.length);
    }
    // BER allows leading zeros, so 00 00 01 00 is 256. Without the 256 bytes added here the length
    // would exceed the input and fail.
    Bytes big = hex("84 00 00 01 00");
    big.resize(big.size() + 256);
    Asn1BerStream s(big.data(), big.size());
    std::uint64_t len = 0;
    ASSERT_EQ(s.read_length(&len), 0u);
    EXPECT_EQ(len, 256u);
}

// A refused skip changes nothing: after asking for 4 of 3 bytes, a skip of 3 still works. At the
// end, both cursor() and post_increment() fail.
TEST(Asn1Stream, MovingPastTheEndFailsAndLeavesTheStreamWhereItWas) {
    Bytes b = hex("01 02 03");
    Asn1BerStream s(b.data(), b.size());
    EXPECT_EQ(s.skip(4), 1052u);
    EXPECT_EQ(last_error(), "Out of data decoding");
    EXPECT_EQ(s.remaining(), 3u);
    EXPECT_EQ(s.skip(3), 0u);
    const std::uint8_t* p = nullptr;
    EXPECT_EQ(s.cursor(&p), 1052u);
    std::uint8_t o = 0;
    EXPECT_EQ(s.post_increment(&o), 1052u);
}

// at_eoc() only peeks and is false for a single zero byte as well; read_eoc() tells short input
// from wrong bytes. On success it consumes just the two zeros, leaving 05.
TEST(Asn1Stream, EndOfContentsNeedsTwoZeroBytes) {
    Bytes one = hex("00");
    Asn1BerStream a(one.data(), one.size());
    EXPECT_FALSE(a.at_eoc());
    EXPECT_EQ(a.read_eoc(), 1052u);
    EXPECT_EQ(last_error(), "Out of data decoding EOE");
    Bytes bad = hex("00 01");
    Asn1BerStream b(bad.data(), bad.size());
    EXPECT_EQ(b.read_eoc(), 1052u);
    EXPECT_EQ(last_error(), "Missing EOE tag");
    Bytes good = hex("00 00 05");
    Asn1BerStream c(good.data(), good.size());
    EXPECT_TRUE(c.at_eoc());
    EXPECT_EQ(c.read_eoc(), 0u);
    EXPECT_EQ(c.remaining(), 1u);
}

// The block holds 81 02 AA BB, hence length 4 with 2 bytes of contents. The stream still has its 5
// bytes, so a decoder must move past the value separately.
TEST(Asn1Stream, ValueBlockKeepsTheLengthOctetsAndTheStreamStill) {
    Bytes b = hex("81 02 AA BB CC");
    Asn1BerStream s(b.data(), b.size());
    std::uint8_t* block = nullptr;
    ASSERT_EQ(s.read_value_block(&block), 0u);
    EXPECT_EQ(Asn1Heap::block_length(block), 4u);
    EXPECT_EQ(asn1_block_contents_length(block), 2u);
    EXPECT_EQ(asn1_block_contents(block)[1], 0xBB);
    EXPECT_EQ(s.remaining(), 5u);
    // The caller owns the block and returns it to the heap. The variable keeps its old address, so
    // the null check below shows that a failed read clears it.
    asn1_heap().release(block);
    Bytes over = hex("84 00 00 10 00 AA");
    Asn1BerStream t(over.data(), over.size());
    EXPECT_EQ(t.read_value_block(&block), 1052u);
    EXPECT_EQ(block, nullptr);
}

// Up to 127 the length is one octet; from 128 on, a count octet comes first. It is included in n:
// 65536 gives 83 01 00 00 and n is 4.
TEST(Asn1Stream, WritesMinimalLengths) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "00"}, {127, "7F"}, {128, "81 80"}, {255, "81 FF"}, {256, "82 01 00"},
        {65535, "82 FF FF"}, {65536, "83 01 00 00"}, {0x1000000, "84 01 00 00 00"},
    };
    for (const auto& [len, expected] : cases) {
        Asn1DerStream s;
        std::uint64_t n = 0;
        ASSERT_EQ(s.write_length(len, &n), 0u);
        EXPECT_EQ(to_hex(s.view()), expected);
        EXPECT_EQ(n, s.written());
    }
    // This value would need five length octets, one more than the stream writes.
    Asn1DerStream s;
    std::uint64_t n = 0;
    EXPECT_EQ(s.write_length(std::uint64_t{1} << 32, &n), 1052u);
}

TEST(Asn1Stream, WritesBackwardsAndGrowsKeepingTheBytesInOrder) {
    Asn1DerStream s;
    Bytes chunk(1000);
    for (int round = 0; round < 10; ++round) {
        for (auto& c : chunk) c = static_cast<std::uint8_t>(round);
        ASSERT_EQ(s.write_bytes(chunk.data(), chunk.size()), 0u);
    }
    ASSERT_EQ(s.written(), 10000u);
    auto v = s.view();
    // Each chunk lands in front of the earlier ones: chunk 9 starts at index 0 and chunk 0 at
    // 9000, so byte 9999 is 0.
    for (int round = 0; round < 10; ++round) EXPECT_EQ(v[static_cast<std::size_t>((9 - round) * 1000)], round);
    Buffer out;
    ASSERT_EQ(s.to_buffer(&out), 0u);
    EXPECT_EQ(out.size, 10000u);
    EXPECT_EQ(out.data[9999], 0);
    // A copy owns its own bytes.
    Asn1Stream copy(s);
    EXPECT_NE(copy.view().data(), s.view().data());
    EXPECT_TRUE(std::equal(copy.view().begin(), copy.view().end(), s.view().begin()));
}

// A long content ending anywhere near a page boundary keeps its place while
// the headers around it are written in front of it.
TEST(Asn1Stream, HeadersAfterALongWriteDoNotMoveIt) {
    for (std::size_t size : {std::size_t{4096}, std::size_t{1048576 - 16}, std::size_t{1048576}, std::size_t{1052672 - 16},
                             std::size_t{1052672}, std::size_t{1052672 + 16}}) {
        SCOPED_TRACE(size);
        Asn1DerStream s;
        const Bytes tail(8, 0x11);
        ASSERT_EQ(s.write_bytes(tail.data(), tail.size()), 0u);
        const Bytes content(size, 0xC5);
        ASSERT_EQ(s.write_bytes(content.data(), content.size()), 0u);
        const std::uint8_t* at = s.view().data();
        std::uint64_t n = 0;
        for (int i = 0; i < 40; ++i) {
            ASSERT_EQ(s.write_length(size + 10 * i, &n), 0u);
            ASSERT_EQ(s.write_tag(0x30, true, &n), 0u);
        }
        // Counting back over the tail and the content from the end of the view finds the first
        // content byte. Had the headers forced a reallocation, its address could differ.
        EXPECT_EQ(s.view().data() + s.written() - size - tail.size(), at);
    }
}

TEST(Asn1Stream, TakeBufferHandsOutTheBytesAndLeavesTheStreamEmpty) {
    for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{5000}, std::size_t{1 << 20}}) {
        SCOPED_TRACE(size);
        Asn1DerStream s;
        Bytes content(size);
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i * 7);
        ASSERT_EQ(s.write_bytes(content.data(), content.size()), 0u);
        std::uint64_t n = 0;
        ASSERT_EQ(s.write_length(size, &n), 0u);
        ASSERT_EQ(s.write_tag(0x04, false, &n), 0u);
        const Bytes want(s.view().begin(), s.view().end());
        Buffer out;
        // Old contents in the target show that take_buffer() replaces them instead of appending.
        ASSERT_EQ(out.assign("old", 3), 0u);
        ASSERT_EQ(s.take_buffer(&out), 0u);
        EXPECT_EQ(Bytes(out.begin(), out.end()), want);
        EXPECT_EQ(s.written(), 0u);
        EXPECT_TRUE(s.view().empty());
        // The stream writes on in a block of its own.
        ASSERT_EQ(s.write_tag(0x05, false, &n), 0u);
        EXPECT_EQ(to_hex(s.view()), "05");
        // Compared again after the new write, which would show up here if stream and buffer still
        // shared memory.
        EXPECT_EQ(Bytes(out.begin(), out.end()), want);
    }
    // A decoding stream copies the unread rest.
    Bytes b = hex("02 01 05");
    Asn1DerStream d(b.data(), b.size());
    Buffer out;
    ASSERT_EQ(d.take_buffer(&out), 0u);
    EXPECT_EQ(Bytes(out.begin(), out.end()), b);
}

TEST(Asn1Stream, ToBufferOfADecodingStreamGivesTheUnreadRest) {
    Bytes b = hex("02 01 05 FF");
    Asn1DerStream s(b.data(), b.size());
    ASSERT_EQ(s.skip(3), 0u);
    Buffer out;
    ASSERT_EQ(s.to_buffer(&out), 0u);
    ASSERT_EQ(out.size, 1u);
    EXPECT_EQ(out.data[0], 0xFF);
    // The target still holds FF from above, so an empty stream must clear it as well.
    Asn1DerStream empty;
    ASSERT_EQ(empty.to_buffer(&out), 0u);
    EXPECT_EQ(out.size, 0u);
    EXPECT_EQ(out.data, nullptr);
}

// 0x051F stands for 1F 05, but 5 is below 31 and fits the low form: 05 plus the constructed bit 20
// is 25. 0x20801F stands for 1F 80 20; the 80 adds only zero bits and goes, while 32 still needs
// the high form.
TEST(Asn1Stream, WritesHighTagNumbersInMinimalForm) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x01811F, "3F 81 01"}, // [UNIVERSAL 129]
        {0x051F, "25"},         // BER's high form of 5 comes out short
        {0x20801F, "3F 20"},    // a leading empty group is dropped
        {0x28DF, "FF 28"},      // [PRIVATE 40]
    };
    for (const auto& [word, expected] : cases) {
        Asn1DerStream s;
        std::uint64_t n = 0;
        ASSERT_EQ(s.write_tag(word, true, &n), 0u);
        EXPECT_EQ(to_hex(s.view()), expected);
        EXPECT_EQ(n, s.written());
    }
}

// 1F 05 and 1F 00 carry numbers below 31, which belong in a single octet; 1F 80 81 01 begins with
// an empty group. BER takes all three, as even the longest fits the four-octet tag word.
TEST(Asn1Stream, RefusesNonMinimalTagsInDer) {
    for (const char* in : {"1F 05", "1F 80 81 01", "1F 00"}) {
        Bytes b = hex(in);
        Asn1DerStream s(b.data(), b.size());
        std::uint32_t tag = 0;
        bool c = false;
        EXPECT_EQ(s.read_tag(&tag, &c), 1052u) << in;
        EXPECT_EQ(last_error(), "Invalid DER, non-minimal tag is not allowed");
        Asn1BerStream lenient(b.data(), b.size());
        EXPECT_EQ(lenient.read_tag(&tag, &c), 0u) << in;
    }
}

} // namespace
} // namespace vesk

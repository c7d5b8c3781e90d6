// The data and encrypted-data contents: the three states of the data value
// and how they encode, what set accepts, ContentInfo wrapping and its
// refusals, the encrypted-data container's independence of its inner
// content, checked against what openssl cms writes.
#include "core/messages/data_content.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cert/ext/ext_base.h"
#include "core/cert/ext/general_name.h"
#include "core/messages/content_registry.h"
#include "core/runtime/base/errors.h"
#include "testing/command.h"
#include "testing/der_bytes.h"

namespace vesk {
namespace {

using testing::der_bytes::buf;
using testing::der_bytes::bytes;
using testing::der_bytes::Bytes;
using testing::der_bytes::hex;
using testing::der_bytes::last_error;
using testing::der_bytes::to_hex;
using testing::der_bytes::concat;
using testing::der_bytes::tlv;

// Builds contents through the registry with make, feeds them values or DER, and compares what
// encode, encode_content_info and get give back. Expected bytes are put together with hex, concat
// and tlv, or come from running openssl in a temporary folder. Refused calls are followed by a
// second read, which shows that the earlier value survived. For encrypted data, the value given to
// set and the decoded container are shown to be separate state.
const Bytes kDataOid = hex("06 09 2A 86 48 86 F7 0D 01 07 01");
// A complete element with tag and length, like kDataOid, so it can be concatenated straight into a
// SEQUENCE. get_type, by contrast, returns the OID content alone.
const Bytes kSignedOid = hex("06 09 2A 86 48 86 F7 0D 01 07 02");

// Stands for "no data" here: a data content set from it encodes to zero bytes.
Ref<ISComAny> ulong_value(std::uint32_t v) {
    Ref<ISComAny> a;
    EXPECT_EQ(any_new(kAnyUlong, &a), 0u);
    EXPECT_EQ(a->write_u32(v), 0u);
    return a;
}
// Empty input still makes a value that is present: it encodes as 04 00, where ulong_value(0)
// encodes as nothing.
Ref<ISComAny> bytes_value(const Bytes& b) {
    Ref<ISComAny> a;
    EXPECT_EQ(any_new(kAnyBytes, &a), 0u);
    EXPECT_EQ(any_write_buffer(a.get(), b), 0u);
    return a;
}
Ref<ISComAny> object_value(IEnvelopeContent* c) {
    Ref<ISComAny> a;
    EXPECT_EQ(any_new(IEnvelopeContent::iid, &a), 0u);
    EXPECT_EQ(a->write_object(c, IEnvelopeContent::iid), 0u);
    return a;
}

// VeskNewContent passes value to set, so value must be of a kind the content accepts; pkcs7-data
// refuses null. Callers may pass the get() of a temporary Ref, since that lives until the full
// expression holding the call ends.
Ref<IEnvelopeContent> make(const char* name, ISComAny* value) {
    register_builtin_contents();
    Ref<IEnvelopeContent> c;
    EXPECT_EQ(VeskNewContent(name, value, c.put()), 0u) << last_error();
    return c;
}

Bytes encoded(IEnvelopeContent& c) {
    Buffer out;
    EXPECT_EQ(c.encode(out), 0u) << last_error();
    return bytes(out);
}

// Works only on a content whose value is of the bytes kind, which is checked before the read; an
// absent value fails the check.
Bytes data_bytes(IEnvelopeContent& c) {
    Ref<ISComAny> v;
    EXPECT_EQ(c.get(v.put()), 0u);
    std::uint32_t is = 0;
    EXPECT_EQ(v->is_type(kAnyBytes, &is), 0u);
    EXPECT_EQ(is, 1u);
    Buffer b;
    EXPECT_EQ(any_read_buffer_copy(v.get(), &b), 0u);
    return bytes(b);
}

TEST(DataContentTest, EachValueStateEncodesAsItsOwnForm) {
    struct Case {
        const char* what;
        Ref<ISComAny> value;
        Bytes der;
    } cases[] = {
        {"integer: absent", ulong_value(0), {}},
        {"empty buffer", bytes_value({}), hex("04 00")},
        {"bytes", bytes_value({'a', 'b', 'c'}), hex("04 03 61 62 63")},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<IEnvelopeContent> data = make("pkcs7-data", c.value.get());
        EXPECT_EQ(encoded(*data), c.der);
        Buffer info;
        // Absent data may be encoded alone, giving no bytes, but cannot be wrapped. The message is
        // compared whole, spelling included.
        if (c.der.empty()) {
            // The [0] of a ContentInfo may not be empty.
            EXPECT_EQ(data->encode_content_info(info), 1055u);
            EXPECT_EQ(last_error(), "Missing non OPTIONAL element in SEQUNCE m_content");
        } else {
            ASSERT_EQ(data->encode_content_info(info), 0u) << last_error();
            // For "abc" the [0] is A0 05 04 03 61 62 63, seven bytes, and with the 11-byte OID
            // element the outer header is 30 12.
            EXPECT_EQ(bytes(info), tlv(0x30, concat({kDataOid, tlv(0xA0, c.der)})));
        }
    }
}

// The ContentInfo around contents at the edges of each length form is the
// DER openssl writes back when it re-encodes what it read.
TEST(DataContentTest, ContentInfoAtEveryLengthFormIsWhatOpensslReencodes) {
    testing::TempDir dir;
    // The sizes sit on both sides of each change of length form: 127 takes one length byte, 128
    // and 255 take 81 xx, 256 and 65535 take 82 xx xx, and 65536 and 1 << 20 take 83 and three
    // bytes. The enclosing elements change earlier: content of 127 bytes makes a 129-byte OCTET
    // STRING, so its [0] already needs the 81 form.
    for (std::size_t size : {std::size_t{127}, std::size_t{128}, std::size_t{255}, std::size_t{256},
                             std::size_t{65535}, std::size_t{65536}, std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        Bytes content(size);
        // The bytes run 1, 8, 15 and so on. As 7 is odd, 256 neighbouring bytes all differ, so
        // content shifted by a few bytes would not compare equal.
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i * 7 + 1);
        Ref<IEnvelopeContent> data = make("pkcs7-data", bytes_value(content).get());
        Buffer info;
        ASSERT_EQ(data->encode_content_info(info), 0u) << last_error();
        // The limit is 65519, so the sizes up to 256 are also compared with tlv's result, while
        // 65535 and above rely on openssl and on loading the result back.
        if (size <= 0xFFFF - 16) {
            EXPECT_EQ(bytes(info), tlv(0x30, concat({kDataOid, tlv(0xA0, tlv(0x04, content))})));
        }
        {
            FILE* f = std::fopen((dir / "in.der").c_str(), "wb");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(std::fwrite(info.data, 1, info.size, f), info.size);
            // Closing flushes the stream; openssl, a separate process, must find the whole file.
            std::fclose(f);
        }
        int status = 0;
        // With -cmsout openssl parses the structure and writes it out again without any
        // cryptographic operation. Its error text is redirected into out for the failure message.
        const std::string out = testing::run_command(
            "openssl cms -cmsout -inform DER -outform DER -in " + testing::shell_quote((dir / "in.der").string()) +
                " -out " + testing::shell_quote((dir / "out.der").string()) + " 2>&1",
            &status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_TRUE(testing::read_file(dir / "out.der") == bytes(info));
        Ref<IEnvelopeContent> loaded;
        ASSERT_EQ(VeskLoadContent(info, loaded.put()), 0u) << last_error();
        EXPECT_TRUE(data_bytes(*loaded) == content);
    }
}

TEST(DataContentTest, SetRefusesOtherKindsAndKeepsTheValue) {
    Ref<IEnvelopeContent> data = make("pkcs7-data", bytes_value({1, 2}).get());
    Ref<ISComAny> text;
    ASSERT_EQ(any_new(kAnyText, &text), 0u);
    ASSERT_EQ(text->write_string("x"), 0u);
    // Text is a value of the wrong kind and null is no value at all; both must fail with the same
    // code and message and leave 01 02 in place.
    for (ISComAny* v : {text.get(), static_cast<ISComAny*>(nullptr)}) {
        EXPECT_EQ(data->set(v), E_DATA_ERROR);
        EXPECT_EQ(last_error(), "Data error ");
        EXPECT_EQ(data_bytes(*data), (Bytes{1, 2}));
    }
    Ref<ISComAny> out;
    EXPECT_EQ(data->get_info("anything", out.put()), E_DATA_ERROR);
    EXPECT_EQ(data->set_info("anything", nullptr), E_DATA_ERROR);
}

TEST(DataContentTest, SetWithAContentStoresThatContentsEncoding) {
    Ref<IEnvelopeContent> inner = make("pkcs7-data", bytes_value({'h', 'i'}).get());
    Ref<IEnvelopeContent> outer = make("pkcs7-data", object_value(inner.get()).get());
    // The inner content encodes "hi" as 04 02 68 69. Those four bytes, header included, become the
    // outer data, so encoding the outer adds a second header, 04 04.
    EXPECT_EQ(data_bytes(*outer), hex("04 02 68 69"));
    EXPECT_EQ(encoded(*outer), hex("04 04 04 02 68 69"));
}

TEST(DataContentTest, ContentInfoOfAnotherTypeIsRefusedAndLeavesTheValue) {
    Ref<IEnvelopeContent> data = make("pkcs7-data", bytes_value({7}).get());
    // Well formed and different from data_info below only in its OID, so the refusal can only be
    // about the type.
    Buffer signed_info = buf(tlv(0x30, concat({kSignedOid, tlv(0xA0, hex("04 01 09"))})));
    EXPECT_EQ(data->decode_content_info(signed_info), E_DATA_ERROR);
    EXPECT_EQ(last_error(), "Data error Wrong content type");
    EXPECT_EQ(data_bytes(*data), Bytes{7});
    Buffer data_info = buf(tlv(0x30, concat({kDataOid, tlv(0xA0, hex("04 01 09"))})));
    ASSERT_EQ(data->decode_content_info(data_info), 0u) << last_error();
    EXPECT_EQ(data_bytes(*data), Bytes{9});
}

TEST(DataContentTest, AsnPartIsHandedOutForItsIdentifierAndLeadsBack) {
    for (const char* name : {"pkcs7-data", "pkcs7-encrypted"}) {
        SCOPED_TRACE(name);
        Ref<IEnvelopeContent> c = make(name, ulong_value(0).get());
        Ref<IAsn1Type> part;
        ASSERT_EQ(c->query_interface(IAsn1Type::iid, part.put_void()), 0u);
        // The ASN.1 part has an address of its own, and the two pointer types are compared as
        // void*. Querying the part for IEnvelopeContent must still lead back to the very same
        // content pointer.
        EXPECT_NE(static_cast<void*>(part.get()), static_cast<void*>(c.get()));
        Ref<IEnvelopeContent> back;
        ASSERT_EQ(part->query_interface(IEnvelopeContent::iid, back.put_void()), 0u);
        EXPECT_EQ(back.get(), c.get());
        Ref<IBase> other;
        EXPECT_EQ(c->query_interface(ISComAny::iid, other.put_void()), kSComNoInterface);
    }
}

TEST(EncryptedContentTest, FreshContentCannotEncodeUntilDecoded) {
    Ref<IEnvelopeContent> c = make("pkcs7-encrypted", ulong_value(0).get());
    Buffer out;
    EXPECT_EQ(c->encode(out), 1055u);
    // The error names the first missing field of the encrypted data itself. Wrapping reports the
    // same field and not m_content, so the inner failure is passed on unchanged.
    EXPECT_EQ(last_error(), "Missing non OPTIONAL element in SEQUNCE m_version");
    EXPECT_EQ(c->encode_content_info(out), 1055u);
    EXPECT_EQ(last_error(), "Missing non OPTIONAL element in SEQUNCE m_version");
}

// openssl cms writes an EncryptedData ContentInfo in DER; decoded and
// written again it comes back byte for byte, and the ContentInfo is also
// what VeskLoadContent and the registry read.
TEST(EncryptedContentTest, OpensslEncryptedDataRoundTripsByteForByte) {
    testing::TempDir dir;
    {
        FILE* f = std::fopen((dir / "in.txt").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("secret data", f);
        std::fclose(f);
    }
    int status = 0;
    // The key is 48 hex digits, the 24 bytes that triple DES takes. Nothing here decrypts, so the
    // key is not needed again. openssl picks a random IV, so the output differs between runs and
    // is compared with itself, not with fixed bytes.
    testing::run_command("openssl cms -EncryptedData_encrypt -des3 -secretkey 000102030405060708090A0B0C0D0E0F1011121314151617 -in " +
                             testing::shell_quote((dir / "in.txt").string()) + " -outform DER -out " +
                             testing::shell_quote((dir / "ed.der").string()) + " 2>&1",
                         &status);
    ASSERT_EQ(status, 0);
    Bytes der = testing::read_file(dir / "ed.der");
    ASSERT_FALSE(der.empty());
    Ref<IEnvelopeContent> c = make("pkcs7-encrypted", ulong_value(0).get());
    ASSERT_EQ(c->decode_content_info(buf(der)), 0u) << last_error();
    Buffer again;
    ASSERT_EQ(c->encode_content_info(again), 0u) << last_error();
    // Compared as hex text, so a mismatch prints readable bytes.
    EXPECT_EQ(to_hex(again.span()), to_hex(der));

    Ref<IEnvelopeContent> loaded;
    ASSERT_EQ(VeskLoadContent(buf(der), loaded.put()), 0u) << last_error();
    Buffer type;
    ASSERT_EQ(loaded->get_type(type), 0u);
    EXPECT_EQ(bytes(type), hex("2A 86 48 86 F7 0D 01 07 06"));
    Buffer content;
    ASSERT_EQ(loaded->encode(content), 0u);
    Buffer expected;
    ASSERT_EQ(c->encode(expected), 0u);
    // The content loaded through the registry and the one decoded directly must hold the same
    // state, so their encodings without the ContentInfo are equal.
    EXPECT_EQ(bytes(content), bytes(expected));

    // A data content refuses it by type.
    Ref<IEnvelopeContent> data = make("pkcs7-data", ulong_value(0).get());
    EXPECT_EQ(data->decode_content_info(buf(der)), E_DATA_ERROR);
}

TEST(EncryptedContentTest, EncryptedContentInfoWithoutItsContentDoesNotDecode) {
    // EncryptedData { 0, { data, { des-ede3-cbc, IV } } } with no [0].
    const Bytes alg = tlv(0x30, concat({hex("06 08 2A 86 48 86 F7 0D 03 07"), hex("04 08 01 02 03 04 05 06 07 08")}));
    // The algorithm is 30 14 with two 10-byte elements, so this SEQUENCE holds 11 + 22 = 33 bytes
    // and starts 30 21. It is well formed and lacks nothing but the encrypted content.
    const Bytes eci = tlv(0x30, concat({kDataOid, alg}));
    const Bytes without = tlv(0x30, concat({hex("02 01 00"), eci}));
    Ref<IEnvelopeContent> c = make("pkcs7-encrypted", ulong_value(0).get());
    // CMS marks this field OPTIONAL, but the decoder here requires it and reports the same code as
    // a missing element does on encoding.
    EXPECT_EQ(c->decode(buf(without)), 1055u) << last_error();
    // The tag is 80, an implicit primitive [0] directly holding the ciphertext, unlike the
    // explicit A0 of a ContentInfo. Decoding this form shows that the missing field was the only
    // reason for the refusal above.
    const Bytes with = tlv(0x30, concat({hex("02 01 00"), tlv(0x30, concat({concat({kDataOid, alg}), hex("80 08 11 22 33 44 55 66 77 88")}))}));
    ASSERT_EQ(c->decode(buf(with)), 0u) << last_error();
    EXPECT_EQ(encoded(*c), with);
}

TEST(EncryptedContentTest, SetMakesTheInnerContentAndLeavesTheEncodingAlone) {
    // The algorithm carries only its OID here, so this also covers an AlgorithmIdentifier without
    // parameters.
    const Bytes with = tlv(0x30, concat({hex("02 01 00"), tlv(0x30, concat({concat({kDataOid, tlv(0x30, hex("06 08 2A 86 48 86 F7 0D 03 07"))}),
                                                                        hex("80 02 AB CD")}))}));
    Ref<IEnvelopeContent> c = make("pkcs7-encrypted", bytes_value({'x'}).get());
    ASSERT_EQ(c->decode(buf(with)), 0u) << last_error();
    // Runs after decode on purpose: if set touched the container, the encoding checked below would
    // no longer equal the decoded bytes.
    ASSERT_EQ(c->set(bytes_value({'y', 'z'}).get()), 0u) << last_error();
    Ref<ISComAny> v;
    ASSERT_EQ(c->get(v.put()), 0u);
    std::uint32_t is = 0;
    // The content was given plain bytes but returns an object, because set wrapped them in a new
    // data content. The bytes are therefore read from that inner content.
    ASSERT_EQ(v->is_type(IEnvelopeContent::iid, &is), 0u);
    ASSERT_EQ(is, 1u);
    Ref<IEnvelopeContent> inner;
    ASSERT_EQ(v->read_object(inner.put_void(), IEnvelopeContent::iid), 0u);
    ASSERT_TRUE(inner);
    EXPECT_EQ(data_bytes(*inner), (Bytes{'y', 'z'}));
    EXPECT_EQ(encoded(*c), with);

    // A content object itself becomes the inner content.
    Ref<IEnvelopeContent> other = make("pkcs7-data", ulong_value(0).get());
    ASSERT_EQ(c->set(object_value(other.get()).get()), 0u);
    ASSERT_EQ(c->get(v.put()), 0u);
    ASSERT_EQ(v->is_type(IEnvelopeContent::iid, &is), 0u);
    ASSERT_EQ(v->read_object(inner.put_void(), IEnvelopeContent::iid), 0u);
    // Pointer equality shows that the given object itself is held, neither wrapped nor copied.
    EXPECT_EQ(inner.get(), other.get());
    // A value the data content refuses leaves the inner content as it was.
    Ref<ISComAny> text;
    ASSERT_EQ(any_new(kAnyText, &text), 0u);
    // A text value would have to be wrapped in a data content, whose set refuses it. The current
    // inner content may be replaced only after that step succeeds, so other is still there
    // afterwards.
    EXPECT_EQ(c->set(text.get()), E_DATA_ERROR);
    ASSERT_EQ(c->get(v.put()), 0u);
    ASSERT_EQ(v->is_type(IEnvelopeContent::iid, &is), 0u);
    ASSERT_EQ(v->read_object(inner.put_void(), IEnvelopeContent::iid), 0u);
    EXPECT_EQ(inner.get(), other.get());
}

} // namespace
} // namespace vesk

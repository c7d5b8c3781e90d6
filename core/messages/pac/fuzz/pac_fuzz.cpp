// libFuzzer target: arbitrary bytes loaded as a PAC, encoded again, verified
// with a fixed public key and opened with a fixed private key. The algorithm
// objects are stand-ins (a signature that never matches, an unwrap that
// gives fixed bytes, an XOR "cipher"), so every path of the PAC code runs
// without the plug-in. Besides "no crash": what loads encodes to the bytes
// it was loaded from, and an encoding that worked loads again.
#include <cstdint>
#include <cstring>
#include <new>

#include "core/messages/pac/pac.h"
#include "core/runtime/alg/registry.h"
#include "testing/fuzz/fuzz_check.h"

namespace {
using namespace vesk;

template <class I>
struct Fixed : I {
    std::uint32_t query_interface(const IID& id, void** out) override {
        if (id == IBase::iid || id == I::iid) {
            *out = static_cast<I*>(this);
            return 0;
        }
        return 100;
    }
    std::uint32_t add_ref() override { return 1; }
    std::uint32_t release() override { return 1; }
};

template <class I>
struct FixedAlgorithm : Fixed<I> {
    std::uint32_t create(const Buffer&) override { return 0; }
    std::uint32_t get_id(Buffer& id) override { return id.assign("\x2A", 1); }
    std::uint32_t get_parameters(Buffer& p) override { p.clear(); return 0; }
    std::uint32_t get_name(char** name) override { *name = VeskStringDup("fixed"); return 0; }
    std::uint32_t get_type(std::uint32_t& kind) override { kind = 0; return 0; }
};

// Takes part in a verification up to the last step and refuses there, so the code before
// final_verify runs in full and a result of 0 from verify can only be a mistake in the PAC code.
struct NeverMatches : FixedAlgorithm<IAlgSign> {
    std::uint32_t init_sign(IAlgPrivateKey*) override { return 0; }
    std::uint32_t init_verify(IAlgPublicKey*) override { return 0; }
    std::uint32_t update(const Buffer&) override { return 0; }
    std::uint32_t final_sign(const Buffer&, Buffer&) override { return 503; }
    std::uint32_t final_verify(const Buffer&, Buffer&) override { return 6500; }
} g_sign;

// The password key that create_key hands out. Only the one-shot encrypt and decrypt work; the
// init, update and final calls return 503, so PAC code that moved to them would get errors here.
struct XorKey : Fixed<IAlgCipherKey> {
    std::uint32_t get_alg(IAlgAlgorithm**) override { return 503; }
    std::uint32_t clone(IAlgKey**) override { return 503; }
    std::uint32_t get_name(char** name) override { *name = VeskStringDup("passwordKey"); return 0; }
    std::uint32_t get_mode(std::uint32_t& m) override { m = 1; return 0; }
    std::uint32_t set_mode(std::uint32_t) override { return 0; }
    std::uint32_t get_data(Buffer& v) override { return v.assign("0123456789abcdefghijklmn", 24); }
    std::uint32_t encrypt(const Buffer& iv, const Buffer& in, Buffer& out) override { return xor_with(iv, in, out); }
    std::uint32_t encrypt_init(const Buffer&) override { return 503; }
    std::uint32_t encrypt_update(const Buffer&, Buffer&) override { return 503; }
    std::uint32_t encrypt_final(Buffer&) override { return 503; }
    // Ciphertext of 12 bytes gives 504 and of 16 bytes is opened, so the input decides whether
    // opening an access entry fails halfway through the list.
    std::uint32_t decrypt(const Buffer& iv, const Buffer& in, Buffer& out) override {
        if (in.size % 8) return 504; // as a block cipher would
        return xor_with(iv, in, out);
    }
    std::uint32_t decrypt_init(const Buffer&) override { return 503; }
    std::uint32_t decrypt_update(const Buffer&, Buffer&) override { return 503; }
    std::uint32_t decrypt_final(Buffer&) override { return 503; }
    std::uint32_t get_param(const char*, Buffer&) override { return 503; }
    std::uint32_t set_param(const char*, const Buffer&) override { return 503; }
    // Repeats the vector every eight bytes, so byte 9 is combined with vector byte 1. The same
    // call undoes itself, and the output is as long as the input.
    static std::uint32_t xor_with(const Buffer& iv, const Buffer& in, Buffer& out) {
        if (iv.size != 8) fuzz::broken("the password vector is not eight bytes");
        if (out.assign(in.data, in.size)) return 511;
        for (std::uint64_t i = 0; i < out.size; ++i) out.data[i] ^= iv.data[i % 8];
        return 0;
    }
} g_key;

// The sizes must agree with the checks elsewhere in this harness: a vector of 8 in xor_with and a
// key of 24 in create_key.
struct XorCipher : FixedAlgorithm<IAlgCipher> {
    std::uint32_t get_block_size(std::uint32_t& b) override { b = 8; return 0; }
    std::uint32_t get_iv_size(std::uint32_t& b) override { b = 8; return 0; }
    std::uint32_t get_key_size(std::uint32_t& b) override { b = 24; return 0; }
    std::uint32_t generate_key(const char*, IAlgRandom*, IAlgKeyWrapper*, Buffer&, IAlgCipherKey**) override { return 503; }
    std::uint32_t unwrap_key(IAlgKeyWrapper*, const Buffer&, IAlgCipherKey**) override { return 503; }
    std::uint32_t create_key(const char*, const Buffer& value, IAlgCipherKey** out) override {
        // open_with must bring a shorter unwrapped key up to get_key_size before it comes here;
        // any other length is a broken rule of the PAC code, not bad input.
        if (value.size != 24) fuzz::broken("the password key is not padded to the key size");
        *out = &g_key;
        return 0;
    }
} g_cipher;

// Only get_keysize and verify succeed. Verify hands out the signature object above, which is what
// lets a verification get as far as comparing.
struct PublicKey : Fixed<IAlgPublicKey> {
    std::uint32_t get_alg(IAlgAlgorithm**) override { return 503; }
    std::uint32_t clone(IAlgKey**) override { return 503; }
    std::uint32_t get_keysize(std::uint32_t& bits) override { bits = 1024; return 0; }
    std::uint32_t get_data(Buffer&) override { return 503; }
    std::uint32_t verify(const Buffer&, const Buffer&, IAlgSign** out) override {
        *out = &g_sign;
        return 0;
    }
    std::uint32_t wrap(const Buffer&, Buffer&) override { return 503; }
    std::uint32_t decrypt(const Buffer&, Buffer&) override { return 503; }
    std::uint32_t get_info(const char*, Buffer&) override { return 503; }
    std::uint32_t set_info(const char*, const Buffer&) override { return 503; }
} g_public;

// Unwraps to 1 to 30 bytes (the first wrapped octet picks how many), so the
// padding and the "too big" refusal both run.
struct PrivateKey : Fixed<IAlgPrivateKey> {
    std::uint32_t get_alg(IAlgAlgorithm**) override { return 503; }
    std::uint32_t clone(IAlgKey**) override { return 503; }
    std::uint32_t get_keysize(std::uint32_t& bits) override { bits = 1024; return 0; }
    std::uint32_t get_data(Buffer&) override { return 503; }
    std::uint32_t get_public_key(IAlgPublicKey**) override { return 503; }
    std::uint32_t sign(const Buffer&, const Buffer&, IAlgSign**) override { return 503; }
    std::uint32_t unwrap(const Buffer& wrapped, Buffer& value) override {
        // Refused before the first octet is read below, since an empty value has none.
        if (wrapped.size == 0) return 1015;
        // A first octet of 0 gives 1 byte, 23 gives 24, 24 gives 25, and 30 wraps round to 1
        // again. Lengths up to 24 go on to the padding, and 25 to 30 exceed the key size of
        // XorCipher.
        const std::uint64_t n = 1 + wrapped.data[0] % 30;
        if (value.resize(n)) return 511;
        std::memset(value.data, 0x5A, n);
        return 0;
    }
    std::uint32_t encrypt(const Buffer&, Buffer&) override { return 503; }
    std::uint32_t get_info(const char*, Buffer&) override { return 503; }
    std::uint32_t set_info(const char*, const Buffer&) override { return 503; }
} g_private;

} // namespace

// The one cipher of this build: any identifier of the symmetric kind.
extern "C" std::uint32_t VeskAlgFromId(const vesk::Buffer&, vesk::AlgType kind, const vesk::Buffer&,
                                       vesk::IAlgAlgorithm** out) {
    *out = nullptr;
    // open_with asks for the symmetric kind; a request for another kind fails, as there is nothing
    // to give.
    if (kind != vesk::AlgType::symmetric) return 1000;
    *out = &g_cipher;
    return 0;
}

// Runs one input through load, encode, reload, verify and both openings. A failed load does not
// end the run, because the object it leaves behind must also stand being used.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Buffer in = fuzz::as_buffer(data, size);
    IQorvPrivilegeAttributeCertificate* pac = nullptr;
    // The loader hands out its object even when decoding fails, so a null pointer is wrong
    // whatever rc says.
    const std::uint32_t rc = VeskLoadPrivilegeAttributeCertificate(in, &pac);
    if (!pac) fuzz::broken("no object handed out");
    Buffer out;
    // Bytes are compared only for input that loaded; a refused input has no encoding to hold it
    // to.
    if (rc == 0 && pac->encode(out) == 0) {
        if (!(out == in)) fuzz::broken("a loaded PAC encodes to other bytes");
        IQorvPrivilegeAttributeCertificate* again = nullptr;
        if (VeskLoadPrivilegeAttributeCertificate(out, &again) != 0) fuzz::broken("an encoding does not load");
        again->release();
    }
    // Comes before the openings, while the access values are still as they were loaded. It must
    // fail for a refused input too.
    if (pac->verify(&g_public) == 0) fuzz::broken("the fixed key verified a signature");
    (void)pac->decrypt_with_user_key(&g_private);
    (void)pac->decrypt_with_system_key(&g_private);
    // After an opening that worked, the access values are clear, so this encoding takes the branch
    // of CAccess::encode that writes from the clear buffers. The result is not compared, since it
    // may differ from the input.
    Buffer opened;
    (void)pac->encode(opened);
    // Needed after a failed load as well, as the caller owns the object in both cases.
    pac->release();
    return 0;
}

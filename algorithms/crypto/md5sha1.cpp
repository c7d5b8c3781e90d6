/*
 * Runs MD5 and SHA-1 side by side over the same input, the MD5 part first in both digest and
 * state.
 */
#include "algorithms/crypto/md5sha1.h"

namespace vesk::crypto {

void Md5Sha1::init() noexcept {
    md5_.init();
    sha1_.init();
}

void Md5Sha1::update(const void* data, std::size_t n) noexcept {
    md5_.update(data, n);
    sha1_.update(data, n);
}

void Md5Sha1::final(std::uint8_t out[digest_size]) noexcept {
    md5_.final(out);
    sha1_.final(out + Md5::digest_size);
}

void Md5Sha1::get_state(std::uint8_t out[state_size]) const noexcept {
    md5_.get_state(out);
    sha1_.get_state(out + Md5::state_size);
}

std::uint32_t Md5Sha1::set_state(const std::uint8_t* in, std::size_t n) noexcept {
    if (!in || n != state_size) return kHashErrBadState;
    // The SHA-1 half is loaded into a local and committed only after md5_ has accepted its own
    // half, so a refusal by either leaves both members as they were.
    Sha1 sha1;
    if (std::uint32_t rc = sha1.set_state(in + Md5::state_size, Sha1::state_size)) return rc;
    if (std::uint32_t rc = md5_.set_state(in, Md5::state_size)) return rc;
    sha1_ = sha1;
    sha1.wipe();
    return kHashOk;
}

void Md5Sha1::wipe() noexcept {
    md5_.wipe();
    sha1_.wipe();
}

} // namespace vesk::crypto

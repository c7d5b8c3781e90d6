// The soft EID keys: the private key in its PKCS#12 file, unlocked by the
// PIN, and the PIN try counter the user's registry keeps for each soft EID.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/asn1/oid.h"
#include "core/card/soft/soft_counter.h"
#include "core/card/soft/soft_impl.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/threads.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/startup/startup.h"

namespace vesk::soft_detail {
namespace {

namespace fs = std::filesystem;

// read_counter and save_counter must open the same vendor, product and path, or a saved count
// would not be read back.
constexpr const char* kVendor = "Brovanta";
constexpr const char* kProduct = "Kelvaro";
// A right PIN puts the count back to this value and each wrong one takes one off, so three wrong
// PINs in a row go 3, 2, 1, 0.
constexpr std::uint16_t kFullTries = 3;

// The path depends on the reader name alone, so the auth and sign keys of one soft EID share a
// single counter.
std::string counter_path(const std::string& reader) { return soft::soft_counter_path(reader); }

// Records the error for the thread and returns the same code, so a locked operation can leave in
// one statement.
std::uint32_t locked_error() {
    set_thread_error(E_CARD_AUTH_PIN_NEEDED, "");
    return E_CARD_AUTH_PIN_NEEDED;
}

// A PIN copied into the zeroising buffer, NUL-terminated.
SecureBuffer pin_copy(const char* pin) {
    SecureBuffer b;
    // A null PIN is treated as the empty string. The extra byte in the copy below is the
    // terminating NUL that text_of relies on.
    const char* p = pin ? pin : "";
    b.assign(p, std::strlen(p) + 1);
    return b;
}
// Valid only for a buffer filled by pin_copy, which ends in NUL, and only while that buffer lives.
const char* text_of(const SecureBuffer& b) { return reinterpret_cast<const char*>(b.data()); }

// Writes the bytes to `path` so that a crash leaves the old file or the new
// one whole: a temporary file (0600) beside it, synced, renamed over the old
// one, then the folder synced. False on any failure, the old file intact.
bool replace_file(const fs::path& path, const Buffer& bytes) {
    const fs::path dir = path.parent_path();
    // The temporary file sits in the target's own folder because rename cannot cross file systems.
    // For auth.key the template is ".auth.key.XXXXXX"; the leading dot makes the card's scan pass
    // over one left behind by a crash.
    std::string tmp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkostemp overwrites the X characters in place, so tmp holds the real name for the rename or
    // unlink further down.
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;
    // A write may take fewer bytes than asked. With 5000 bytes, if the first call takes 4096, done
    // becomes 4096 and the next call offers the remaining 904.
    for (std::uint64_t done = 0; ok && done < bytes.size;) {
        const ssize_t n = ::write(fd, bytes.data + done, bytes.size - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes written counts as a failure too, since done would not advance and the loop
        // could spin.
        if (n <= 0) ok = false;
        else done += static_cast<std::uint64_t>(n);
    }
    // The contents must reach the disk before the rename; otherwise a crash could leave the final
    // name on an incomplete file.
    ok = ok && ::fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is closed even when an earlier
    // step has failed.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    const bool synced = ::fsync(dfd) == 0;
    ::close(dfd);
    return synced;
}

// Gives an empty string when there is no card, or when the card has already let go of its device.
std::string reader_of(CSoftReaderCard* card) {
    CSoftReaderDevice* d = card ? card->device() : nullptr;
    return d ? d->reader_name() : std::string();
}

} // namespace

// The counter is read in the body, once card_ is set, because its path is built from the card's
// reader name.
CSoftReaderKey::CSoftReaderKey(CSoftReaderCard* card, std::string name, ICertCertificate* cert, IPkcs12* p12)
    : card_(card), name_(std::move(name)), cert_(cert), p12_(p12) {
    read_counter();
}

CSoftReaderKey::~CSoftReaderKey() {
    // Every change of the counter was written when it was made; writing this
    // copy back here would undo what other processes wrote since.
    VESK_TRACE(TRC_VERBOSE, "softcard:CSoftReaderKey:Destructor\n");
}

std::uint32_t CSoftReaderKey::query_interface(const IID& id, void** out) {
    return query_interfaces<IAlgPrivateKey>(this, id, out);
}

// Refreshes pin_remain_ from the user's registry. When the entry cannot be opened or read the
// count becomes 0, the same value as a used-up counter.
void CSoftReaderKey::read_counter() {
    const std::string reader = reader_of(card_.get());
    VESK_TRACE(TRC_VERBOSE, "GetCounterToRegistry:: Get count for: %s\n", reader.c_str());
    vyx::CfgKeyPtr key;
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, kVendor, kProduct, counter_path(reader).c_str(), vyx::CfgFlagUser) != vyx::CfgOk) {
        VESK_TRACE(TRC_VERBOSE, "GetCounterToRegistry:: registry FAILED!\n");
        pin_remain_ = 0;
        return;
    }
    key.reset(raw);
    std::uint32_t value = 0, size = sizeof value;
    if (vyx::CfgGetValue(raw, "PinCounter", vyx::CfgTypeDword, 0, &value, &size) != vyx::CfgOk) {
        VESK_TRACE(TRC_VERBOSE, "GetCounterToRegistry:: registry GET COUNT FAILED!\n");
        pin_remain_ = 0;
        return;
    }
    // Only the low 16 bits count: a stored 0x00010002 is read as 2.
    pin_remain_ = static_cast<std::uint16_t>(value & 0xFFFF);
    VESK_TRACE(TRC_VERBOSE, "GetCounterToRegistry:: registry entry name -> m_sPinRemain: %d\n", pin_remain_);
}

// Writes pin_remain_ as it stands in this object. Failures are only traced, so callers cannot tell
// whether the value was stored.
void CSoftReaderKey::save_counter() {
    const std::string reader = reader_of(card_.get());
    VESK_TRACE(TRC_VERBOSE, "softcard:SaveCounterToRegistry, count: %d from %s\n", pin_remain_, name_.c_str());
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, kVendor, kProduct, counter_path(reader).c_str(),
                        vyx::CfgFlagUser | vyx::CfgFlagWrite) != vyx::CfgOk) {
        VESK_TRACE(TRC_ERROR, "softcard:SaveCounterToRegistry ERROR on finding the EID profile name!\n");
        return;
    }
    vyx::CfgKeyPtr key(raw);
    const std::uint32_t value = pin_remain_;
    if (vyx::CfgSetValue(raw, "PinCounter", vyx::CfgTypeDword, 0, 0, &value, sizeof value) != vyx::CfgOk)
        VESK_TRACE(TRC_ERROR, "softcard:SaveCounterToRegistry ERROR on set PinCounter!\n");
    else
        VESK_TRACE(TRC_VERBOSE, "softcard:SaveCounterToRegistry OK!\n");
}

// Reading, changing and saving the counter belong in one step passed through here. Otherwise two
// processes could both read 3 and both save 2, counting two wrong PINs as one.
template <class Step>
void CSoftReaderKey::update_counter(Step step) {
    soft::soft_counter_locked(reader_of(card_.get()), step);
}

std::uint32_t CSoftReaderKey::pin_needed(std::uint32_t& needed) {
    needed = unlocked_ ? 0 : 1;
    return 0;
}

// Reads the registry again instead of trusting the member, since the other key of this soft EID or
// another process may have changed the shared count.
std::uint32_t CSoftReaderKey::pin_remain(std::uint16_t& remain) {
    read_counter();
    remain = pin_remain_;
    return 0;
}

// The PIN is checked by opening the PKCS#12 data with it; there is no separate stored PIN. Success
// resets the counter, then the private key is looked up in the opened data and kept for later
// operations.
std::uint32_t CSoftReaderKey::submit_pin(const char* pin) {
    VESK_TRACE(TRC_VERBOSE, "softcard:CSoftReaderKey:submit_pin\n");
    std::uint32_t opened = 0;
    {
        // The inner block ends the life of the PIN copy as soon as the open call is done, so the
        // zeroising buffer does not linger through the key search.
        SecureBuffer password = pin_copy(pin);
        opened = p12_ ? p12_->open(text_of(password)) : E_DATA_ERROR;
    }
    if (opened) {
        VESK_TRACE(TRC_VERBOSE, "softcard:CSoftReaderKey:submit_pin -> PIN FAILED\n");
        // A wrong PIN also locks a key that an earlier right PIN had unlocked.
        private_key_.reset();
        unlocked_ = 0;
        update_counter([&] {
            read_counter();
            // The count stops at 0; taking one more off a 16-bit unsigned zero would wrap it to
            // 65535.
            if (pin_remain_ > 0) {
                --pin_remain_;
                save_counter();
            }
        });
        set_thread_error(E_CARD_WRONG_AUTHPIN, "");
        return E_CARD_WRONG_AUTHPIN;
    }
    VESK_TRACE(TRC_VERBOSE, "softcard:CSoftReaderKey:submit_pin -> PIN OK (RESET IN REGISTRY)\n");
    update_counter([&] {
        // No read is needed first, because the full count replaces whatever was stored.
        pin_remain_ = kFullTries;
        save_counter();
    });

    sComMember<IAlgPrivateKey> found;
    IBase* safes = nullptr;
    std::uint32_t safe_type = 0;
    Ref<IPkcs12AuthenticatedSafe> safe;
    // safes, like bags below, carries the position from one call to the next, so it must keep its
    // value between rounds. A non-zero return ends the walk.
    while (p12_->list_safes(&safes, &safe_type, safe.put()) == 0) {
        IBase* bags = nullptr;
        std::uint32_t bag_type = 0;
        Ref<IPkcs12SafeBag> bag;
        while (safe->list_bags(&bags, &bag_type, bag.put()) == 0) {
            if (bag_type != kPkcs12BagShroudedKey) continue;
            Ref<ISComAny> value;
            if (std::uint32_t rc = bag->get_value(value.put())) {
                if (bags) bags->release();
                if (safes) safes->release();
                return rc;
            }
            std::uint32_t is = 0;
            Ref<IAlgPrivateKey> key;
            // The bag's value is read as a key only after its type is confirmed. A bag that fails
            // this is traced and the search goes on with the next one.
            if (value && value->is_type(IAlgPrivateKey::iid, &is) == 0 && is &&
                value->read_object(key.put_void(), IAlgPrivateKey::iid) == 0 && key) {
                found = key.get();
                // The walk stops before the list is exhausted, so the position object is released
                // by hand.
                if (bags) bags->release();
                bags = nullptr;
                break;
            }
            VESK_TRACE(TRC_VERBOSE, "VESK: Failed to extract private key from PKCS#12\n");
        }
    }
    // The PIN was right and the counter is already full again, so this is reported as a data error
    // and not as a wrong PIN.
    if (!found) return VeskReportError(E_DATA_ERROR, "%s", "Failed to locate private key in P12\n");
    private_key_ = std::move(found);
    unlocked_ = 1;
    return 0;
}

// The old PIN goes through submit_pin, so a wrong one costs a try here as well. The data is then
// encoded under the new PIN, loaded back and written over the key file. After success the private
// key found by submit_pin stays unlocked.
std::uint32_t CSoftReaderKey::change_pin(const char* old_pin, const char* new_pin) {
    VESK_TRACE(TRC_VERBOSE, "softcard:CSoftReaderKey:change_pin -> %s\n", name_.c_str());
    if (std::uint32_t rc = VeskInitialize(0)) return rc;
    VESK_TRACE(TRC_VERBOSE, "CSoftReaderKey::change_pin -> Try to unlock the private key! -> %s\n", name_.c_str());
    if (std::uint32_t rc = submit_pin(old_pin)) {
        VESK_TRACE(TRC_ERROR, "CSoftReaderKey::change_pin -> Private key FAILED, INVALID PIN! -> %s\n", name_.c_str());
        return rc;
    }
    Buffer encoded;
    {
        SecureBuffer password = pin_copy(new_pin);
        if (std::uint32_t rc = p12_->encode(text_of(password), encoded)) {
            VESK_TRACE(TRC_ERROR, "CSoftReaderKey::change_pin -> Failed to apply the new PIN! -> %s\n", name_.c_str());
            return rc;
        }
    }
    VESK_TRACE(TRC_VERBOSE, "CSoftReaderKey::change_pin -> Update IPKCS12! -> %s\n", name_.c_str());
    Ref<IPkcs12> fresh;
    // Loading the encoded bytes back proves that they parse before p12_ or the key file is
    // touched.
    if (std::uint32_t rc = VeskLoadPkcs12(&encoded, fresh.put())) {
        VESK_TRACE(TRC_ERROR, "CSoftReaderKey::change_pin -> Failed to update IPKCS12 (VeskLoadPkcs12)! -> %s\n",
                   name_.c_str());
        return rc;
    }
    p12_ = fresh.get();

    CSoftReaderDevice* device = card_ ? card_->device() : nullptr;
    fs::path root;
    if (!device) {
        VESK_TRACE(TRC_ERROR, "CSoftReaderKey::change_pin -> COULT NOT GET THE READER NAME! ERROR!\n");
        return 1;
    }
    if (!soft_root(root)) return VeskReportError(E_INTERNAL, "%s", "APPDATA missing");
    // The card passes on only keys named exactly "auth" or "sign", so two file names are enough.
    const fs::path path = root / device->folder() / (name_ == "auth" ? "auth.key" : "sign.key");
    VESK_TRACE(TRC_VERBOSE, "CSoftReaderKey::change_pin -> Writing new keys to: %s\n", path.c_str());
    if (!replace_file(path, encoded)) {
        VESK_TRACE(TRC_ERROR, "CSoftReaderKey::change_pin -> Can't create/edit file! %s\n", path.c_str());
        return 0xFFFFFFFFu;
    }
    VESK_TRACE(TRC_VERBOSE, "CSoftReaderKey::change_pin -> KEY updated with new pin!\n");
    VESK_TRACE(TRC_VERBOSE, "CSoftReaderKey::change_pin -> OK!\n");
    VESK_TRACE(TRC_ERROR, "CSoftReaderKey::change_pin -> Update of PIN was a success! -> %s\n", name_.c_str());
    return 0;
}

std::uint32_t CSoftReaderKey::unblock_pin() {
    set_thread_error(E_NOT_SUPPORTED, "");
    return E_NOT_SUPPORTED;
}

// The key named "sign" is locked again after one operation, whether that succeeded or failed, so
// the next one needs the PIN again. Keys with other names stay unlocked.
void CSoftReaderKey::after_operation() {
    if (name_ == "sign") {
        private_key_.reset();
        unlocked_ = 0;
    }
}

std::uint32_t CSoftReaderKey::get_alg(IAlgAlgorithm** out) {
    return alg_from_oid(oidRsaPkcs, AlgType::asymmetric, Buffer{}, out);
}
std::uint32_t CSoftReaderKey::clone(IAlgKey** out) {
    if (out) *out = nullptr;
    return VeskReportError(E_NOT_SUPPORTED, "%s", "SoftReaderKey does not support cloning\n");
}
// The size comes from the certificate's public key, so it can be asked for while the private key
// is locked.
std::uint32_t CSoftReaderKey::get_keysize(std::uint32_t& bits) {
    Ref<IAlgPublicKey> pub;
    if (std::uint32_t rc = cert_->get_public_key(pub.put())) return rc;
    return pub->get_keysize(bits);
}
std::uint32_t CSoftReaderKey::get_data(Buffer&) {
    return VeskReportError(E_NOT_SUPPORTED, "%s", "SoftReaderKey does not support retreivning data\n");
}
std::uint32_t CSoftReaderKey::get_public_key(IAlgPublicKey** out) { return cert_->get_public_key(out); }

std::uint32_t CSoftReaderKey::sign(const Buffer& algorithm, const Buffer& parameters, IAlgSign** out) {
    VESK_TRACE(TRC_VERBOSE, "CSoftReaderKey::sign with key '%s'\n", name_.c_str());
    if (out) *out = nullptr;
    if (!unlocked_ || !private_key_) return locked_error();
    // The result is kept in rc because after_operation may drop private_key_. For the "sign" key,
    // the object handed out in out is therefore used after this key has locked itself.
    const std::uint32_t rc = private_key_->sign(algorithm, parameters, out);
    after_operation();
    return rc;
}
std::uint32_t CSoftReaderKey::unwrap(const Buffer& wrapped, Buffer& value) {
    VESK_TRACE(TRC_VERBOSE, "CSoftReaderKey::unwrap with key '%s'\n", name_.c_str());
    if (!unlocked_ || !private_key_) return locked_error();
    const std::uint32_t rc = private_key_->unwrap(wrapped, value);
    after_operation();
    return rc;
}
std::uint32_t CSoftReaderKey::encrypt(const Buffer& block, Buffer& result) {
    VESK_TRACE(TRC_VERBOSE, "CSoftReaderKey::encrypt with key '%s'\n", name_.c_str());
    if (!unlocked_ || !private_key_) return locked_error();
    const std::uint32_t rc = private_key_->encrypt(block, result);
    after_operation();
    return rc;
}
// Reading or setting info needs an unlocked key but skips after_operation, so it does not use up
// the PIN entry of the "sign" key.
std::uint32_t CSoftReaderKey::get_info(const char* name, Buffer& value) {
    if (!unlocked_ || !private_key_) return locked_error();
    return private_key_->get_info(name, value);
}
std::uint32_t CSoftReaderKey::set_info(const char* name, const Buffer& value) {
    if (!unlocked_ || !private_key_) return locked_error();
    return private_key_->set_info(name, value);
}

} // namespace vesk::soft_detail

/*
 * Supplies the soft EID wizards with button control, typed values, certificate reading and file
 * access. The value and certificate helpers chain their calls so that the first nonzero code stops
 * the chain; callers get a null reference or an empty text and no code. Both file writers end in
 * write_and_close, which takes over the descriptor and either leaves a complete, synced file or
 * removes it.
 */
#include "clientapi/soft/soft_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/cert/ext/general_name.h"
#include "core/runtime/scom/scom.h"

namespace vesk::kvapi::soft_files {

void wizard_buttons(ui::Page& page, bool back, bool next) {
    // A page outside a sheet has no owner and a sheet may lack a button; both cases are passed
    // over.
    if (ui::Modal* sheet = page.owner()) {
        if (ui::Control* c = sheet->frame_control(ui::kIdBack)) c->enabled = back;
        if (ui::Control* c = sheet->frame_control(ui::kIdNext)) c->enabled = next;
    }
}

Ref<ISComAny> object_value(const IID& iid, IBase* object) {
    Ref<ISComAny> a;
    if (sComCreateAny(a.put()) || !a || a->set_type(iid) || a->write_object(object, iid)) return {};
    return a;
}

Ref<ISComAny> bytes_value(std::span<const std::uint8_t> bytes) {
    Ref<ISComAny> a;
    // The length goes in first, then the bytes: {0x01} is written as the number 1 and one byte. An
    // empty span writes the length 0 alone.
    if (sComCreateAny(a.put()) || !a || a->set_type(kAnyBytes) ||
        a->write_u32(static_cast<std::uint32_t>(bytes.size())) ||
        (!bytes.empty() && a->write_bytes(bytes.data(), bytes.size())))
        return {};
    return a;
}

Ref<ICertCertificate> bag_certificate(IPkcs12SafeBag* bag) {
    Ref<ISComAny> value;
    Ref<ICertCertificate> cert;
    std::uint32_t is = 0;
    // The type is asked for before the object is read, so a value of another type gives null.
    if (bag->get_value(value.put()) == 0 && value && value->is_type(ICertCertificate::iid, &is) == 0 && is &&
        value->read_object(cert.put_void(), ICertCertificate::iid) == 0)
        return cert;
    return {};
}

std::string subject_text(ICertCertificate* cert) {
    Ref<ICertName> name;
    LibString text;
    if (!cert || cert->get_subject(name.put()) || !name || name->to_string(text.put()) || !text.c_str()) return {};
    return text.c_str();
}

Ref<ICertCertificate> read_certificate(const std::string& path) {
    std::vector<std::uint8_t> der;
    if (!read_file(path, der)) return {};
    Buffer in;
    Ref<ICertCertificate> cert;
    if (in.assign(der.data(), der.size()) || VeskLoadCertificate(&in, cert.put())) return {};
    return cert;
}

bool read_file(const std::string& path, std::vector<std::uint8_t>& out, std::size_t max) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // fstat looks at the opened descriptor, so the file checked is the file read even if the path
    // changes meanwhile. Folders and devices are refused.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && std::uint64_t(st.st_size) <= max;
    std::uint8_t chunk[5012];
    while (ok) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // The limit is tested again for each chunk because the file can grow after fstat. n is
        // tested for an error first, as a negative value would turn into a huge size.
        if (n < 0 || out.size() + std::size_t(n) > max) ok = false;
        else if (n == 0) break;
        else out.insert(out.end(), chunk, chunk + n);
    }
    ::close(fd);
    if (!ok) out.clear();
    return ok;
}

namespace {

// Writes, syncs and closes `fd`; false (and the file removed) on a failure.
bool write_and_close(int fd, const std::string& path, std::span<const std::uint8_t> bytes) {
    // The umask can narrow the mode given to open; this sets exactly 0600 before the first byte is
    // written.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += std::size_t(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is closed even after an earlier
    // failure.
    ok = ::close(fd) == 0 && ok;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

} // namespace

bool write_new_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // When open fails, for instance because the file exists, nothing is unlinked and the existing
    // file stays as it was.
    return fd >= 0 && write_and_close(fd, path, bytes);
}

bool replace_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    // The scratch file lies in the same folder, so the rename stays within one file system and a
    // reader sees either the old file or the whole new one. mkostemp writes the final name into
    // this string.
    std::string scratch = path + ".XXXXXX";
    const int fd = ::mkostemp(scratch.data(), O_CLOEXEC);
    if (fd < 0 || !write_and_close(fd, scratch, bytes)) return false;
    if (::rename(scratch.c_str(), path.c_str()) == 0) return true;
    ::unlink(scratch.c_str());
    return false;
}

} // namespace vesk::kvapi::soft_files

// The soft EID reader driver, its devices and their cards.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/asn1/oid.h"
#include "core/card/soft/soft_impl.h"
#include "core/card/soft/soft_name.h"
#include "core/card/soft/soft_reader.h"
#include "core/cert/ext/ext_base.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/load/load.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/trace.h"

namespace vesk::soft_detail {
namespace {

namespace fs = std::filesystem;
using namespace vesk::soft;

// Records the out-of-memory error together with the place it happened and returns its code.
std::uint32_t no_memory(const char* where) { return VeskReportError(E_NO_MEMORY, "%s", where); }

std::uint32_t appdata_missing() { return VeskReportError(E_INTERNAL, "%s", "APPDATA missing"); }

// Hands the caller its own copy of the text. A null out is a parameter error, and a failed copy is
// reported as lack of memory.
std::uint32_t out_text(const char* text, char** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
    *out = VeskStringDup(text);
    return *out ? 0 : no_memory("string");
}

// The entry names of a folder in the order the listing gives them; false
// when it cannot be listed.
bool list_folder(const fs::path& dir, std::vector<std::string>& names) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    while (dirent* e = ::readdir(d)) {
        // The folder's own two entries are dropped here; other names starting with a dot are kept
        // and left for the callers to judge.
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return true;
}

// A whole file; the error is recorded as the reader reports it.
bool read_whole(const fs::path& path, Buffer& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        (void)VeskReportError(E_DATA_ERROR, "Error %d, received when trying to open file %s", errno, path.c_str());
        return false;
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A read interrupted by a signal is tried again; other errors close the descriptor and
        // refuse the file, so no partial content reaches out.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            (void)VeskReportError(E_DATA_ERROR, "Error %d, while reading file %s", errno, path.c_str());
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        // The file is gathered in pieces of at most 8192 bytes. One of 20000 bytes can arrive as
        // 8192, 8192 and 3616, after which a read of 0 ends the loop.
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    if (out.assign(bytes.data(), bytes.size())) return false;
    return true;
}

// lstat does not follow links, so a symbolic link to a folder does not count as a folder.
bool is_folder(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The values 0 to 2 index both the counts and the name prefixes in the card's refresh, so they
// must keep matching those arrays. The value none lies outside them and must not be used as an
// index.
enum class CertClass { auth = 0, sign = 1, ca = 2, none = 3 };

// Sorts a certificate by its extensions: a CA by basic constraints, otherwise sign or auth by key
// usage. A certificate that is not a CA and has no key usage extension gives an error, while one
// with neither tested bit gives none and success.
std::uint32_t classify(ICertCertificate* cert, CertClass& out) {
    out = CertClass::none;
    Ref<ICertExtensionList> list;
    if (std::uint32_t rc = cert->get_extensions(list.put())) return rc;
    if (!list) return VeskReportError(E_DATA_ERROR, "%s", "No extensions");
    Buffer oid;
    if (oid.assign(oidCeBasicConstraints.data, oidCeBasicConstraints.size)) return no_memory("classify");
    Ref<ICertExtension> bc;
    if (list->find_extension(oid, bc.put()) == 0 && bc) {
        LibString text;
        if (std::uint32_t rc = bc->to_string(text.put())) return rc;
        // The test is made on the printed form of the extension, so it depends on the exact
        // wording that to_string produces.
        if (text.c_str() && std::strstr(text.c_str(), "cA = TRUE")) {
            out = CertClass::ca;
            return 0;
        }
    }
    if (oid.assign(oidCeKeyUsage.data, oidCeKeyUsage.size)) return no_memory("classify");
    Ref<ICertExtension> ku;
    if (std::uint32_t rc = list->find_extension(oid, ku.put())) return rc ? rc : E_NOT_FOUND;
    Ref<ISComAny> value;
    if (std::uint32_t rc = ku->get_value(value.put())) return rc;
    std::uint32_t is = 0, bits = 0;
    if (!value || value->is_type(kAnyUlong, &is) || !is || value->read_u32(&bits))
        return VeskReportError(E_INTERNAL, "%s", "");
    // The sign bit is tested first and wins when both are set: bits of 0xC0 give sign, 0x80 alone
    // gives auth.
    if (bits & 0x40) out = CertClass::sign;
    else if (bits & 0x80) out = CertClass::auth;
    return 0;
}

// Two certificates are the same when they encode to the same bytes.
std::uint32_t same_certificate(ICertCertificate* a, ICertCertificate* b, bool& same) {
    Buffer da, db;
    if (std::uint32_t rc = a->encode(da)) return rc;
    if (std::uint32_t rc = b->encode(db)) return rc;
    // The sizes are compared first, so memcmp reads no further than both buffers reach, and it is
    // skipped altogether for empty encodings.
    same = da.size == db.size && (da.size == 0 || std::memcmp(da.data, db.data, da.size) == 0);
    return 0;
}

} // namespace

bool soft_root(fs::path& out) {
    // The application data folder is found when the state is relocated, the
    // XDG variable names it, or the account has a home folder.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // XDG_DATA_HOME counts only when it holds an absolute path; a relative value is treated as if
    // it were not set.
    if (!paths::relocated() && !(xdg && xdg[0] == '/') && !paths::home()) return false;
    out = paths::data_dir() / "Kelvaro" / "SoftCert";
    return true;
}

// --- CSoftReaderDriver -----------------------------------------------------

CSoftReaderDriver::CSoftReaderDriver(ICardCardServerEx* server) : server_(server) {}

// The list is taken out under the lock and the devices are detached after it is released.
// Detaching is needed because each device and its card refer to each other and would otherwise
// stay alive.
CSoftReaderDriver::~CSoftReaderDriver() {
    std::vector<sComMember<CSoftReaderDevice>> devices;
    {
        std::lock_guard g(lock_);
        devices.swap(devices_);
    }
    for (auto& d : devices) d->detach();
}

std::uint32_t CSoftReaderDriver::query_interface(const IID& id, void** out) {
    return query_interfaces<ICardReaderDriver>(this, id, out);
}

// The device pointer decides the event: a device is added to the card server, a null one removes
// the reader of that name. The text in kind is only traced, and the server's answers are ignored.
void CSoftReaderDriver::report(const char* kind, const std::string& name, CSoftReaderDevice* device) {
    if (!server_) {
        VESK_TRACE(TRC_WARNING, "SOFTREAD:CSoftReaderDriver:send_event: The cardserver is down!.\n");
        return;
    }
    if (device) (void)server_->add_reader(name.c_str(), device);
    else (void)server_->remove_reader(name.c_str());
    VESK_TRACE(TRC_VERBOSE,
               "SOFTREAD:CSoftReaderDriver:send_event: A %s event from reader device %s has been forwarded to the "
               "cardserver\n",
               kind, name.c_str());
}

// Brings the devices in line with the folders under the soft EID root. Every known device starts
// out as stale, a folder that still loads takes its device off that list, and what remains is
// removed. New folders become new devices. The scan returns 0 even when single folders were
// skipped.
std::uint32_t CSoftReaderDriver::refresh() {
    // scan_ lets one scan run at a time for its whole length, while lock_ guards only the device
    // list and is held briefly. Disk reads and calls to the card server therefore run without
    // lock_.
    std::lock_guard scan(scan_);
    VESK_TRACE(TRC_VERBOSE, "SOFTREAD:CSoftReaderDriver:refresh\n");
    std::vector<sComMember<CSoftReaderDevice>> stale;
    {
        std::lock_guard g(lock_);
        // The copy holds its own references, so a device stays usable in the removal loop after it
        // has left devices_.
        stale = devices_;
    }
    fs::path root;
    if (!soft_root(root)) return appdata_missing();
    VESK_TRACE(TRC_VERBOSE, "VESK: Scanning %s for soft credentials\n", root.c_str());
    // A root that cannot be listed gives no entries, so the known devices all stay stale and are
    // reported as removed.
    std::vector<std::string> entries;
    (void)list_folder(root, entries);

    for (std::string& entry : entries) {
        if (entry.empty() || entry[0] == '.') continue;
        // name is the decoded name the reader shows, folder the encoded one used on disk. For a
        // soft EID called "My ID" they are "My ID" and "My+ID".
        std::string name, folder = entry;
        // An encoded entry is not checked for being a folder here. If it is a plain file, listing
        // it fails in the device's refresh and no reader is made.
        if (soft_name_is_encoded(entry)) {
            VESK_TRACE(TRC_VERBOSE, "SoftReaderDriver:: Folder %s is URL encoded\n", entry.c_str());
            if (!soft_name_decode(entry, name)) {
                VESK_TRACE(TRC_WARNING, "SoftReaderDriver:: Folder %s has a bad escape, not a soft EID\n",
                           entry.c_str());
                continue;
            }
            if (!soft_name_usable(name)) {
                VESK_TRACE(TRC_WARNING, "SoftReaderDriver:: Folder %s names no usable soft EID\n", entry.c_str());
                continue;
            }
        } else {
            // Only folders are soft EIDs: a file in the root stays as it is.
            if (!is_folder(root / entry)) continue;
            if (!soft_name_usable(entry)) {
                VESK_TRACE(TRC_WARNING, "SoftReaderDriver:: Folder %s names no usable soft EID\n", entry.c_str());
                continue;
            }
            VESK_TRACE(TRC_INFO, "Folder %s is NOT URL encoded\n", entry.c_str());
            // A name made only of kept characters encodes to itself and needs no move. "My ID"
            // becomes "My+ID" and the folder is renamed to match.
            folder = soft_name_encode(entry);
            if (folder != entry) {
                const fs::path from = root / entry, to = root / folder;
                // Never over another folder of that name.
                if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
                    VESK_TRACE(TRC_INFO,
                               "SoftReaderDriver:: Failed to move an old installation to a URL encoded folder 0x%X\n",
                               static_cast<unsigned>(errno));
                    continue;
                }
                VESK_TRACE(TRC_VERBOSE,
                           "SoftReaderDriver::  Moved an old installation to a URL encoded folder -> %s to %s\n",
                           from.c_str(), to.c_str());
            }
            name = entry;
        }

        sComMember<CSoftReaderDevice> found;
        {
            std::lock_guard g(lock_);
            // Devices are matched by decoded name. The reference in found keeps the device alive
            // once the lock is released.
            for (auto& d : devices_)
                if (d->reader_name() == name) found = d;
        }
        if (found) {
            VESK_TRACE(TRC_ERROR, "SOFTREAD:: Refreshing the reader!\n");
            // A known device whose folder no longer loads is left on the stale list, so the loop
            // at the end removes it.
            if (std::uint32_t rc = found->refresh()) {
                VESK_TRACE(TRC_ERROR, "Error refreshing the reader!\n");
                VESK_TRACE(TRC_ERROR, "Error refreshing the reader! ERROR %d\n", rc);
                continue;
            }
            VESK_TRACE(TRC_ERROR, "SOFTREAD:: Found reader, %s\n", name.c_str());
            std::erase_if(stale, [&](const auto& d) { return d.get() == found.get(); });
            continue;
        }
        sComMember<CSoftReaderDevice> device;
        device.attach(new (std::nothrow) CSoftReaderDevice(this, name, folder));
        if (!device) return no_memory("refresh");
        // The first refresh has already created the card, which refers back to the device. A
        // device that fails must be detached to break that cycle before it is dropped.
        if (device->refresh()) {
            device->detach();
            continue;
        }
        {
            std::lock_guard g(lock_);
            // The device joins the list before the card server hears of it, so it can already be
            // found there when the event arrives.
            devices_.push_back(device);
        }
        report("reader_in", name, device.get());
        VESK_TRACE(TRC_VERBOSE, "SOFTREAD:CSoftReaderDriver:refresh -> EVENT_READER_IN %s\n", name.c_str());
    }

    for (auto& d : stale) {
        VESK_TRACE(TRC_VERBOSE, "SOFTREAD:CSoftReaderDriver:refresh -> REMOVE: %s\n", d->reader_name().c_str());
        // Detaching comes first, so the device refuses to open cards by the time the card server
        // is told that the reader is gone.
        d->detach();
        {
            std::lock_guard g(lock_);
            std::erase_if(devices_, [&](const auto& x) { return x.get() == d.get(); });
        }
        report("reader_out", d->reader_name(), nullptr);
    }
    return 0;
}

// --- CSoftReaderDevice -----------------------------------------------------

CSoftReaderDevice::CSoftReaderDevice(CSoftReaderDriver*, std::string name, std::string folder)
    : name_(std::move(name)), folder_(std::move(folder)) {}

std::uint32_t CSoftReaderDevice::query_interface(const IID& id, void** out) {
    return query_interfaces<ICardReaderDevice>(this, id, out);
}

std::uint32_t CSoftReaderDevice::reader_type(std::uint32_t& type) {
    VESK_TRACE(TRC_VERBOSE, "SOFTREAD:RCHReaderDevice:reader_type\n");
    type = kReaderSoft;
    return 0;
}
std::uint32_t CSoftReaderDevice::name(char** out) {
    VESK_TRACE(TRC_VERBOSE, "SOFTREAD:RCHReaderDevice:name\n");
    return out_text(name_.c_str(), out);
}
std::uint32_t CSoftReaderDevice::driver_name(char** out) {
    VESK_TRACE(TRC_VERBOSE, "SOFTREAD:RCHReaderDevice:driver_name\n");
    return out_text("Soft", out);
}
std::uint32_t CSoftReaderDevice::card_present(std::uint32_t& present) {
    VESK_TRACE(TRC_VERBOSE, "SOFTREAD:RCHReaderDevice:card_present\n");
    // The folder is the card, so a card is present for as long as the device exists.
    present = 1;
    return 0;
}
std::uint32_t CSoftReaderDevice::get_atr(Buffer& atr) {
    VESK_TRACE(TRC_VERBOSE, "SOFTREAD:RCHReaderDevice:get_atr\n");
    auto a = soft_reader_atr();
    return atr.assign(a.data(), a.size()) ? no_memory("get_atr") : 0;
}
std::uint32_t CSoftReaderDevice::get_historical_bytes(Buffer& bytes) {
    VESK_TRACE(TRC_VERBOSE, "SOFTREAD:RCHReaderDevice:get_historical_bytes\n");
    auto a = soft_reader_atr();
    return bytes.assign(a.data(), a.size()) ? no_memory("get_historical_bytes") : 0;
}
// There is no hardware behind the device, so power, command, stop and start succeed without doing
// anything. command leaves its output buffer untouched.
std::uint32_t CSoftReaderDevice::power_up() { return 0; }
std::uint32_t CSoftReaderDevice::power_down() { return 0; }
std::uint32_t CSoftReaderDevice::command(std::uint32_t, const Buffer&, Buffer&) { return 0; }
std::uint32_t CSoftReaderDevice::stop() { return 0; }
std::uint32_t CSoftReaderDevice::start() { return 0; }

// Creates the card on first use and keeps it for later calls. The caller must hold lock_,
// otherwise two threads could each create one.
std::uint32_t CSoftReaderDevice::make_card_locked() {
    if (card_) return 0;
    VESK_TRACE(TRC_VERBOSE, "SOFTREAD: ReaderDevice::refresh -> CREATE CARD OBJECTS\n\n");
    card_.attach(new (std::nothrow) CSoftReaderCard(this));
    return card_ ? 0 : no_memory("card");
}

std::uint32_t CSoftReaderDevice::open_card(ICardCard** out) {
    VESK_TRACE(TRC_VERBOSE, "SOFTREAD:RCHReaderDevice:open_card\n");
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
    *out = nullptr;
    sComMember<CSoftReaderCard> card;
    {
        std::lock_guard g(lock_);
        if (removed_) return VeskReportError(E_CARD_NO_READER, "%s", "Reader has been removed");
        if (std::uint32_t rc = make_card_locked()) return rc;
        // A reference of its own keeps the card alive after the lock is released, even if the
        // device is detached in the meantime.
        card = card_;
    }
    return card->query_interface(ICardCard::iid, reinterpret_cast<void**>(out));
}

std::uint32_t CSoftReaderDevice::get_info(std::uint32_t, Buffer&) {
    VESK_TRACE(TRC_VERBOSE, "SOFTREAD:RCHReaderDevice:get_info (Not implemented)\n");
    set_thread_error(E_NOT_FOUND, "");
    return E_NOT_FOUND;
}

// Makes sure there is a card and lets it reread its folder. The device lock is released first, so
// the file work does not block open_card on another thread.
std::uint32_t CSoftReaderDevice::refresh() {
    VESK_TRACE(TRC_VERBOSE, "SOFTREAD: ReaderDevice::refresh\n\n");
    VESK_TRACE(TRC_VERBOSE, "SOFTREAD: ReaderDevice::refresh -> CHECK CARD OBJECTS\n\n");
    sComMember<CSoftReaderCard> card;
    {
        std::lock_guard g(lock_);
        if (std::uint32_t rc = make_card_locked()) return rc;
        card = card_;
    }
    return card->refresh();
}

void CSoftReaderDevice::detach() {
    sComMember<CSoftReaderCard> card;
    {
        std::lock_guard g(lock_);
        // Set under the same lock that open_card takes, so no card can be opened from here on.
        removed_ = 1;
        card = std::move(card_);
    }
    // The local reference keeps the card alive while it gives up its keys and its device.
    if (card) card->release_device();
}

// --- CSoftReaderCard -------------------------------------------------------

CSoftReaderCard::CSoftReaderCard(CSoftReaderDevice* device) : device_(device) {}

CSoftReaderCard::~CSoftReaderCard() = default;

void CSoftReaderCard::release_device() {
    // Keys hold the card; the card's keys and credentials go with the device
    // so that nothing keeps the cycle alive.
    std::vector<sComMember<CSoftReaderKey>> keys;
    // These locals are declared outside the locked block, so the last references are dropped after
    // lock_ is released. Destroying keys, credentials or the device under the lock could run their
    // cleanup while the card is still locked.
    sComMember<ISecCredentials> creds;
    sComMember<CSoftReaderDevice> device;
    {
        std::lock_guard g(lock_);
        keys.swap(keys_);
        creds = std::move(credentials_);
        device = std::move(device_);
    }
}

std::uint32_t CSoftReaderCard::query_interface(const IID& id, void** out) {
    return query_interfaces<ICardCard>(this, id, out);
}

// Rereads the certificate and key files of the folder. A certificate already held keeps its key
// object, and with it the unlocked state; new ones get a new key, and keys whose certificate was
// not found are dropped.
std::uint32_t CSoftReaderCard::refresh() {
    std::lock_guard g(lock_);
    VESK_TRACE(TRC_VERBOSE, "SOFTCARD:refresh\n");
    if (!device_) return VeskReportError(E_CARD_NO_READER, "%s", "Reader has been removed");
    std::vector<CSoftReaderKey*> stale;
    // Plain pointers are enough here: keys_ owns the objects, lock_ is held throughout, and the
    // scan itself only adds to keys_.
    for (auto& k : keys_) stale.push_back(k.get());
    fs::path root;
    if (!soft_root(root)) return appdata_missing();
    const fs::path folder = root / device_->folder();
    VESK_TRACE(TRC_VERBOSE, "VESK: Load soft credential from %s\n", folder.c_str());
    std::vector<std::string> entries;
    if (!list_folder(folder, entries))
        return VeskReportError(E_INTERNAL, "%s", "Failed to open soft credentials folder\n");

    bool changed = false;
    int counts[3] = {0, 0, 0};
    for (const std::string& entry : entries) {
        // The dot test also refuses a file called just ".crt", so the base name below is never
        // empty.
        if (entry.size() < 4 || entry[0] == '.') continue;
        const auto dot = entry.rfind('.');
        if (dot == std::string::npos || entry.compare(dot, std::string::npos, ".crt") != 0) continue;
        // Only the last extension is cut off: "a.b.crt" gives the base "a.b" and is paired with
        // "a.b.key".
        const std::string base = entry.substr(0, dot);
        Buffer cert_der, key_der;
        if (!read_whole(folder / entry, cert_der)) continue;
        // Every certificate except "ca" needs a key file with the same base name; without one it
        // is passed over.
        if (base != "ca" && !read_whole(folder / (base + ".key"), key_der)) continue;
        Ref<ICertCertificate> cert;
        Ref<IPkcs12> p12;
        // A file that does not parse is skipped, so it does not keep the other certificates of the
        // folder from loading.
        if (VeskLoadCertificate(&cert_der, cert.put()) || VeskLoadPkcs12(&key_der, p12.put())) continue;

        VESK_TRACE(TRC_VERBOSE, "SOFTCARD:refresh -> Check if we have this certificate already\n");
        bool known = false;
        for (auto& k : keys_) {
            bool same = false;
            if (same_certificate(cert.get(), k->certificate(), same)) {
                VESK_TRACE(TRC_VERBOSE, "SOFTCARD:refresh -> Check if we have this certificate already : FOUND1!\n");
                known = true;
                break;
            }
            if (same) {
                VESK_TRACE(TRC_VERBOSE, "SOFTCARD:refresh -> Check if we have this certificate already : FOUND2!\n");
                // The certificate is still in the folder, so its key is taken off the list of
                // those to remove.
                std::erase(stale, k.get());
                known = true;
                break;
            }
        }
        if (known) continue;

        CertClass cls = CertClass::none;
        // A certificate that cannot be sorted gets no key, and the scan goes on with the next
        // file.
        if (classify(cert.get(), cls)) continue;
        std::string name = base;
        if (cls != CertClass::none) {
            static constexpr const char* kPrefix[] = {"auth", "sign", "ca"};
            const int n = ++counts[static_cast<int>(cls)];
            // The first certificate of a class keeps its file's base name and later ones are
            // numbered. If auth.crt is listed first and other.crt is also of class auth, the
            // second is named "auth2".
            if (n > 1) name = std::string(kPrefix[static_cast<int>(cls)]) + std::to_string(n);
            if (n == 1 && (cls == CertClass::auth || cls == CertClass::ca)) {
                Ref<ICertName> subject;
                LibString text;
                if (std::uint32_t rc = cert->get_subject(subject.put())) return rc;
                if (std::uint32_t rc = subject->to_string(text.put())) return rc;
                // The credentials are later created for this subject. Either class sets it, so
                // when an auth and a CA certificate are both new, the one listed last stays.
                principal_id_ = text.c_str() ? text.c_str() : "";
            }
        }
        VESK_TRACE(TRC_VERBOSE, "SOFTCARD:refresh -> CREATE A NEW KEY\n");
        sComMember<CSoftReaderKey> key;
        key.attach(new (std::nothrow) CSoftReaderKey(this, name, cert.get(), p12.get()));
        if (!key) return no_memory("refresh");
        keys_.push_back(std::move(key));
        changed = true;
    }

    VESK_TRACE(TRC_VERBOSE, "SOFTCARD:refresh -> Now remove all certificates we have not found during the scan: %d\n",
               static_cast<int>(stale.size()));
    for (CSoftReaderKey* k : stale) {
        // The stale pointer is only compared and not read, because the erase may just have
        // destroyed the key it points to.
        std::erase_if(keys_, [&](const auto& x) { return x.get() == k; });
        changed = true;
    }
    // The cached credentials still list the old keys, so they are dropped and identify_locked
    // builds them anew when next asked.
    if (changed) credentials_.reset();
    return 0;
}

std::uint32_t CSoftReaderCard::get_in_reader(char** reader) {
    VESK_TRACE(TRC_VERBOSE, "SOFTCARD:CSoftReaderCard:get_in_reader\n");
    std::lock_guard g(lock_);
    if (!device_) return VeskReportError(E_CARD_NO_READER, "%s", "Reader has been removed");
    // The lock is held during the call so that release_device cannot take the device away in the
    // middle of it.
    return device_->name(reader);
}
std::uint32_t CSoftReaderCard::get_card_name(char** name) {
    VESK_TRACE(TRC_VERBOSE, "SOFTCARD:CSoftReaderCard:get_card_name\n");
    return out_text("soft", name);
}
std::uint32_t CSoftReaderCard::get_card_life_cycle(std::uint32_t& state) {
    VESK_TRACE(TRC_VERBOSE, "SOFTCARD:CSoftReaderCard:get_card_life_cycle\n");
    state = 3;
    return 0;
}
std::uint32_t CSoftReaderCard::get_card_status(std::uint32_t& status) {
    VESK_TRACE(TRC_VERBOSE, "SOFTCARD:CSoftReaderCard:get_card_status\n");
    status = 1;
    return 0;
}
std::uint32_t CSoftReaderCard::present(std::uint32_t& present) {
    VESK_TRACE(TRC_VERBOSE, "SOFTCARD:CSoftReaderCard:present\n");
    present = 1;
    return 0;
}
std::uint32_t CSoftReaderCard::get_reader(ICardReader** out) {
    VESK_TRACE(TRC_VERBOSE, "SOFTCARD:CSoftReaderCard:get_reader\n");
    if (out) *out = nullptr;
    std::lock_guard g(lock_);
    if (!device_) return VeskReportError(E_CARD_NO_READER, "%s", "Reader has been removed");
    return device_->query_interface(ICardReader::iid, reinterpret_cast<void**>(out));
}

// A soft EID has no printed number, so one is derived: the SHA-1 digest of the encoded "auth"
// certificate, 20 bytes, written as hex. The same certificate gives the same number, and a card
// without an "auth" certificate gives the lookup's error.
std::uint32_t CSoftReaderCard::get_card_number(char** number) {
    VESK_TRACE(TRC_VERBOSE, "SOFTCARD:CSoftReaderCard:get_card_number\n");
    if (!number) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
    std::lock_guard g(lock_);
    Ref<ISecCredentials> creds;
    // lock_ is already held here, so the _locked form is used; identify would take the lock a
    // second time.
    if (std::uint32_t rc = identify_locked(creds.put())) return rc;
    Ref<IBase> object;
    if (std::uint32_t rc = creds->lookup("auth", kCredCertificate, object.put())) return rc;
    Ref<ICertCertificate> cert;
    if (std::uint32_t rc = object->query_interface(ICertCertificate::iid, cert.put_void())) return rc;
    Buffer der, digest;
    if (std::uint32_t rc = cert->encode(der)) return rc;
    Ref<IAlgHash> sha1;
    if (std::uint32_t rc = alg_from_name("sha1", AlgType::hash, sha1)) return rc;
    if (std::uint32_t rc = sha1->init()) return rc;
    if (std::uint32_t rc = sha1->update(der)) return rc;
    if (std::uint32_t rc = sha1->final(digest)) return rc;
    if (VeskBufferToHex(digest, number)) return no_memory("get_card_number");
    return 0;
}

std::uint32_t CSoftReaderCard::identify(ISecCredentials** out) {
    VESK_TRACE(TRC_VERBOSE, "SOFTCARD:CSoftReaderCard:identify\n");
    std::lock_guard g(lock_);
    return identify_locked(out);
}

// Builds the credentials on the first call and reuses them until a refresh changes the keys. The
// caller must hold lock_, since both credentials_ and keys_ are read.
std::uint32_t CSoftReaderCard::identify_locked(ISecCredentials** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
    *out = nullptr;
    if (!credentials_) {
        Ref<ISecCredentials> c;
        if (std::uint32_t rc = VeskCreateCredentials(principal_id_.c_str(), kPrincipalPerson, kCredentialSoft, c.put()))
            return rc;
        for (auto& k : keys_) {
            // Certificate and private key are registered under the same name with different types,
            // which is how get_card_number finds the certificate by "auth".
            if (std::uint32_t rc = c->register_object(k->name().c_str(), kCredCertificate, k->certificate())) return rc;
            if (std::uint32_t rc = c->register_object(k->name().c_str(), kCredPrivateKey,
                                                      static_cast<IAlgPrivateKey*>(k.get())))
                return rc;
        }
        // The cache is set only when every key has been registered, so a failure halfway leaves
        // nothing behind and the next call starts afresh.
        credentials_ = std::move(c);
    }
    return credentials_->query_interface(ISecCredentials::iid, reinterpret_cast<void**>(out));
}

// Turns a PIN reference into the key named "auth" or "sign". A return of 0 with a null key means
// the card has no such key, so callers must test for it. The pointer is not counted and is valid
// only while the caller holds lock_.
std::uint32_t CSoftReaderCard::key_for(std::uint8_t reference, CSoftReaderKey** key, const char* unknown_text) {
    *key = nullptr;
    Ref<ISecCredentials> creds;
    if (std::uint32_t rc = identify_locked(creds.put())) return rc;
    const char* wanted = reference == kPinAuth ? "auth" : reference == kPinSign ? "sign" : nullptr;
    if (!wanted) return VeskReportError(E_DATA_ERROR, "%s", unknown_text);
    for (auto& k : keys_)
        if (k->name() == wanted) {
            *key = k.get();
            break;
        }
    return 0;
}

std::uint32_t CSoftReaderCard::pin_remain(std::uint8_t pin, std::uint16_t& remain) {
    VESK_TRACE(TRC_VERBOSE, "SOFTCARD:CSoftReaderCard:pin_remain\n");
    std::lock_guard g(lock_);
    CSoftReaderKey* key = nullptr;
    if (std::uint32_t rc = key_for(pin, &key, "Unknown type of pin\n")) return rc;
    // A card without this key reports no tries left instead of an error.
    if (!key) {
        remain = 0;
        return 0;
    }
    return key->pin_remain(remain);
}
std::uint32_t CSoftReaderCard::pin_unblock_remain(std::uint8_t, std::uint16_t& remain) {
    VESK_TRACE(TRC_VERBOSE, "SOFTCARD:CSoftReaderCard:pin_unblock_remain\n");
    // There is no unblocking code, so no unblock tries are ever reported; unblock_pin on the key
    // answers that it is not supported.
    remain = 0;
    return 0;
}
std::uint32_t CSoftReaderCard::pin_needed(std::uint8_t pin, std::uint32_t& needed) {
    VESK_TRACE(TRC_VERBOSE, "SOFTCARD:CSoftReaderCard:pin_needed\n");
    std::lock_guard g(lock_);
    CSoftReaderKey* key = nullptr;
    if (std::uint32_t rc = key_for(pin, &key, "Unknown type of pin\n")) return rc;
    return key ? key->pin_needed(needed) : 0;
}
std::uint32_t CSoftReaderCard::pin_needed_ex(std::uint32_t kind, std::uint32_t& auth_needed,
                                             std::uint32_t& sign_needed) {
    VESK_TRACE(TRC_VERBOSE, "SOFTCARD:CSoftReaderCard:pin_needed_ex\n");
    // Both results are cleared first because pin_needed leaves its output untouched when the card
    // lacks the key. The lock is not taken here, since pin_needed takes it itself.
    auth_needed = 0;
    sign_needed = 0;
    if (kind == 1) return pin_needed(kPinAuth, auth_needed);
    if (kind == 2) return pin_needed(kPinSign, sign_needed);
    return VeskReportError(E_DATA_ERROR, "%s", "Unknown type of PIN\n");
}
std::uint32_t CSoftReaderCard::pin_length(std::uint8_t, std::uint16_t& min, std::uint16_t& max) {
    VESK_TRACE(TRC_VERBOSE, "SOFTCARD:CSoftReaderCard:pin_length\n");
    // These limits are only reported: verify_pin and change_pin pass the PIN on without checking
    // its length.
    min = 5;
    max = 16;
    return 0;
}
std::uint32_t CSoftReaderCard::pin_files(std::uint16_t& count) {
    VESK_TRACE(TRC_VERBOSE, "SOFTCARD:CSoftReaderCard:pin_files\n");
    count = 2;
    return 0;
}
std::uint32_t CSoftReaderCard::pin_change_status(std::uint8_t, std::uint32_t& status) {
    VESK_TRACE(TRC_VERBOSE, "SOFTCARD:CSoftReaderCard:pin_change_status\n");
    status = 2;
    return 0;
}
std::uint32_t CSoftReaderCard::pin_change_date(std::uint8_t, TTime& when) {
    VESK_TRACE(TRC_VERBOSE, "SOFTCARD:CSoftReaderCard:pin_change_date\n");
    // No change date is kept, so the time is returned with all fields zero.
    std::memset(&when, 0, sizeof when);
    return 0;
}
// lock_ is held during the whole PIN check, so two threads cannot submit a PIN to the same card at
// once, nor can a refresh drop the key meanwhile.
std::uint32_t CSoftReaderCard::verify_pin(const char* pin, std::uint8_t reference) {
    VESK_TRACE(TRC_VERBOSE, "SOFTCARD:CSoftReaderCard:verify_pin\n");
    std::lock_guard g(lock_);
    CSoftReaderKey* key = nullptr;
    if (std::uint32_t rc = key_for(reference, &key, "Unknown type of pin\n")) return rc;
    return key ? key->submit_pin(pin) : 0;
}
// Holding lock_ until the key file has been replaced keeps a refresh of this card from reading the
// folder in the middle of the change.
std::uint32_t CSoftReaderCard::change_pin(const char* old_pin, const char* new_pin, std::uint8_t reference) {
    VESK_TRACE(TRC_VERBOSE, "SOFTCARD:CSoftReaderCard:change_pin\n");
    std::lock_guard g(lock_);
    CSoftReaderKey* key = nullptr;
    if (std::uint32_t rc = key_for(reference, &key, "Unknown type of pin\n")) return rc;
    return key ? key->change_pin(old_pin, new_pin) : 0;
}
// The reference is still checked, so an unknown one gives a data error while a known key gives
// "not supported". The two codes passed in are not used.
std::uint32_t CSoftReaderCard::unblock_pin(const char*, const char*, std::uint8_t reference) {
    VESK_TRACE(TRC_VERBOSE, "SOFTCARD:CSoftReaderCard:unblock_pin\n");
    std::lock_guard g(lock_);
    CSoftReaderKey* key = nullptr;
    if (std::uint32_t rc = key_for(reference, &key, "Unknown type of pin")) return rc;
    return key ? key->unblock_pin() : 0;
}

namespace {
// Shared answer of the card functions a soft EID does not have. Those with an output pointer clear
// it first, so the caller does not keep a stale value.
std::uint32_t unsupported() {
    set_thread_error(E_NOT_SUPPORTED, "");
    return E_NOT_SUPPORTED;
}
} // namespace

std::uint32_t CSoftReaderCard::create_object(std::uint32_t, IBase** out) {
    if (out) *out = nullptr;
    return unsupported();
}
std::uint32_t CSoftReaderCard::add_object(const char*, std::uint32_t, IBase*) { return unsupported(); }
std::uint32_t CSoftReaderCard::delete_object(const char*, std::uint32_t) { return unsupported(); }
std::uint32_t CSoftReaderCard::write() { return unsupported(); }
std::uint32_t CSoftReaderCard::get_card_issuer(IBase** out) {
    if (out) *out = nullptr;
    return unsupported();
}
std::uint32_t CSoftReaderCard::get_card_device(ICardCardDevice** out) {
    if (out) *out = nullptr;
    return unsupported();
}
std::uint32_t CSoftReaderCard::read_nadrix_file(Buffer&) { return unsupported(); }
std::uint32_t CSoftReaderCard::read_encrypted_pin(std::uint8_t, Buffer&) { return unsupported(); }
std::uint32_t CSoftReaderCard::read_mothercard_publickey(Buffer&) { return unsupported(); }
std::uint32_t CSoftReaderCard::set_pin_change_status(std::uint8_t, std::uint32_t&) {
    return VeskReportError(E_NOT_SUPPORTED, "%s", "");
}
std::uint32_t CSoftReaderCard::verify_pin_pinpad(std::uint8_t) { return VeskReportError(E_NOT_SUPPORTED, "%s", ""); }

} // namespace vesk::soft_detail

namespace vesk {

// Creates the driver and runs the first scan before handing it over, so the card server may hear
// of readers before the caller has the driver. The result of that scan is ignored: a missing root
// folder still gives a working driver, and a later refresh can find new soft EIDs.
std::uint32_t soft_reader_driver_make(void*, ICardCardServerEx* server, ICardReaderDriver** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
    *out = nullptr;
    auto* driver = new (std::nothrow) soft_detail::CSoftReaderDriver(server);
    if (!driver) return VeskReportError(E_NO_MEMORY, "%s", "soft reader driver");
    (void)driver->refresh();
    *out = driver;
    return 0;
}

} // namespace vesk

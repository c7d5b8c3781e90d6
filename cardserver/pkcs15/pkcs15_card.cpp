// The profile object, its card lock, application selection and file access.
#include "cardserver/pkcs15/pkcs15_card.h"

#include <algorithm>
#include <cstring>

#include "cardserver/pkcs15/asn1/token_info.h"
#include "cardserver/pkcs15/certificate_cache.h"
#include "cardserver/pkcs15/pkcs15_cache.h"
#include "cardserver/pkcs15/unused_space.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

// Gives access to the files and objects of a PKCS#15 card through a reader and a card device. File
// calls expect the card lock: the outermost acquire powers up and selects the PKCS#15 application,
// and the matching release_lock powers down. Meanwhile m_selectedApplication and m_selectedFile
// mirror the card's selection so that repeated selects can be skipped; code that moves the
// selection must keep both in step. Objects collected in m_cardObjects get their final roles at
// the first lookup, and read_cached_file serves files from the registry cache, which a successful
// PKCS#15 write empties.
constexpr std::uint8_t kPkcs15Aid[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
constexpr std::uint8_t kNadrixAid[] = {0xF0, 'N', 'A', 'D', 'R', 'I', 'X', '0'};
constexpr std::uint8_t kMasterFile[] = {0x3F, 0x00};

Buffer bytes_of(const std::uint8_t* p, std::size_t n) {
    Buffer b;
    (void)b.assign(p, n);
    return b;
}

// Serves trace and error texts, so a failed conversion gives an empty string instead of an error.
std::string hex_of(const Buffer& b) {
    LibString s;
    if (VeskBufferToHex(b, s.put())) return {};
    return s.c_str();
}

// The DWORD value, or 0 when it cannot be read.
std::int32_t setting(vyx::CfgKey key, const char* name) {
    std::uint32_t v = 0, size = sizeof v;
    if (vyx::CfgGetValue(key, name, vyx::CfgTypeDword, 0, &v, &size) != vyx::CfgOk) return 0;
    return static_cast<std::int32_t>(v);
}

} // namespace

// Creating the profile does not touch the card. Until the reader and card devices are set, acquire
// fails with E_CARD_NO_CARD.
std::uint32_t CreatePkcs15Profile(ICardCardServerEx* server, ICardCardProfile** out) {
    *out = new Pkcs15Card(server);
    return 0;
}

Pkcs15Card::Pkcs15Card(ICardCardServerEx* server)
    : m_cardServer(server), m_pkcs15Dir(bytes_of((const std::uint8_t*)"\x50\x15", 2)),
      m_odfPath(bytes_of((const std::uint8_t*)"\x50\x31", 2)),
      m_tokenInfoPath(bytes_of((const std::uint8_t*)"\x50\x32", 2)),
      m_unusedSpacePath(bytes_of((const std::uint8_t*)"\x50\x33", 2)) {
    vyx::CfgKeyPtr key;
    vyx::CfgKey k = nullptr;
    // Opened without the create flag: if the key is absent both settings keep their defaults,
    // while a key that lacks one of the values sets that one to 0.
    if (vyx::CfgOpenKey(&k, "Qorvel", "CardProfiles", "PKCS15", 0) == vyx::CfgOk) {
        key.reset(k);
        m_changeForced = setting(k, "ChangeForced");
        m_multiSignTime = setting(k, "MultiSignTime");
    }
    m_pin3.needed = 0;
    // The link is an object of its own that points back to this card. Holders go through it, so
    // the destructor can cut them all off by clearing one pointer.
    m_link.attach(new Pkcs15CardLink(this));
    drv::register_pin_cache(this);
}

Pkcs15Card::~Pkcs15Card() {
    // Comes first, so that the PIN cache registry no longer holds this object while its parts are
    // taken down.
    drv::unregister_pin_cache(this);
    VESK_TRACE(TRC_LOGIC, "VESK: Terminating PKCS#15 object...\n");
    // Keys and credentials that clients still hold reach no further.
    m_link->card = nullptr;
    m_credentials.clear();
    m_credentialsObject.reset();
    if (m_cache) m_cache->Close();
}

// ISecCredentialProvider is answered here, with the reference added before the pointer is handed
// out; other ids, and a null out, go on to query_interfaces.
std::uint32_t Pkcs15Card::query_interface(const IID& id, void** out) {
    if (out && id == ISecCredentialProvider::iid) {
        add_ref();
        *out = static_cast<ISecCredentialProvider*>(this);
        return 0;
    }
    return query_interfaces<ICardCardProfile, ICardCard>(this, id, out);
}

// --- card lock -----------------------------------------------------------------

std::uint32_t Pkcs15Card::acquire() {
    // Runs on nested calls too, before the depth is looked at, so forgotten PINs are dealt with
    // even while an outer lock is held.
    apply_forgotten_pins();
    // Only the outermost call powers up and selects. A nested one just counts, so it may find
    // another application selected by the code around it; the file calls therefore name the
    // application they need.
    if (m_lockDepth == 0) {
        if (!m_readerDevice || !m_cardDevice) return VeskReportError(E_CARD_NO_CARD, "The profile is not open");
        if (std::uint32_t rc = m_readerDevice->power_up()) return rc;
        if (std::uint32_t rc = select_pkcs15_application()) {
            // An unbalanced power_up would keep the reader's transaction.
            (void)m_readerDevice->power_down();
            return rc;
        }
    }
    // Reached only on success. A failed acquire leaves the depth as it was and must not be paired
    // with release_lock.
    ++m_lockDepth;
    return 0;
}

void Pkcs15Card::release_lock() {
    // Going from depth 2 to 1 does nothing more; from 1 to 0 the reader is powered down. After
    // that the remembered selection no longer holds, and forgetting it makes the next acquire send
    // the select again.
    if (--m_lockDepth == 0 && m_readerDevice->power_down() == 0) {
        m_selectedApplication = kAppUnknown;
        m_selectedFile.clear();
    }
}

// --- application selection -------------------------------------------------------

std::uint32_t Pkcs15Card::select_pkcs15_application() {
    // The skip relies on m_selectedApplication being right, so it is set only after the card has
    // accepted the command. A failed select leaves the old value.
    if (m_selectedApplication == kAppPkcs15) return 0;
    if (std::uint32_t rc = m_cardDevice->select_aid_cmd(bytes_of(kPkcs15Aid, sizeof kPkcs15Aid))) {
        VESK_TRACE(TRC_FATAL, "VESK: Failed to select PKCS#15 directory by it's AID!.\n");
        return rc;
    }
    m_selectedApplication = kAppPkcs15;
    // Selecting an application moves the card away from the file selected before. A kept path
    // would let select_application skip a select that is needed.
    m_selectedFile.clear();
    return 0;
}

std::uint32_t Pkcs15Card::select_nadrix_application() {
    if (m_selectedApplication == kAppNadrix) return 0;
    if (std::uint32_t rc = m_cardDevice->select_aid_cmd(bytes_of(kNadrixAid, sizeof kNadrixAid))) return rc;
    m_selectedApplication = kAppNadrix;
    m_selectedFile.clear();
    return 0;
}

// Selected by file identifier, not by AID, but remembered as an application so that the same
// skipping works for it.
std::uint32_t Pkcs15Card::select_master_file() {
    if (m_selectedApplication == kAppMasterFile) return 0;
    if (std::uint32_t rc = m_cardDevice->select_file_cmd(bytes_of(kMasterFile, sizeof kMasterFile), 0)) return rc;
    m_selectedApplication = kAppMasterFile;
    m_selectedFile.clear();
    return 0;
}

std::uint32_t Pkcs15Card::select_application(const Buffer& path, std::int32_t application) {
    std::uint32_t rc = 0;
    switch (application) {
    case kAppPkcs15: rc = select_pkcs15_application(); break;
    case kAppNadrix: rc = select_nadrix_application(); break;
    case kAppMasterFile: rc = select_master_file(); break;
    // Any other value means no switch: the path is then selected from wherever the card stands.
    default: break;
    }
    if (rc) return rc;
    // Equal paths are enough here because a switch of application has just cleared m_selectedFile,
    // so the same path in another application does not match. An empty path is sent each time,
    // since empty also stands for nothing selected.
    if (path == m_selectedFile && !path.empty()) return 0;
    if ((rc = m_cardDevice->select_file_cmd(path, 0))) return rc;
    m_selectedFile = path;
    return 0;
}

// --- file access -------------------------------------------------------------------

std::uint32_t Pkcs15Card::capabilities(std::int32_t* out) {
    // Starts at 0 so that the caller's value is written even when the query fails. Bit 0 is the
    // one used here: it makes writes and erases go in multiples of four bytes.
    std::uint32_t features = 0;
    const std::uint32_t rc = m_cardDevice->card_features(features);
    *out = static_cast<std::int32_t>(features);
    return rc;
}

std::uint32_t Pkcs15Card::read_file_range(const Buffer& path, std::uint32_t offset, std::uint32_t size, Buffer* out,
                                          std::int32_t application) {
    // Several ranges of one file cost a single select, as the path stays in m_selectedFile between
    // the calls.
    if (std::uint32_t rc = select_application(path, application)) return rc;
    VESK_TRACE(TRC_LOGIC, "VESK: Read %d bytes from PKCS#15 file %s starting from index %d.\n", int(size),
               hex_of(path).c_str(), int(offset));
    return m_cardDevice->read_cmd(offset, size, *out);
}

std::uint32_t Pkcs15Card::read_file(const Buffer& path, Buffer* out, std::int32_t application) {
    // Forces a fresh select even if this file was the last one. stat takes no path and reports on
    // the current selection, so that must be this file.
    m_selectedFile.clear();
    if (std::uint32_t rc = select_application(path, application)) return rc;
    CardFileInfo info;
    if (std::uint32_t rc = m_cardDevice->stat(info)) return rc;
    // size2 is the length read here, while write_file checks its room against size. A file with
    // nothing in it is a success with an empty buffer, and no read command is sent.
    if (info.size2 <= 0) {
        out->clear();
        return 0;
    }
    VESK_TRACE(TRC_LOGIC, "VESK: Read %d bytes from PKCS#15 file %s .\n", int(info.size2), hex_of(path).c_str());
    return m_cardDevice->read_cmd(0, static_cast<std::uint32_t>(info.size2), *out);
}

// Works in a fixed order: copy and pad the data, check the limits, select the application, then
// either replace the file or find it with enough room, and write. Checks that need no change on
// the card come first, so a write refused by them leaves its files untouched.
std::uint32_t Pkcs15Card::write_file(const Buffer& path, const Buffer& data, std::uint32_t offset, std::int32_t mode,
                                     std::int32_t application) {
    if (path.empty()) return VeskReportError(E_INVALID_PARAMETER, "Empty file path");
    Buffer padded(data);
    // Symmetric key files pass through here: the copy goes wiped.
    struct Wipe {
        Buffer& b;
        ~Wipe() { secure_wipe(b.data, static_cast<std::size_t>(b.size)); }
    } wipe{padded};
    // The copy constructor cannot return an error, so a failed copy shows only as a different
    // size.
    if (padded.size != data.size) return VeskReportError(E_NO_MEMORY, "Out of memory");
    std::int32_t caps = 0;
    if (std::uint32_t rc = capabilities(&caps)) return rc;
    // On such cards 10 bytes become 12, while 12 stay 12. From here on the limits, the file size
    // and the write all use the padded length.
    if ((caps & 1) && padded.size % 4) {
        if (padded.resize(pkcs15_round_up4(static_cast<std::uint32_t>(padded.size))))
            return VeskReportError(E_NO_MEMORY, "Out of memory");
    }
    // The card addresses files with 16 bits: a longer file or a later offset
    // would land somewhere else.
    if (offset > kPkcs15MaxOffset || padded.size > kPkcs15MaxOffset || offset + padded.size > kPkcs15MaxOffset + 1)
        return VeskReportError(E_INVALID_PARAMETER, "Write of %u bytes at %u does not fit a file",
                               unsigned(padded.size), unsigned(offset));
    // Only the application is chosen here and not the file, because the two modes below treat a
    // failed file select differently. Other application values leave the card where it stands.
    if (application == kAppPkcs15 || application == kAppNadrix) {
        const std::uint32_t rc = application == kAppPkcs15 ? select_pkcs15_application() : select_nadrix_application();
        if (rc) return rc;
    }
    // The selects, the delete and the create below move the card's selection. With the path
    // cleared first, an early return cannot leave a stale one behind.
    m_selectedFile.clear();
    if (mode == kWriteCreate) {
        bool exists = true;
        // In create mode a failed select is not an error: any failure is taken as the file being
        // absent.
        if (m_cardDevice->select_file_cmd(path, 0)) {
            VESK_TRACE(TRC_INFO, "VESK: File was not found. File by ID : %s can then be created on the card.\n",
                       hex_of(path).c_str());
            exists = false;
        }
        CardFileCreateInfo create;
        // An existing file is deleted and made anew, so its size becomes that of the new data. Its
        // identifier is taken from stat before the delete, as it cannot be asked for afterwards.
        if (exists) {
            CardFileInfo info;
            if (std::uint32_t rc = m_cardDevice->stat(info)) return rc;
            create.file_id = info.file_id;
            if (std::uint32_t rc = m_cardDevice->delete_file_cmd(path)) return rc;
        } else {
            // The new file's identifier is the path's own, not that of
            // whatever the card had selected before.
            if (path.size < 2) return VeskReportError(E_INVALID_PARAMETER, "Bad file path");
            // The identifier is the last two bytes of the path: for the four bytes 50 15 50 31 the
            // copy starts at data + 2 and gives 50 31.
            if (create.file_id.assign(path.data + path.size - 2, 2)) return VeskReportError(E_NO_MEMORY, "Out of memory");
        }
        create.unused = 1;
        create.kind = 1;
        create.size = static_cast<std::uint16_t>(padded.size);
        const std::int32_t access[7] = {0, 0, 0, 1, 5, 5, 5};
        std::memcpy(create.access, access, sizeof access);
        if (std::uint32_t rc = m_cardDevice->create_file_cmd(0, create)) return rc;
    } else {
        // Outside create mode the file must already exist, and a failed select ends the write.
        if (std::uint32_t rc = m_cardDevice->select_file_cmd(path, 0)) return rc;
        CardFileInfo info;
        if (std::uint32_t rc = m_cardDevice->stat(info)) return rc;
        // A negative size is refused before the cast, which would turn it into a huge number that
        // passes the comparison.
        if (info.size < 0 || static_cast<std::uint64_t>(info.size) < padded.size) {
            return VeskReportError(E_CARD_FULL,
                                   "Free space in file %s is %d bytes. It is not possible to write %d bytes into "
                                   "this file.",
                                   hex_of(info.file_id).c_str(), int(info.size), int(padded.size));
        }
    }
    // write_cmd takes no path and goes to the current file, which is now the one created or
    // selected above.
    m_selectedFile = path;
    VESK_TRACE(TRC_LOGIC, "VESK: Write %d bytes into file %s .\n", int(padded.size), hex_of(path).c_str());
    if (std::uint32_t rc = m_cardDevice->write_cmd(offset, padded)) return rc;
    // The registry copies describe the card before this write; lastUpdate
    // has only seconds, so a second write within one would leave them valid.
    if (application == kAppPkcs15 && m_cache) m_cache->RemoveAll();
    return 0;
}

// A length of 0 asks for the file's current size2, read by stat after the select. On cards with
// bit 0 set, the length is then rounded up, so a size2 of 10 erases 12 bytes.
std::uint32_t Pkcs15Card::erase_file(const Buffer& path, std::uint32_t offset, std::uint32_t length,
                                     std::int32_t application) {
    if (std::uint32_t rc = select_application(path, application)) return rc;
    if (length == 0) {
        CardFileInfo info;
        if (std::uint32_t rc = m_cardDevice->stat(info)) return rc;
        length = info.size2 > 0 ? static_cast<std::uint32_t>(info.size2) : 0;
    }
    std::int32_t caps = 0;
    if (std::uint32_t rc = capabilities(&caps)) return rc;
    if (caps & 1) length = pkcs15_round_up4(length);
    // Each number is limited on its own before they are added, so the 32-bit sum cannot wrap
    // around and slip under the limit.
    if (offset > kPkcs15MaxOffset || length > kPkcs15MaxOffset || offset + length > kPkcs15MaxOffset + 1)
        return VeskReportError(E_INVALID_PARAMETER, "Erase of %u bytes at %u does not fit a file", length, offset);
    return m_cardDevice->erase_cmd(offset, length);
}

// Talks to the card device directly, without taking the lock, so the caller must hold it. States 2
// and 3 let work go on; the others end in E_CARD_ERROR.
std::uint32_t Pkcs15Card::check_life_cycle() {
    // 0 means not read yet. Once a nonzero state is known it is reused, here and in
    // get_card_life_cycle.
    if (m_lifeCycle == 0) {
        std::uint32_t state = 0;
        if (std::uint32_t rc = m_cardDevice->card_life_cycle(state)) return rc;
        m_lifeCycle = state;
    }
    if (m_lifeCycle == 2 || m_lifeCycle == 3) return 0;
    if (m_lifeCycle == 4) return VeskReportError(E_CARD_ERROR, "Card is invalidated, and cannot be used!");
    return VeskReportError(E_CARD_ERROR, "Card has a life cycle which cannot be used!");
}

// --- getters -------------------------------------------------------------------------

std::uint32_t Pkcs15Card::get_card_life_cycle(std::uint32_t& state) {
    if (m_lifeCycle != 0) {
        state = static_cast<std::uint32_t>(m_lifeCycle);
        return 0;
    }
    // The lock is taken only when the state is unknown, so a known state is returned without
    // powering up the reader.
    Lock lock(*this);
    if (std::uint32_t rc = lock.result()) return rc;
    std::uint32_t s = 0;
    if (std::uint32_t rc = m_cardDevice->card_life_cycle(s)) return rc;
    m_lifeCycle = s;
    state = static_cast<std::uint32_t>(s);
    return 0;
}

// Unlike the life cycle, the status is asked from the card on each call. It reads 0 if the lock
// cannot be taken.
std::uint32_t Pkcs15Card::get_card_status(std::uint32_t& status) {
    status = 0;
    Lock lock(*this);
    if (std::uint32_t rc = lock.result()) return rc;
    std::uint32_t s = 0;
    const std::uint32_t rc = m_cardDevice->card_status(s);
    status = static_cast<std::uint32_t>(s);
    return rc;
}

std::uint32_t Pkcs15Card::get_card_number(char** number) {
    *number = nullptr;
    // Only a non-empty number counts as cached; after an empty one the device is asked again. The
    // caller gets its own copy, so it never points into m_cardNumber.
    if (!m_cardNumber.empty()) {
        VESK_TRACE(TRC_VERBOSE, "VESK: Returning cached PKCS#15 card number '%s'\n", m_cardNumber.c_str());
        *number = VeskStringDup(m_cardNumber.c_str());
        return *number ? 0 : VeskReportError(E_NO_MEMORY, "Out of memory");
    }
    VESK_TRACE(TRC_VERBOSE, "VESK: Asking device for card number...\n");
    Lock lock(*this);
    if (std::uint32_t rc = lock.result()) return rc;
    m_cardNumber.clear();
    LibString device_number;
    if (std::uint32_t rc = m_cardDevice->card_number(device_number.put())) return rc;
    m_cardNumber = device_number.c_str();
    VESK_TRACE(TRC_VERBOSE, "VESK: Device returned card number '%s'\n", m_cardNumber.c_str());
    // The serial from TokenInfo is a fallback for devices that report no number. Without token
    // info the empty number is returned as a success.
    if (m_cardNumber.empty() && m_tokenInfo) {
        VESK_TRACE(TRC_VERBOSE,
                   "VESK: Card number obtained from device is empty, getting number from PKCS#15 token info file\n");
        LibString serial;
        if (std::uint32_t rc = m_tokenInfo->GetSerialNumber(serial.put())) return rc;
        m_cardNumber = serial.c_str();
        VESK_TRACE(TRC_VERBOSE, "VESK: PKCS#15 Token info file contained number '%s'\n", m_cardNumber.c_str());
    }
    *number = VeskStringDup(m_cardNumber.c_str());
    return *number ? 0 : VeskReportError(E_NO_MEMORY, "Out of memory");
}

// --- lists ---------------------------------------------------------------------------

std::uint32_t Pkcs15Card::add_credential(const char* name, std::int32_t type, IBase* object, CCardObject* card_object,
                                         Pkcs15CredentialLoad load) {
    Pkcs15CredentialObject c;
    c.load = load;
    c.name = name ? name : "";
    c.type = type;
    c.object = object;
    c.card_object = card_object;
    m_credentials.push_back(std::move(c));
    return 0;
}

std::uint32_t Pkcs15Card::remove_credential(const char* name, std::int32_t type) {
    const std::string n = name ? name : "";
    for (auto it = m_credentials.begin(); it != m_credentials.end(); ++it) {
        if (it->type == type && it->name == n) {
            // Only the first match goes, and erasing invalidates the iterator, hence the break. If
            // nothing matches, the result is still 0.
            m_credentials.erase(it);
            break;
        }
    }
    return 0;
}

// m_cardObjects owns the object and the caller gets a borrowed pointer. It stays good while the
// list grows, since the list holds pointers to the objects, but not after drop_card_objects_of
// removes the object.
CCardObject* Pkcs15Card::add_card_object(const Buffer& path, bool has_index_length, std::uint16_t index,
                                         std::uint16_t length, const Buffer& iD, std::int32_t role,
                                         const Buffer& authId, CPKCS15Object* parent) {
    m_cardObjects.push_back(
        std::make_unique<CCardObject>(path, has_index_length, index, length, iD, role, authId, parent, 0, this));
    return m_cardObjects.back().get();
}

CCardCertObject* Pkcs15Card::add_card_cert_object(const Buffer& path, bool has_index_length, std::uint16_t index,
                                                  std::uint16_t length, const Buffer& iD, std::int32_t role,
                                                  const Buffer& authId, CPKCS15Object* parent) {
    auto o = std::make_unique<CCardCertObject>(path, has_index_length, index, length, iD, role, authId, parent,
                                               kLocationPath, this);
    // Taken before the move, which empties o. The list itself would only give back the base type.
    CCardCertObject* raw = o.get();
    m_cardObjects.push_back(std::move(o));
    return raw;
}

CCardCertObject* Pkcs15Card::add_direct_cert_object(const Buffer& iD, std::int32_t role, CPKCS15Object* parent) {
    auto o = std::make_unique<CCardCertObject>(iD, role, parent, kLocationPath, this);
    CCardCertObject* raw = o.get();
    m_cardObjects.push_back(std::move(o));
    return raw;
}

// For an object that is not in a card file: it has no path and no card, and is marked
// kLocationUrl.
CCardObject* Pkcs15Card::add_direct_object(const Buffer& iD, std::int32_t role) {
    m_cardObjects.push_back(std::make_unique<CCardObject>(iD, role, kLocationUrl));
    return m_cardObjects.back().get();
}

// Call this while the directory still holds its entries. Ownership is found by comparing parent
// pointers with them, so once they are gone nothing would match and the objects would keep
// pointers to them. Objects without a parent stay.
void Pkcs15Card::drop_card_objects_of(const CPKCS15Objects& directory) {
    auto owned = [&](const CPKCS15Object* parent) {
        for (const auto& e : directory.m_entries)
            if (e.get() == parent) return true;
        return false;
    };
    std::erase_if(m_cardObjects, [&](const std::unique_ptr<CCardObject>& o) { return o->m_parent && owned(o->m_parent); });
}

// --- lookups ---------------------------------------------------------------------------

bool Pkcs15Card::classified() {
    // Classifying is put off until the first lookup, when the objects have been collected. While
    // the flag is set, objects added later keep the role they came with.
    if (m_objectsClassified) return true;
    if (classify_objects()) return false;
    m_objectsClassified = 1;
    return true;
}

// Returns the first match in the order of adding. Null can mean no such object or a failed
// classification.
CCardObject* Pkcs15Card::find_card_object(std::int32_t role) {
    if (!classified()) return nullptr;
    for (auto& o : m_cardObjects)
        if (o->m_role == role) return o.get();
    return nullptr;
}

std::uint32_t Pkcs15Card::count_card_objects(std::int32_t role) {
    if (!classified()) return 0;
    return static_cast<std::uint32_t>(
        std::count_if(m_cardObjects.begin(), m_cardObjects.end(), [&](const auto& o) { return o->m_role == role; }));
}

CCardObject* Pkcs15Card::first_card_object(std::int32_t role) {
    if (!classified()) return nullptr;
    for (std::size_t i = 0; i < m_cardObjects.size(); ++i) {
        if (m_cardObjects[i]->m_role == role) {
            // The cursor is left one past the match, so a continued search does not meet it again:
            // a hit at index 2 leaves 3. With no match it is set to the end.
            m_enumCursor = i + 1;
            return m_cardObjects[i].get();
        }
    }
    m_enumCursor = m_cardObjects.size();
    return nullptr;
}

CCardObject* Pkcs15Card::find_card_object_by_id(std::int32_t role, const Buffer& iD) {
    if (!classified()) return nullptr;
    for (auto& o : m_cardObjects)
        if (o->m_role == role && o->m_iD == iD) return o.get();
    return nullptr;
}

CPKCS15Objects* Pkcs15Card::find_directory(std::int32_t kind) {
    if (!classified()) return nullptr;
    for (auto& d : m_directories)
        if (d->m_kind == kind) return d.get();
    return nullptr;
}

// Walks backwards, so with several directories of one kind it gives the one added last, where
// find_directory gives the first.
CPKCS15Objects* Pkcs15Card::find_last_directory(std::int32_t kind) {
    if (!classified()) return nullptr;
    for (auto it = m_directories.rbegin(); it != m_directories.rend(); ++it)
        if ((*it)->m_kind == kind) return it->get();
    return nullptr;
}

std::uint32_t Pkcs15Card::read_cached_file(const Buffer& path, Buffer* out) {
    // The first IsValid call also clears out stale copies. If a copy is missing, for instance
    // after write_file emptied the cache, the file is read from the card instead.
    if (m_cache && m_cache->IsValid() && m_cache->GetValue(path, out) == 0) return 0;
    if (std::uint32_t rc = read_file(path, out, kAppPkcs15)) return rc;
    // The fresh content is stored even while the cache is not valid, which is how it fills up
    // before Commit. With the cache switched off, SetValue does nothing and returns 0.
    return m_cache ? m_cache->SetValue(path, *out) : 0;
}

std::uint32_t Pkcs15Card::classify_objects() {
    auto first = [&](std::int32_t role) -> CCardObject* {
        for (auto& o : m_cardObjects)
            if (o->m_role == role) return o.get();
        return nullptr;
    };
    // Changes only objects that still have the general kRoleCertificate, so a certificate given a
    // role by an earlier step keeps it. This makes the order of the steps below matter.
    auto retag = [&](const Buffer& iD, std::int32_t role) {
        for (auto& o : m_cardObjects)
            if (o->m_role == kRoleCertificate && o->m_iD == iD) o->m_role = role;
    };
    // Keys and certificates are paired by equal iD. With an authentication key 01, a signing key
    // 02 and general certificates 01, 02, 03 and 04, the first becomes the authentication and the
    // second the signing certificate.
    if (CCardObject* auth = first(kRoleAuthKey)) {
        m_pin1.authId = auth->m_authId;
        retag(auth->m_iD, kRoleAuthCertificate);
    }
    if (CCardObject* sign = first(kRoleSignKey)) {
        // If both keys name the same authId, one PIN serves both, and the second PIN's authId is
        // left empty. The comparison needs m_pin1.authId, so the authentication key is handled
        // first.
        if (sign->m_authId == m_pin1.authId) m_pin2.authId.clear();
        else m_pin2.authId = sign->m_authId;
        retag(sign->m_iD, kRoleSignCertificate);
    }
    CCardObject* ca = first(kRoleCaCertificate);
    if (ca) retag(ca->m_iD, kRoleFurtherCertificate);
    // Takes the first certificate still without a special role. In the example above, with no CA
    // certificate known, 03 becomes the CA certificate and 04 stays general; had there been one,
    // 03 would become a further certificate.
    if (CCardObject* cert = first(kRoleCertificate)) {
        const Buffer iD = cert->m_iD;
        retag(iD, ca ? kRoleFurtherCertificate : kRoleCaCertificate);
    }
    return 0;
}

// --- card objects --------------------------------------------------------------------

std::uint32_t CPKCS15Object::Encode(Buffer*) { return VeskReportError(E_NOT_SUPPORTED, "CPKCS15Object:Encode"); }
std::uint32_t CPKCS15Object::SetIndex(std::uint16_t) {
    return VeskReportError(E_NOT_SUPPORTED, "CPKCS15Object::SetIndex");
}
std::uint32_t CPKCS15Object::SetLength(std::uint16_t) {
    return VeskReportError(E_NOT_SUPPORTED, "CPKCS15Object::SetLength");
}

CCardObject::CCardObject(const Buffer& path, bool has_index_length, std::uint16_t index, std::uint16_t length,
                         const Buffer& iD, std::int32_t role, const Buffer& authId, CPKCS15Object* parent,
                         std::uint16_t location, Pkcs15Card* card)
    : m_location(location), m_authId(authId), m_role(role), m_path(path), m_iD(iD), m_card(card), m_parent(parent) {
    // Index and length count only together with a path and the flag. Otherwise the values passed
    // in are dropped and m_indexLengthPresent keeps its default, which tells a given 0 from none
    // at all.
    if (!path.empty() && has_index_length) {
        m_indexLengthPresent = 1;
        m_index = index;
        m_length = length;
    }
}

CCardObject::CCardObject(const Buffer& iD, std::int32_t role, std::uint16_t location)
    : m_location(location), m_role(role), m_iD(iD) {}

std::uint32_t CCardObject::GetPath(Buffer* out) const {
    *out = m_path;
    // Assignment cannot report a failure, so a copy that ran out of memory is recognised by its
    // size.
    return out->size == m_path.size ? 0 : VeskReportError(E_NO_MEMORY, "Out of memory");
}

// --- the card device -------------------------------------------------------------------

std::uint32_t Pkcs15Card::get_card_device(ICardCardDevice** out) {
    *out = m_cardDevice.get();
    // Checked before add_ref, which needs an object. On success the caller holds a reference of
    // its own and must release it.
    if (!*out) return VeskReportError(E_CARD_NO_CARD, "The profile is not open");
    (*out)->add_ref();
    return 0;
}

} // namespace vesk

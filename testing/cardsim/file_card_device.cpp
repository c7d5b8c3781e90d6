// The simulator's file card device and the model it drives.
#include "testing/cardsim/file_card_device.h"

#include <algorithm>
#include <string>

#include "core/runtime/base/errors.h"

namespace vesk::cardsim {
namespace {

// Provides a card device for tests that turns file operations into APDUs, and a card model that
// answers them. The device builds a command, passes it through the simulated reader and turns the
// status word into an error code in send(). The model handles select by AID, create, delete and
// erase itself and leaves other commands to IsoModel. stat() is the exception to this path: it
// looks into the model directly, guarded by file_selected_, which the select, create and delete
// commands keep up to date.
Bytes short_apdu(std::initializer_list<std::uint8_t> header, const Bytes& data) {
    Bytes a(header);
    // The length takes a single byte, so callers must keep the data to 255 bytes or fewer.
    a.push_back(static_cast<std::uint8_t>(data.size()));
    a.insert(a.end(), data.begin(), data.end());
    return a;
}

std::uint32_t not_modelled(const char* what) {
    return VeskReportError(E_NOT_SUPPORTED, "The function %s is not supported by the file test device", what);
}

} // namespace

// --- FileCardModel -------------------------------------------------------------

Bytes FileCardModel::process(const Apdu& a) {
    // Only class 0x00 is looked at here, and a SELECT with P1 other than 0x04 also falls through,
    // so selecting by file identifier stays with the base model.
    if (a.cla == 0x00) {
        if (a.ins == 0xA4 && a.p1 == 0x04) return select_aid(a);
        if (a.ins == 0xE0) return create(a);
        if (a.ins == 0xE4) return remove(a);
        if (a.ins == 0x0E) return erase(a);
    }
    return IsoModel::process(a);
}

// The AID must match a registered one byte for byte, as a shortened AID is not found in the map. A
// registered AID whose path cannot be selected gives the same status as an unknown one.
Bytes FileCardModel::select_aid(const Apdu& a) {
    auto it = aids_.find(a.data);
    if (it == aids_.end()) return response(kSwFileNotFound);
    return response(files().select_path(it->second, true) ? kSwOk : kSwFileNotFound);
}

// The data is the identifier and then the size, both high byte first: 2F 01 00 80 creates file
// 2F01 with 128 zero bytes in the current DF. An identifier already used by a child of that DF,
// whatever its kind, is refused.
Bytes FileCardModel::create(const Apdu& a) {
    if (a.data.size() != 4) return response(kSwWrongData);
    FileNode* df = files().current_df();
    const std::uint16_t fid = std::uint16_t(a.data[0] << 8 | a.data[1]);
    const std::size_t size = std::size_t(a.data[2]) << 8 | a.data[3];
    for (auto& c : df->children)
        if (c->fid == fid) return response(kSwConditionsNotSatisfied);
    files().add_ef(*df, fid, Bytes(size, 0x00));
    // Makes the new file current, so a write can follow without a SELECT; create_file_cmd() relies
    // on this when it sets file_selected_.
    files().select_fid(fid);
    return response(kSwOk);
}

// Looks only among the direct children of the current DF, so the caller has to select the right
// directory first.
Bytes FileCardModel::remove(const Apdu& a) {
    if (a.data.size() != 2) return response(kSwWrongData);
    FileNode* df = files().current_df();
    const std::uint16_t fid = std::uint16_t(a.data[0] << 8 | a.data[1]);
    auto it = std::find_if(df->children.begin(), df->children.end(), [&](auto& c) { return c->fid == fid; });
    if (it == df->children.end()) return response(kSwFileNotFound);
    files().select_fid(df->fid); // forget the EF before it goes
    df->children.erase(it);
    return response(kSwOk);
}

Bytes FileCardModel::erase(const Apdu& a) {
    FileNode* ef = files().current_ef();
    if (!ef || ef->kind != FileNode::transparent) return response(kSwNoCurrentEf);
    if (a.data.size() != 2) return response(kSwWrongData);
    // The offset has 15 bits, the low seven of P1 and all of P2: P1 01 and P2 10 give 0x0110,
    // which is 272.
    const std::size_t offset = std::size_t(a.p1 & 0x7F) << 8 | a.p2;
    const std::size_t length = std::size_t(a.data[0]) << 8 | a.data[1];
    // A range that ends exactly at the end of the file is accepted, and one that goes a byte
    // further is refused before anything is overwritten.
    if (offset + length > ef->content.size()) return response(kSwWrongOffset);
    std::fill_n(ef->content.begin() + std::ptrdiff_t(offset), length, 0x00);
    return response(kSwOk);
}

// --- FileCardDevice ------------------------------------------------------------

FileCardDevice::FileCardDevice(SimReaderDevice* reader, std::shared_ptr<FileCardModel> model)
    : reader_(reader), model_(std::move(model)) {}

std::uint32_t FileCardDevice::query_interface(const IID& id, void** out) {
    return query_interfaces<ICardCardDevice>(this, id, out);
}

// Returns 0 only for status 9000. A missing file gets its own code so that callers can tell it
// from other refusals, which all become E_CARD_ERROR; 6982, for instance, is reported as
// SW1=69,SW2=82.
std::uint32_t FileCardDevice::send(const Bytes& apdu, Bytes* data) {
    Buffer in, out;
    if (in.assign(apdu.data(), apdu.size())) return VeskReportError(E_NO_MEMORY, "apdu");
    if (std::uint32_t rc = reader_->command(0, in, out)) return rc;
    const Bytes r(out.begin(), out.end());
    const std::uint16_t sw = status_of(r);
    if (sw == kSwFileNotFound) return VeskReportError(kCardFileMissing, "%s", "");
    if (sw != kSwOk) return VeskReportError(E_CARD_ERROR, "Unknown response from card: SW1=%02x,SW2=%02x", sw >> 8,
                                            sw & 0xFF);
    // The last two bytes are the status word and are cut off. Callers that need no answer data
    // leave the pointer null.
    if (data) data->assign(r.begin(), r.end() - 2);
    return 0;
}

std::uint32_t FileCardDevice::card_features(std::uint32_t& flags) {
    // Loaded on each call, so a test can change the value while the device is in use.
    flags = features.load();
    return 0;
}
std::uint32_t FileCardDevice::card_name(char** name) {
    *name = VeskStringDup("file test device");
    return 0;
}
std::uint32_t FileCardDevice::card_number(char** out) {
    *out = VeskStringDup(number.c_str());
    return 0;
}
std::uint32_t FileCardDevice::card_life_cycle(std::uint32_t& state) {
    // Counts the queries, so a test can tell how often the life cycle was asked for.
    ++life_cycle_asked;
    state = life_cycle.load();
    return 0;
}
std::uint32_t FileCardDevice::card_status(std::uint32_t& s) {
    s = status.load();
    return 0;
}

// One SELECT per identifier, from the current DF. A path "$" followed by
// four hex digits (the profile's names of symmetric key files) is that
// identifier.
std::uint32_t FileCardDevice::select_file_cmd(const Buffer& path, std::uint16_t mode) {
    if (mode != 0) return not_modelled("select_file_cmd mode 2");
    Bytes ids(path.begin(), path.end());
    // The five characters "$2F01" become the two bytes 2F 01. This has to come before the
    // even-length test below, which would reject five bytes.
    if (ids.size() == 5 && ids[0] == '$') {
        const std::string hex(ids.begin() + 1, ids.end());
        if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return VeskReportError(E_DATA_ERROR, "The file ID value is invalid!\n");
        const auto fid = static_cast<std::uint16_t>(std::stoul(hex, nullptr, 16));
        ids = {std::uint8_t(fid >> 8), std::uint8_t(fid)};
    }
    if (ids.empty() || ids.size() % 2) return VeskReportError(E_DATA_ERROR, "The file ID value is invalid!\n");
    // Cleared first and set only after the last SELECT succeeds, so after a failure part of the
    // way down stat() refuses to describe whatever file the card was left on.
    file_selected_ = false;
    // The path 3F 00 2F 01 is sent as two commands, one for 3F00 and one for 2F01. The first
    // failure ends the walk, and the steps already taken are not undone.
    for (std::size_t i = 0; i < ids.size(); i += 2)
        if (std::uint32_t rc = send(short_apdu({0x00, 0xA4, 0x00, 0x00}, {ids[i], ids[i + 1]}))) return rc;
    file_selected_ = true;
    return 0;
}

std::uint32_t FileCardDevice::stat(CardFileInfo& info) {
    FileNode* ef = model_->files().current_ef();
    // Describes the current EF if there is one, otherwise the current DF.
    FileNode* node = ef ? ef : model_->files().current_df();
    if (!file_selected_ || !node) return VeskReportError(E_DATA_ERROR, "Must select file first");
    // Reports 0 for a directory, 4 for a transparent file and 6 for any other kind.
    info.type = node->kind == FileNode::df ? 0 : node->kind == FileNode::transparent ? 4 : 6;
    info.size = static_cast<std::int32_t>(node->content.size());
    info.size2 = info.size;
    const std::uint8_t fid[2] = {std::uint8_t(node->fid >> 8), std::uint8_t(node->fid)};
    if (info.file_id.assign(fid, 2)) return VeskReportError(E_NO_MEMORY, "stat");
    info.access = VeskStringDup("");
    info.activated = 1;
    return 0;
}

std::uint32_t FileCardDevice::select_aid_cmd(const Buffer& aid) {
    if (aid.empty()) return VeskReportError(E_DATA_ERROR, "The aid value is invalid!\n");
    // Stays false even when the SELECT succeeds, so stat() needs a select_file_cmd() or
    // create_file_cmd() after an application has been selected.
    file_selected_ = false;
    return send(short_apdu({0x00, 0xA4, 0x04, 0x00}, Bytes(aid.begin(), aid.end())));
}

std::uint32_t FileCardDevice::create_file_cmd(std::uint32_t, const CardFileCreateInfo& info) {
    if (info.file_id.size < 2) return VeskReportError(E_DATA_ERROR, "The file ID value is invalid!\n");
    // Only the last two bytes of the identifier count: given 3F 00 2F 01, file 2F01 is created in
    // the current DF, and the leading part is not followed.
    const std::uint8_t* f = info.file_id.data + info.file_id.size - 2;
    if (std::uint32_t rc = send(short_apdu({0x00, 0xE0, 0x00, 0x00},
                                           {f[0], f[1], std::uint8_t(info.size >> 8), std::uint8_t(info.size)})))
        return rc;
    file_selected_ = true;
    return 0;
}

// Selects the file's directory, then deletes the file there.
std::uint32_t FileCardDevice::delete_file_cmd(const Buffer& path) {
    if (path.size < 2 || path.size % 2) return VeskReportError(E_DATA_ERROR, "The file ID value is invalid!\n");
    if (std::uint32_t rc = select_file_cmd(path, 0)) return rc;
    // The file that was selected is about to go, so stat() must not describe what is current
    // afterwards.
    file_selected_ = false;
    return send(short_apdu({0x00, 0xE4, 0x00, 0x00}, {path.data[path.size - 2], path.data[path.size - 1]}));
}

// Reads from the current file in pieces of at most 256 bytes, so 600 bytes take pieces of 256, 256
// and 88. An empty piece ends the loop with success, so the result can be shorter than asked for;
// a failed piece returns its error and leaves out untouched.
std::uint32_t FileCardDevice::read_cmd(std::uint32_t offset, std::uint32_t length, Buffer& out) {
    Bytes all;
    while (all.size() < length) {
        const std::uint32_t at = offset + static_cast<std::uint32_t>(all.size());
        const std::uint32_t n = std::min<std::uint32_t>(length - static_cast<std::uint32_t>(all.size()), 256);
        // READ BINARY has 15 bits for the offset, as the top bit of P1 gives it another meaning.
        // The test is repeated for each piece because the position grows.
        if (at > 0x7FFF) return VeskReportError(E_INVALID_PARAMETER, "offset %u", at);
        Bytes part;
        // A full piece of 256 becomes the length byte 00, which is how a short APDU asks for 256
        // bytes.
        if (std::uint32_t rc = send({0x00, 0xB0, std::uint8_t(at >> 8), std::uint8_t(at), std::uint8_t(n)}, &part))
            return rc;
        if (part.empty()) break;
        all.insert(all.end(), part.begin(), part.end());
    }
    return out.assign(all.data(), all.size()) ? VeskReportError(E_NO_MEMORY, "read_cmd") : 0;
}

std::uint32_t FileCardDevice::write_cmd(std::uint32_t offset, const Buffer& data) {
    if (data.empty()) return VeskReportError(E_DATA_ERROR, "The data that should be writen on the card is invaild!\n");
    for (std::uint64_t done = 0; done < data.size;) {
        // Calculated in 64 bits, so a large offset cannot wrap round and pass the range test.
        const std::uint64_t at = offset + done;
        // One less than a read piece, because here the length byte counts data sent and 255 is its
        // largest value; 600 bytes go out as 255, 255 and 90. If a later piece fails, the earlier
        // ones stay written.
        const std::uint64_t n = std::min<std::uint64_t>(data.size - done, 255);
        if (at > 0x7FFF) return VeskReportError(E_INVALID_PARAMETER, "offset %u", unsigned(at));
        if (std::uint32_t rc = send(short_apdu({0x00, 0xD6, std::uint8_t(at >> 8), std::uint8_t(at)},
                                               Bytes(data.data + done, data.data + done + n))))
            return rc;
        done += n;
    }
    return 0;
}

// Clears a range of the current file with one command: offset 0x0110 and length 0x20 are sent as
// 00 0E 01 10 02 00 20, which the model's erase() takes apart again.
std::uint32_t FileCardDevice::erase_cmd(std::uint32_t offset, std::uint32_t length) {
    if (offset > 0x7FFF || length > 0xFFFF) return VeskReportError(E_INVALID_PARAMETER, "erase range");
    return send(short_apdu({0x00, 0x0E, std::uint8_t(offset >> 8), std::uint8_t(offset)},
                           {std::uint8_t(length >> 8), std::uint8_t(length)}));
}

std::uint32_t FileCardDevice::write_options(std::uint32_t& flags) {
    flags = options.load();
    return 0;
}

// Answers that the file is not there rather than that the function is unsupported, so a caller
// sees a card without this file.
std::uint32_t FileCardDevice::read_nadrix_file(Buffer&) { return VeskReportError(E_NOT_FOUND, "%s", ""); }

// What these tests do not need of a card.
std::uint32_t FileCardDevice::secure_write_cmd(std::uint32_t, const Buffer&) { return not_modelled("secure_write_cmd"); }
std::uint32_t FileCardDevice::secure_erase_cmd(std::uint32_t, std::uint32_t) { return not_modelled("secure_erase_cmd"); }
// Sends the PIN bytes as given, without padding, and the low byte of the reference in P2. The
// model adds nothing of its own for this command, so IsoModel answers it.
std::uint32_t FileCardDevice::verify_pin_cmd(std::uint32_t reference, const Buffer& pin) {
    return send(short_apdu({0x00, 0x20, 0x00, std::uint8_t(reference)}, Bytes(pin.begin(), pin.end())));
}
std::uint32_t FileCardDevice::change_pin_cmd(std::uint32_t reference, const Buffer& old_pin, const Buffer& new_pin) {
    Bytes data(old_pin.begin(), old_pin.end());
    // The old and new PIN follow each other with no separator or length, so the card has to know
    // where the old one ends. Together they must fit into 255 bytes.
    data.insert(data.end(), new_pin.begin(), new_pin.end());
    return send(short_apdu({0x00, 0x24, 0x00, std::uint8_t(reference)}, data));
}
std::uint32_t FileCardDevice::unblock_cmd(std::uint32_t, const Buffer&, const Buffer&) {
    return not_modelled("unblock_cmd");
}
// The counter passed by reference is left as it was, so callers must look at the result before
// using it.
std::uint32_t FileCardDevice::get_pin_status_cmd(std::uint32_t, std::uint16_t&) {
    return not_modelled("get_pin_status_cmd");
}
std::uint32_t FileCardDevice::pin_unblock_attempt_cmd(std::uint32_t, std::uint16_t&) {
    return not_modelled("pin_unblock_attempt_cmd");
}
std::uint32_t FileCardDevice::get_public_key(std::uint32_t, const Buffer&, Buffer&) {
    return not_modelled("get_public_key");
}
std::uint32_t FileCardDevice::rsa_sign_cmd(const Buffer&, Buffer&) { return not_modelled("rsa_sign_cmd"); }
std::uint32_t FileCardDevice::rsa_unwrap_cmd(const Buffer&, Buffer&) { return not_modelled("rsa_unwrap_cmd"); }
std::uint32_t FileCardDevice::sym_encrypt_cmd(const Buffer&, Buffer&) { return not_modelled("sym_encrypt_cmd"); }
std::uint32_t FileCardDevice::issue_card() {
    return not_modelled("issue_card");
}

} // namespace vesk::cardsim

// "worker-ip8", "worker-ip9", "worker-ip9b" and "worker-ip10": the worker
// cards of remote administration, from the worker-card tables.
#include "testing/cardsim/worker_card_model.h"

#include <algorithm>

namespace vesk::cardsim {
namespace {

constexpr std::uint16_t kSwEndOfFile = 0x6282;
constexpr std::uint8_t kPinReference = 0x81;

// The answers to reset: the compared bytes, then the status bytes that end
// the historical bytes (T=0 only, so no check byte).
Bytes atr_of(WorkerCard kind) {
    switch (kind) {
    case WorkerCard::ip8:
        return {0x3B, 0x7D, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0, 0xA3, 0x11, 0x40, 0xA9, 0x83, 0x00, 0x90, 0x00};
    case WorkerCard::ip9:
        return {0x3B, 0x7D, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0, 0xA3, 0x11, 0x00, 0xC8, 0x83, 0x00, 0x90, 0x00};
    case WorkerCard::ip9b:
        return {0x3B, 0x7D, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0, 0xA3, 0x02, 0x01, 0xF3, 0x83, 0x00, 0x90, 0x00};
    case WorkerCard::ip10:
        return {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85, 0x03,
                0x00, 0xEF, 0x12, 0x02, 0xF0, 0x82, 0x90, 0x00};
    }
    return {};
}

// What an issued card holds before it is formatted: bytes that are neither
// fill byte, different per file.
Bytes old_content(std::uint16_t fid, std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(0x21 + (fid + i * 7) % 0xBD);
    return b;
}

std::size_t offset_of(const Apdu& a) { return std::size_t(a.p1 & 0x7F) << 8 | a.p2; }

} // namespace

WorkerCardModel::WorkerCardModel(WorkerCard kind, const ModelOptions& options)
    : kind_(kind), pin_([&] {
          std::string v = options.pin1.substr(0, 8);
          v.resize(8, '\0');
          return v;
      }(), options.tries) {
    const Access by_pin = Access::by_pin(kPinReference);
    FileNode& mf = files_.mf();
    auto ef = [&](FileNode& dir, std::uint16_t fid, std::size_t size) {
        files_.add_ef(dir, fid, old_content(fid, size), {}, by_pin);
    };
    // File sizes: what the formatting and the key generation write, and no more.
    switch (kind) {
    case WorkerCard::ip8:
        ef(mf, 0x4403, 2560);
        ef(mf, 0x5033, 3072);
        ef(mf, 0x4405, 320);
        ef(mf, 0x433F, 19200);
        break;
    case WorkerCard::ip9:
    case WorkerCard::ip9b: {
        ef(mf, 0x5033, 2816);
        ef(mf, 0x4405, 1560);
        ef(mf, 0x433F, 20000);
        ef(mf, 0x4402, 544);
        ef(mf, 0x4406, 1320);
        ef(mf, 0x5B01, 300);
        ef(mf, 0x4B01, 0);
        FileNode& keys = files_.add_df(mf, 0x5016);
        ef(keys, 0x4B02, 0);
        ef(keys, 0x5B05, 300);
        factory_[0x4B01] = RsaKeySlot::generate(options.bits);
        factory_[0x4B02] = RsaKeySlot::generate(options.bits);
        break;
    }
    case WorkerCard::ip10:
        ef(mf, 0x4407, 576);
        ef(mf, 0x5033, 3072);
        ef(mf, 0x4405, 576);
        ef(mf, 0x433F, 30000);
        ef(mf, 0x4408, 512);
        ef(mf, 0x4406, 1320);
        keys_ = {4, 5, 6, 10, 11, 13};
        break;
    }
}

Bytes WorkerCardModel::atr() const { return atr_of(kind_); }

FileNode* WorkerCardModel::find(std::initializer_list<std::uint16_t> path) const {
    FileNode* at = const_cast<FileSystem&>(files_).current_df();
    while (at->parent) at = at->parent;
    for (std::uint16_t fid : path) {
        FileNode* next = nullptr;
        for (auto& c : at->children)
            if (c->fid == fid) next = c.get();
        if (!next) return nullptr;
        at = next;
    }
    return at;
}

Bytes WorkerCardModel::file(std::initializer_list<std::uint16_t> path) const {
    std::lock_guard g(lock_);
    FileNode* n = find(path);
    return n && n->kind == FileNode::transparent ? n->content : Bytes{};
}

void WorkerCardModel::set_file(std::initializer_list<std::uint16_t> path, Bytes content) {
    std::lock_guard g(lock_);
    if (FileNode* n = find(path)) n->content = std::move(content);
}

std::vector<Bytes> WorkerCardModel::verify_data() const {
    std::lock_guard g(lock_);
    return verifies_;
}

RsaKeySlot* WorkerCardModel::factory_key(int number) const {
    std::lock_guard g(lock_);
    auto it = factory_.find(number == 1 ? 0x4B01 : 0x4B02);
    return it == factory_.end() ? nullptr : it->second.get();
}

std::set<std::uint8_t> WorkerCardModel::keys() const {
    std::lock_guard g(lock_);
    return keys_;
}

int WorkerCardModel::pin_tries_left() const {
    std::lock_guard g(lock_);
    return pin_.tries_left();
}

void WorkerCardModel::clear_security_state() {
    std::lock_guard g(lock_);
    verified_ = false;
    pin_.forget();
    pending_.clear();
    files_.reset();
}

Bytes WorkerCardModel::process(const Apdu& a) {
    std::lock_guard g(lock_);
    if (a.cla != 0x00) return response(kSwClaNotSupported);
    if (a.ins != 0xC0) {
        Bytes none;
        pending_.swap(none);
    }
    switch (a.ins) {
    case 0xA4: return select(a);
    case 0x20: return verify(a);
    case 0xB0: return read_binary(a);
    case 0xD6: return update_binary(a);
    case 0x0E: return erase_binary(a);
    case 0xCA: return key_data(a);
    case 0xED: return delete_key(a);
    case 0xC0: return get_response(a);
    default: return response(kSwInsNotSupported);
    }
}

// Selection by identifier reaches the current DF's children, the DF, its
// parent and the parent's other children, and the MF.
FileNode* WorkerCardModel::select_fid(std::uint16_t fid) {
    FileNode* df = files_.current_df();
    FileNode* found = nullptr;
    auto among = [&](FileNode* dir) {
        if (!dir) return;
        for (auto& c : dir->children)
            if (!found && c->fid == fid) found = c.get();
    };
    if (fid == 0x3F00) found = &files_.mf();
    else if (fid == df->fid) found = df;
    else if (df->parent && df->parent->fid == fid) found = df->parent;
    among(df);
    among(df->parent);
    if (!found) return nullptr;
    Bytes path;
    for (FileNode* n = found; n->parent; n = n->parent) {
        path.insert(path.begin(), static_cast<std::uint8_t>(n->fid));
        path.insert(path.begin(), static_cast<std::uint8_t>(n->fid >> 8));
    }
    if (path.empty()) return files_.select_fid(0x3F00);
    return files_.select_path(path, true);
}

Bytes WorkerCardModel::select(const Apdu& a) {
    if (a.p2 != 0x00 && a.p2 != 0x0C) return response(kSwWrongP1P2);
    if (a.p1 == 0x04) {
        if (!std::equal(a.data.begin(), a.data.end(), std::begin(kPkcs15Aid), std::end(kPkcs15Aid)))
            return response(kSwFileNotFound);
        files_.reset();
        return response(kSwOk);
    }
    if (a.p1 != 0x00) return response(kSwWrongP1P2);
    if (a.data.size() != 2) return response(kSwWrongLength);
    return response(select_fid(std::uint16_t(a.data[0] << 8 | a.data[1])) ? kSwOk : kSwFileNotFound);
}

Bytes WorkerCardModel::verify(const Apdu& a) {
    if (a.p1 != 0x00 || a.p2 != kPinReference) return response(kSwReferenceNotFound);
    if (a.data.size() != 8) return response(kSwWrongLength);
    verifies_.push_back(a.data);
    const std::uint16_t sw = pin_.verify(a.data);
    verified_ = sw == kSwOk;
    return response(sw);
}

Bytes WorkerCardModel::read_binary(const Apdu& a) {
    FileNode* ef = files_.current_ef();
    if (!ef || ef->kind != FileNode::transparent) return response(kSwNoCurrentEf);
    const std::size_t offset = offset_of(a);
    if (offset > ef->content.size()) return response(kSwWrongOffset);
    const std::size_t want = a.le ? a.max_response() : 0;
    const std::size_t n = std::min(ef->content.size() - offset, want);
    const Bytes data(ef->content.begin() + std::ptrdiff_t(offset), ef->content.begin() + std::ptrdiff_t(offset + n));
    return response(n < want ? kSwEndOfFile : kSwOk, data);
}

Bytes WorkerCardModel::update_binary(const Apdu& a) {
    FileNode* ef = files_.current_ef();
    if (!ef || ef->kind != FileNode::transparent) return response(kSwNoCurrentEf);
    if (!verified_) return response(kSwSecurityNotSatisfied);
    const std::size_t offset = offset_of(a);
    if (offset >= ef->content.size()) return response(kSwWrongOffset);
    if (offset + a.data.size() > ef->content.size()) return response(kSwWrongLength);
    std::copy(a.data.begin(), a.data.end(), ef->content.begin() + std::ptrdiff_t(offset));
    return response(kSwOk);
}

Bytes WorkerCardModel::erase_binary(const Apdu& a) {
    FileNode* ef = files_.current_ef();
    if (!ef || ef->kind != FileNode::transparent) return response(kSwNoCurrentEf);
    if (!verified_) return response(kSwSecurityNotSatisfied);
    std::fill(ef->content.begin(), ef->content.end(), std::uint8_t{0xFF});
    return response(kSwOk);
}

Bytes WorkerCardModel::key_data(const Apdu& a) {
    FileNode* ef = files_.current_ef();
    auto it = ef ? factory_.find(ef->fid) : factory_.end();
    if (kind_ == WorkerCard::ip8 || kind_ == WorkerCard::ip10 || it == factory_.end())
        return response(kSwReferenceNotFound);
    Bytes modulus, exponent;
    if (!it->second->public_numbers(modulus, exponent)) return response(kSwReferenceNotFound);
    if (a.p1 != 0x01) return response(kSwWrongP1P2);
    if (a.p2 == 0x00) {
        if (!a.le || (*a.le != 0 && *a.le < 6)) return response(kSwWrongLength);
        const std::size_t bits = modulus.size() * 8, ebits = exponent.size() * 8;
        return response(kSwOk, {std::uint8_t(ef->fid >> 8), std::uint8_t(ef->fid), std::uint8_t(bits >> 8),
                                std::uint8_t(bits), std::uint8_t(ebits >> 8), std::uint8_t(ebits)});
    }
    if (a.p2 != 0x01) return response(kSwWrongP1P2);
    Bytes data = {std::uint8_t(modulus.size() >> 8), std::uint8_t(modulus.size())};
    data.insert(data.end(), modulus.begin(), modulus.end());
    return later(data, a.le ? a.max_response() : 0);
}

Bytes WorkerCardModel::delete_key(const Apdu& a) {
    if (kind_ != WorkerCard::ip10) return response(kSwInsNotSupported);
    const Bytes& d = a.data;
    if (d.size() != 5 || d[0] != 0xB6 || d[1] != 0x03 || d[2] != 0x84 || d[3] != 0x01) return response(kSwWrongData);
    if (!verified_) return response(kSwSecurityNotSatisfied);
    return response(keys_.erase(d[4]) ? kSwOk : kSwReferenceNotFound);
}

// The first `first` bytes now, the rest behind 61 xx.
Bytes WorkerCardModel::later(const Bytes& data, std::size_t first) {
    const std::size_t n = std::min(first, data.size());
    pending_.assign(data.begin() + std::ptrdiff_t(n), data.end());
    const Bytes now(data.begin(), data.begin() + std::ptrdiff_t(n));
    if (pending_.empty()) return response(kSwOk, now);
    // 61 00: 256 bytes or more.
    return response(std::uint16_t(0x6100 | (pending_.size() > 0xFF ? 0 : pending_.size())), now);
}

Bytes WorkerCardModel::get_response(const Apdu& a) {
    if (pending_.empty()) return response(kSwConditionsNotSatisfied);
    const Bytes rest = pending_;
    return later(rest, a.le ? a.max_response() : 0);
}

std::shared_ptr<WorkerCardModel> make_worker_card_model(WorkerCard kind, const ModelOptions& options) {
    return std::make_shared<WorkerCardModel>(kind, options);
}

} // namespace vesk::cardsim

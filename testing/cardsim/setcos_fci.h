#pragma once
// The file control information a SetCOS-family card answers a SELECT FILE
// with P2 00 (test code only), as the SetCOS driver's stat reads it:
//   6F len { 81 02 size, 82 01 descriptor (38 a DF, 01 a transparent EF),
//            83 02 fid, 86 compact access conditions, 8A 01 07 }
// The compact access conditions: an access-mode byte with the count of the
// bytes after it, the modes (01 read, 02 update and erase, 04 write), and
// for a PIN its reference.
#include "testing/cardsim/cardsim.h"

namespace vesk::cardsim {

inline Bytes setcos_access_bytes(const FileNode& n) {
    if (n.kind == FileNode::df) return {0x02, 0x03, 0x01}; // create and delete with PIN 1
    Bytes out;
    auto put = [&](const Access& a, std::uint8_t modes) {
        if (a.kind == Access::always) out.insert(out.end(), {0x01, modes});
        if (a.kind == Access::pin) out.insert(out.end(), {0x02, modes, a.pin_ref});
    };
    put(n.read, 0x01);
    put(n.update, 0x06);
    return out;
}

inline Bytes setcos_fci(const FileNode& n) {
    const bool df = n.kind == FileNode::df;
    const std::size_t size = n.content.size();
    Bytes body{0x81, 0x02, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), 0x82, 0x01,
               static_cast<std::uint8_t>(df ? 0x38 : 0x01), 0x83, 0x02, static_cast<std::uint8_t>(n.fid >> 8),
               static_cast<std::uint8_t>(n.fid)};
    const Bytes ac = setcos_access_bytes(n);
    body.push_back(0x86);
    body.push_back(static_cast<std::uint8_t>(ac.size()));
    body.insert(body.end(), ac.begin(), ac.end());
    body.insert(body.end(), {0x8A, 0x01, 0x07});
    Bytes out{0x6F, static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

} // namespace vesk::cardsim

#pragma once
// PKCS#12 files for the agent's import wizard: the walk over the PFX blobs
// a file holds back to back, the password check and the import into the
// user's soft EIDs and stores.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/runtime/os/secure_buffer.h"

namespace vesk::agent::p12wizard {

// Larger files are refused before they are read.
inline constexpr std::uint64_t kMaxPfxFile = 16u << 20;

// The whole DER element at the start of `data` (a SEQUENCE with a definite
// length, short or long form, that fits in `data`); 0 when there is none.
std::size_t der_sequence_size(std::span<const std::uint8_t> data);

// The blobs of the walk: consecutive DER SEQUENCEs, ending at the first one
// that is not a PFX structure (or at a malformed header).
std::vector<std::span<const std::uint8_t>> pfx_blobs(std::span<const std::uint8_t> data);

// The wizard's state (one per run): the file, the password typed on the
// password page (UTF-8 with a NUL, wiped on every way out) and the boxes.
struct PfxImport {
    std::filesystem::path path;
    std::vector<std::uint8_t> data;
    SecureBuffer password;
    bool strong_protection = false;
    bool exportable = false;
};

// Reads the file into `data`: 0 when its first blob is a PFX structure;
// E_NOT_FOUND for a missing file, E_DATA_ERROR "not a PFX file" for others
// (data left empty).
[[nodiscard]] std::uint32_t KvappReadPfxFile(const std::filesystem::path& path, std::vector<std::uint8_t>& data);

// 0 when every blob opens under the password; else the first failure's code
// (E_WRONG_PASSWORD for a wrong password), recorded.
[[nodiscard]] std::uint32_t KvappCheckPfxPassword(const PfxImport& state);

// Asked before a self-issued CA becomes a trust anchor: true to plant it.
using ConfirmRoot = std::function<bool(const std::string& subject, const std::string& thumbprint)>;

// Every blob's content into the user's places: an end-entity certificate
// with its key as a soft EID (the key alone in its key file, under the
// password) and in "MY" bound to
// it, a self-issued CA in "ROOT" when confirmed, other CAs in "CA".
[[nodiscard]] std::uint32_t KvappImportPfx(const PfxImport& state, const ConfirmRoot& confirm_root);

} // namespace vesk::agent::p12wizard

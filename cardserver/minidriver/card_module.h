#pragma once
// Loading a card minidriver and holding its context. The module's path is
// the card type's "CardModule" in the card-type database: absolute, and
// loaded only when neither the file nor a folder above it can be changed by
// anyone but root. A context keeps its module loaded until CardDeleteContext
// has run.
#include <cstdint>
#include <memory>
#include <string>

#include "cardserver/minidriver/minidriver.h"

namespace vesk::md {

// Load results, as the loader's last error.
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr std::uint32_t ERROR_PROC_NOT_FOUND = 127;

// A loaded minidriver module (LoadLibrary / FreeLibrary).
class CardModule {
public:
    // 0, ERROR_FILE_NOT_FOUND for an empty path, ERROR_ACCESS_DENIED for a
    // path that is relative or that others could change, ERROR_MOD_NOT_FOUND
    // when the loader refuses the file.
    [[nodiscard]] static std::uint32_t load(const std::string& path, std::shared_ptr<CardModule>& out);
    ~CardModule();
    CardModule(const CardModule&) = delete;
    CardModule& operator=(const CardModule&) = delete;

    // The module's CardAcquireContext, or null (GetProcAddress).
    CardAcquireContextFn acquire_function() const;
    const std::string& path() const noexcept { return path_; }

private:
    CardModule(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    void* handle_;
    std::string path_;
};

// A minidriver context: the record, the module it came from, and
// CardDeleteContext at the end (before the module may go).
class MinidriverContext {
public:
    MinidriverContext() = default;
    ~MinidriverContext() { reset(); }
    MinidriverContext(const MinidriverContext&) = delete;
    MinidriverContext& operator=(const MinidriverContext&) = delete;

    // `data` must carry what the caller sets (version, callbacks, Winscard,
    // handles, answer to reset, card name). 0, ERROR_PROC_NOT_FOUND without
    // the export, or the export's own result; on failure nothing is kept.
    [[nodiscard]] std::uint32_t acquire(std::shared_ptr<CardModule> module, CardData data, std::uint32_t flags = 0);
    // CardDeleteContext, then the module is let go.
    void reset();

    CardData& data() noexcept { return data_; }
    IMinidriver* operator->() const noexcept { return data_.functions; }
    explicit operator bool() const noexcept { return data_.functions != nullptr; }

private:
    CardData data_;
    std::shared_ptr<CardModule> module_;
};

// Heap callbacks of the process heap for a CardData.
void* heap_alloc(std::size_t n);
void* heap_realloc(void* p, std::size_t n);
void heap_free(void* p);

} // namespace vesk::md

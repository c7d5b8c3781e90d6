/*
 * Keeps VESK_ROOT on a fresh folder while the object lives, then restores the earlier value or
 * absence; the variable is process-wide, so nested objects must end in reverse order.
 */
#include "testing/temp_root.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace vesk::testing {

TempRoot::TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    if (const char* old = std::getenv("VESK_ROOT")) {
        saved_ = old;
        had_saved_ = true;
    }
    setenv("VESK_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
    if (had_saved_) setenv("VESK_ROOT", saved_.c_str(), 1);
    else unsetenv("VESK_ROOT");
    // Keeps file-system errors from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace vesk::testing

#pragma once
// A pseudo-terminal a test drives (test code only): the test holds the
// master side, the code under test opens the slave by its name.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace vesk::ui::testing {

class Pty {
public:
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) name_ = ::ptsname(master_);
        // Keep one slave descriptor open, so that the master never sees a
        // hang-up between two openings by the code under test.
        if (!name_.empty()) slave_ = ::open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~Pty() {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return master_ >= 0 && slave_ >= 0; }
    const std::string& name() const { return name_; }

    // Reads what the terminal shows until `text` appears in all that was
    // read so far; false when it did not within the time-out.
    bool wait_for(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (seen_.find(text, from_) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            char buf[512];
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) seen_.append(buf, std::size_t(n));
        }
        from_ = seen_.find(text, from_) + text.size();
        return true;
    }
    // Ends the terminal: the code under test reads end of file or an error.
    void hang_up() {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
        slave_ = master_ = -1;
    }
    void type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }
    // Everything shown so far.
    const std::string& seen() const { return seen_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string name_;
    std::string seen_;
    std::size_t from_ = 0;
};

} // namespace vesk::ui::testing

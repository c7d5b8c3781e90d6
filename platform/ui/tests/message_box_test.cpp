/*
 * Checks what message_box writes to stderr by pointing descriptor 2 at a temporary file. Each test
 * creates the capture, shows one message, then reads the file back, which also ends the capture.
 */
#include "platform/ui/message_box.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace vesk::ui {
namespace {

// Sends stderr to a temporary file for the life of the object.
class CapturedStderr {
public:
    CapturedStderr() {
        file_ = std::tmpfile();
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~CapturedStderr() {
        restore();
        std::fclose(file_);
    }
    std::string text() {
        restore();
        std::string out;
        // The duplicated descriptor shares its file offset with file_, so reading has to go back
        // to the start first.
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;) out.push_back(char(c));
        return out;
    }

private:
    void restore() {
        // Runs from text() and again from the destructor; the -1 makes the second call do nothing.
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

TEST(MessageBoxTest, WritesCaptionAndTextAsOneLineToStderr) {
    CapturedStderr err;
    message_box("Something failed. Not installed detail", "Kelvaro");
    EXPECT_EQ(err.text(), "Kelvaro: Something failed. Not installed detail\n");
}

// Used as a format, the text would make %s and %n read arguments that do not exist.
TEST(MessageBoxTest, PercentSignsInTheTextAreNotFormatDirectives) {
    CapturedStderr err;
    message_box("100% %s %n done", "Cap");
    EXPECT_EQ(err.text(), "Cap: 100% %s %n done\n");
}

} // namespace
} // namespace vesk::ui

/*
 * Shows an error text through the process's dialog host when one is set, and otherwise writes it
 * as one line to stderr and syslog.
 */
#include "platform/ui/message_box.h"

#include "platform/ui/model/host.h"

#include <string>
#include <syslog.h>
#include <unistd.h>

namespace vesk::ui {

void message_box(std::string_view text, std::string_view caption) {
    if (IUiHost* host = current_host()) {
        MessageBoxRequest request;
        request.text.assign(text);
        request.caption.assign(caption);
        request.icon = Icon::Error;
        (void)host->message_box(request);
        return;
    }
    std::string line;
    line.reserve(caption.size() + text.size() + 3);
    line.append(caption).append(": ").append(text).append("\n");
    // One write, so that the line is not torn by other writers of stderr.
    for (std::size_t done = 0; done < line.size();) {
        // write may take only part of the line, so the rest is retried; an error ends the loop,
        // and syslog still gets the message.
        ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += std::size_t(n);
    }
    // Drops the newline that only stderr needs.
    line.pop_back();
    ::syslog(LOG_USER | LOG_ERR, "%s", line.c_str());
}

} // namespace vesk::ui

// A pinentry stand-in for the backend's tests (test code only). It greets,
// appends every line it receives to $FAKE_PINENTRY_LOG, answers OPTION and
// SET* with OK and each interactive command (GETPIN, CONFIRM, MESSAGE) with
// the next line of $FAKE_PINENTRY_SCRIPT; the script's position is kept in
// "<script>.pos", so that the programs of one test share it. A script line
// is sent as it stands with "\n" turned into line breaks, or is one of
//   DIE    exit without an answer
//   HANG   never answer (until killed)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string next_answer() {
    const std::string script = env("FAKE_PINENTRY_SCRIPT");
    std::vector<std::string> lines;
    std::ifstream in(script);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::size_t pos = 0;
    {
        std::ifstream p(script + ".pos");
        p >> pos;
    }
    std::ofstream(script + ".pos") << pos + 1;
    if (pos >= lines.size()) return "ERR 83886179 script ended";
    std::string out;
    const std::string& l = lines[pos];
    for (std::size_t i = 0; i < l.size(); ++i) {
        if (l[i] == '\\' && i + 1 < l.size() && l[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += l[i];
        }
    }
    return out;
}

void say(const std::string& text) {
    std::cout << text << '\n' << std::flush;
}

} // namespace

int main() {
    std::ofstream log(env("FAKE_PINENTRY_LOG"), std::ios::app);
    say("OK Pleased to meet you");
    for (std::string line; std::getline(std::cin, line);) {
        log << line << '\n' << std::flush;
        if (line == "BYE") {
            say("OK closing connection");
            return 0;
        }
        if (line == "GETPIN" || line == "CONFIRM" || line == "MESSAGE") {
            const std::string a = next_answer();
            if (a == "DIE") return 3;
            if (a == "HANG") {
                for (;;) ::pause();
            }
            say(a);
            continue;
        }
        say("OK");
    }
    return 0;
}

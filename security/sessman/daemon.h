#pragma once
// The vesksm program: its command line, start order and serving loop, for
// its main and for test builds of it that add logon providers first.
namespace vesk::sessman {

[[nodiscard]] int run_session_manager(int argc, char** argv);

} // namespace vesk::sessman

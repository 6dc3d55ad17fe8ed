// A built program run as a separate process, as a person or a host runs it.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace testrun {

struct Ran {
    int status = -1;  // the exit status; -1 when it did not exit
    std::string out;  // standard output and standard error, as they came
};

// `word` as one word of a shell command, whatever it holds (blanks, quotes,
// $): in single quotes, each quote of its own closed, escaped and reopened.
// A quoted folder and a plain name after it make one word: quote(dir) + "x".
inline std::string quote(std::string_view word)
{
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// The command that starts the built program at `path`: under a cross
// build, through the emulator the tests run under (VX40_BENCH_RUNNER, its
// words in braces), every word quoted.
inline std::string program(std::string_view path)
{
#ifdef VX40_BENCH_RUNNER
    const std::initializer_list<std::string_view> runner = VX40_BENCH_RUNNER;
#else
    const std::initializer_list<std::string_view> runner = {};
#endif
    std::string command;
    for (const std::string_view word : runner) command += quote(word) + " ";
    return command + quote(path);
}

// `command` through the shell, its standard error with its standard output.
inline Ran run(const std::string& command)
{
    Ran ran;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return ran;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) ran.out.append(buf, n);
    const int rc = pclose(p);
    ran.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return ran;
}

}  // namespace testrun

// vx40-ups's lines: a serial port opened raw at its speed, locked and held
// as its own (TIOCEXCL; RS-485 when asked), or a new pseudo-terminal, and
// the --link made to its host side.
#pragma once

#include <string>

#include "command_line.h"
#include "port_lock.h"

namespace ups {

// The line: a port set raw at the baud and locked, or a new pseudo-terminal
// whose host side stays open here too, so that a host closing it is no
// hang-up.
struct Line {
    int fd = -1;
    int held = -1;  // the pseudo-terminal's host side, held open
    std::string name;
    std::string host_path;
    std::string link;  // made by this run, removed at its end while it is still ours
    io::PortLock lock;
};

enum class Exclusive { no, yes, unless_pty };

// A port opened, locked and set raw; exclusive: no other open of it is let
// through either (TIOCEXCL).
Line open_port(const std::string& port, unsigned baud, Exclusive exclusive);
// The line the options name: --port, --pty, or the tap's host side.
Line open_line(const Options& o);
// The --link path made to lead to the line's host side. A path that is
// there already is left alone unless it is a link an earlier run left: one
// to a pseudo-terminal gone, or that no process holds; std::exception
// saying why not.
void make_link(Line& line, const std::string& path);
// Removes the link made at start, while it still leads to this run's line.
void remove_link(const Line& line);

}  // namespace ups

// The line a stand-in for the UPS serves: a real port opened, locked and set
// raw, or a new pseudo-terminal whose host side any program can open as a
// serial port, with a symbolic link to it when asked. vx40-ups and
// vx40-conform open their lines with it.
#pragma once

#include <string>

#include "port_lock.h"

namespace io {

struct ServedLine {
    int fd = -1;
    int held = -1;  // the pseudo-terminal's host side, held open
    std::string name;
    std::string host_path;
    std::string link;  // made by this run, removed at its end while it is still ours
    PortLock lock;
};

// A pseudo-terminal's end (Unix 98 ptys: majors 136 to 143). TIOCEXCL there
// would outlive a killed run and lock the next opener of that pty out.
bool pseudo_terminal(int fd);

enum class Exclusive { no, yes, unless_pty };

// A port opened, locked and set raw; exclusive: no other open of it is let
// through either (TIOCEXCL). std::invalid_argument "port PATH: ..." when it
// cannot be.
ServedLine open_port(const std::string& port, unsigned baud, Exclusive exclusive);
// A new pseudo-terminal: the UPS's side served, the host's side held open
// too, so that a host closing it is no hang-up.
ServedLine open_pty_line(unsigned baud);

// The --link path made to lead to the line's host side. A path that is
// there already is left alone unless it is a link an earlier run left: one
// to a pseudo-terminal gone, or that no process holds; std::invalid_argument
// saying why not.
void make_link(ServedLine& line, const std::string& path);
// Removes the link made at start, while it still leads to this run's line.
void remove_link(const ServedLine& line);

}  // namespace io

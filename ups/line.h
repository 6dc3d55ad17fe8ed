// vx40-ups's line: the one its options name (--port, --pty, or the tap's host
// side), RS-485 when asked; opened, locked and linked as every stand-in for
// the UPS opens its line (io/served_line.h).
#pragma once

#include "command_line.h"
#include "served_line.h"

namespace ups {

using Line = io::ServedLine;
using io::Exclusive;
using io::make_link;
using io::open_port;
using io::remove_link;

// The line the options name: --port, --pty, or the tap's host side.
Line open_line(const Options& o);

}  // namespace ups
